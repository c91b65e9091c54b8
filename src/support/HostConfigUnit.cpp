#include "support/HostConfigUnit.h"

#include <QCoreApplication>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>

std::string HostConfigDir;

namespace {

std::string Upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// The real name of an existing folder entry matching name without regard to case, else name.
std::string ExistingName(const std::string& folder, const std::string& name)
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir)
        return name;
    std::string wanted = Upper(name);
    std::string exact;
    std::string found;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string entryName = entry->d_name;
        if (Upper(entryName) != wanted)
            continue;
        struct stat st {};
        if (::stat((folder + entryName).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (entryName == name)
            exact = entryName;
        else if (found.empty() || entryName < found)
            found = entryName;
    }
    // Prefer the exact spelling; among other spellings take one deterministically.
    if (!exact.empty())
        return exact;
    return found.empty() ? name : found;
}

} // namespace

std::string FindHostConfigDir(const std::string& programFolder)
{
    // Upper-casing ASCII keeps byte offsets, so the position found applies to the original text.
    std::size_t at = Upper(programFolder).find("REZOZAZE");
    if (at == std::string::npos)
        return {};
    std::string before = programFolder.substr(0, at);
    if (before.empty() || before.back() != '/')
        before += '/';
    return before + ExistingName(before, "CONFIG");
}

void InitHostConfigDir()
{
    std::string folder = QCoreApplication::applicationDirPath().toStdString();
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    HostConfigDir = FindHostConfigDir(folder);
}
