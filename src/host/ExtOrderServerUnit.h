#pragma once
// The automation object RoravIdirar: each member of IOrderServer converts its arguments, calls one
// controller operation and converts the results back. The class is served on the session bus
// under CVOrderServerZAD.RoravIdirar once the controller exists.
#include <cstddef>
#include <string>

#include "core/BrokerText.h"
#include "platform/ComServer.h"

// The longest text a host may pass in any String argument (symbol, expiry, exchange, account):
// no real one comes near it, and it is what the program keeps of the broker's texts. A longer
// one is refused with E_INVALIDARG before anything is stored, subscribed or sent to the broker.
inline constexpr std::size_t kHostTextBytes = kBrokerTextBytes;

class TOrderServer : public platform::ComObject {
public:
    void Call(const platform::ComMethod& method, std::vector<platform::Variant>& args) override;
};

// The class factory of RoravIdirar on the session bus; null while not served.
extern platform::ComServer* OrderServerClass;

// Claims the bus name and serves the class (call after the controller is created). False with a
// message when the session bus or the name is not available.
bool StartOrderServerClass(std::string* error = nullptr);
// Stops serving and drops every object without ending anything.
void StopOrderServerClass();
