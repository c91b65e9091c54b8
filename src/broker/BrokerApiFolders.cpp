#include "broker/BrokerApiFolders.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/Variant.h"

namespace broker {
namespace {

namespace fs = std::filesystem;

void ListInto(const fs::path& root, const fs::path& relative, std::vector<std::string>& out)
{
    std::error_code ec;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(root / relative, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !ec)
            children.push_back(relative / it->path().filename());
    std::sort(children.begin(), children.end());
    for (const auto& child : children) {
        out.push_back(child.generic_string());
        ListInto(root, child, out);
    }
}

} // namespace

std::vector<std::string> ListApiFolders(const std::string& apiRoot)
{
    std::vector<std::string> folders;
    ListInto(fs::path(apiRoot), fs::path(), folders);
    return folders;
}

std::string FindOfferedApiFolder(const std::string& apiRoot, const std::string& name)
{
    if (name.empty())
        return {};
    for (const auto& folder : ListApiFolders(apiRoot))
        if (fs::path(folder).filename().string() == name)
            return folder;
    return {};
}

std::string ApiRootOf(const std::string& programFolder)
{
    return (fs::path(programFolder) / "ZAD API").string();
}

std::string BrokerProxyPath(const std::string& programFolder, const std::string& name)
{
    const std::string root = ApiRootOf(programFolder);
    const std::string folder = FindOfferedApiFolder(root, name);
    if (folder.empty())
        throw platform::OleError(platform::REGDB_E_CLASSNOTREG,
                                 "The broker API folder \"" + name + "\" is not offered in " + root);
    return (fs::path(root) / folder / "CVZAD.DLL").string();
}

} // namespace broker
