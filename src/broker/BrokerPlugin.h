#pragma once
// Loading a broker proxy from its plugin library (broker/BrokerPluginAbi.h) and calling it late
// bound: the program's stand-in for creating a managed type from an assembly file.
#include <string>

#include "broker/BrokerPluginAbi.h"
#include "platform/Variant.h"

namespace broker {

// Opens the library (once per path; it is never unloaded), checks its interface version and
// creates an object of the named type bound to eventSink, which the plugin may call from any
// thread until the returned object is destroyed. Raises platform::OleError with a readable
// message on every failure.
platform::DispatchPtr CreatePluginObject(const std::string& libraryPath, const std::string& typeName,
                                         platform::DispatchPtr eventSink);

// Value conversions across the plugin boundary. FromAbi raises OleError for a malformed value.
platform::Variant FromAbi(const CVZAD_Value& value);

} // namespace broker
