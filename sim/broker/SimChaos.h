#pragma once
// Random proxy-call faults for long runs. Script commands (shared by every broker object):
//   chaos RATE SEED [METHOD...]  from now on each call of the methods (every method but "Init"
//                                and "connectserver" when none is named) fails with probability
//                                RATE (0..1), the kind picked at random: an error result, an
//                                exception, silence (taken, nothing happens) or a late answer
//   chaos off                    no more random faults
//   chaos_kinds KIND...          draw only these kinds (error exception silence late); none: all
//   chaos_stats                  "calls N error N exception N silence N late N"
#include <sstream>
#include <string>

namespace sim::chaos {

enum class Fault { None, Error, Exception, Silence, Late };

// The fault for this call of the method (lower case); None when chaos is off or the draw spares it.
Fault Draw(const std::string& lowerMethod);
// How long a late answer waits, in milliseconds (drawn per call).
int LateMs();
// Answers a chaos command; "" when the verb is not one of them.
std::string Control(const std::string& verb, std::istringstream& in);
void Reset();

} // namespace sim::chaos
