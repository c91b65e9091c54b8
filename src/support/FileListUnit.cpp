#include "support/FileListUnit.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <strings.h>

namespace {

std::string WithDelimiter(const std::string& folder)
{
    if (folder.empty() || folder.back() != '/')
        return folder + '/';
    return folder;
}

bool IsFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names of the folder's visible entries, sorted by name without regard to case: the order a
// file system lists them in is arbitrary here, and the first folder is the default API choice.
std::vector<std::string> VisibleEntries(const std::string& base)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(base.c_str()), ::closedir);
    if (!dir)
        return names;
    while (dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int c = ::strcasecmp(a.c_str(), b.c_str());
        return c != 0 ? c < 0 : a < b;
    });
    return names;
}

} // namespace

void ListFilesRecursive(const std::string& Folder, std::vector<std::string>& Files, std::vector<std::string>& Folders)
{
    const std::string base = WithDelimiter(Folder);
    if (!IsFolder(base))
        return;
    const auto names = VisibleEntries(base);
    for (const auto& name : names) {
        std::string path = base + name;
        struct stat st {};
        // A link to a file lists as the file; links to folders are skipped below.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            Files.push_back(path);
    }
    for (const auto& name : names) {
        std::string path = base + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        Folders.push_back(path);
        ListFilesRecursive(path, Files, Folders);
    }
}
