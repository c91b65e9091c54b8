#pragma once
// Symbol mapping: the broker's futures roots mapped to the host's roots and price factors through
// "futureroot.ini" beside the program, and the host's futures symbol form root + YY + month letter.
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* FutureRootFileName = "futureroot.ini";
// Futures month codes, January (F) to December (Z).
inline constexpr std::string_view MonthLetters = "FGHJKMNQUVXZ";
inline constexpr int FutureRootBuckets = 1023;

namespace symbolmap {

// The lines of a text, split at CR LF, LF or a lone CR.
std::vector<std::string> SplitLines(std::string_view text);
// Leading and trailing blanks and control characters removed.
std::string TrimLine(std::string_view line);
// The price-factor text as a number: optional leading spaces, optional sign, digits with an
// optional fraction after ".", optional exponent. Anything else, or a value too large for a
// double, gives 1.0.
double ReadPriceFactor(std::string_view text);
// Splits a trimmed line "broker root,host root[,factor]" (fields not trimmed; without a second
// comma the factor is 1.0). False when the line has no comma; the roots may still be empty.
bool ParseRootLine(std::string_view line, std::string& BrokerRoot, std::string& HostRoot, double& PriceFactor);
// The contract year, from Y - 7 to Y + 2, whose last digit is `digit` (0..9).
int ContractYearForDigit(int currentYear, int digit);
// The last two characters of the year's decimal text (the whole text when shorter).
std::string YearDigits(int year);

} // namespace symbolmap
