/*
 * Picks the broker API folder under "<programFolder>/ZAD API" and builds the path of its proxy
 * library. ListApiFolders walks the tree with ListFilesRecursive and turns each folder into a path
 * relative to the root. FindOfferedApiFolder matches a name against the last part of those paths.
 * BrokerProxyPath uses that match, or the first listed folder when no name is given.
 */
#include "broker/BrokerApiFolders.h"

#include <filesystem>

#include "platform/Variant.h"
#include "support/FileListUnit.h"

namespace broker {
namespace {

namespace fs = std::filesystem;

std::string WithoutTrailingSlash(std::string path)
{
    // Stops at one character, so "/" stays "/" while "a/b//" becomes "a/b".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

std::vector<std::string> ListApiFolders(const std::string& apiRoot)
{
    // The same walk that fills the API list, so a name means the folder the list shows first.
    const std::string base = WithoutTrailingSlash(apiRoot) + "/";
    std::vector<std::string> files, folders;
    ListFilesRecursive(base, files, folders);
    for (auto& folder : folders)
        folder = WithoutTrailingSlash(folder.substr(folder.rfind(base, 0) == 0 ? base.size() : 0));
    return folders;
}

std::string FindOfferedApiFolder(const std::string& apiRoot, const std::string& name)
{
    if (name.empty())
        return {};
    for (const auto& folder : ListApiFolders(apiRoot))
        if (folder.substr(folder.find_last_of('/') + 1) == name)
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
    std::string folder;
    if (name.empty()) {
        // No folder chosen yet (a first start): the one the Settings page shows selected.
        const auto folders = ListApiFolders(root);
        if (!folders.empty())
            folder = folders.front();
    } else {
        folder = FindOfferedApiFolder(root, name);
    }
    if (folder.empty())
        throw platform::OleError(platform::REGDB_E_CLASSNOTREG,
                                 "The broker API folder \"" + name + "\" is not offered in " + root);
    return (fs::path(root) / folder / "CVZAD.DLL").string();
}

} // namespace broker
