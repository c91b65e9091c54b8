#pragma once
// Where the proxy of a broker API folder lives. The folder name comes from the settings file, so
// only a folder that the API list offers (a real folder at some depth below "ZAD API", named by
// its last path part) is ever used, and it is used from its own place in the tree.
#include <string>
#include <vector>

namespace broker {

// Every folder below apiRoot at any depth, as paths relative to it, in the order of the API list
// (each folder followed by its own sub-folders). Empty when apiRoot does not exist.
std::vector<std::string> ListApiFolders(const std::string& apiRoot);

// The relative path of the first listed folder whose own name is exactly `name`; "" when none is.
std::string FindOfferedApiFolder(const std::string& apiRoot, const std::string& name);

// "<programFolder>/ZAD API".
std::string ApiRootOf(const std::string& programFolder);

// The proxy library of the folder offered under `name`; an empty name (nothing chosen yet) takes
// the list's first folder. Raises platform::OleError when no such folder is offered.
std::string BrokerProxyPath(const std::string& programFolder, const std::string& name);

} // namespace broker
