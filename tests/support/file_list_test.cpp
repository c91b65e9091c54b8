// Listing the files and folders below a folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <unistd.h>

#include "support/FileListUnit.h"

namespace {

// Opening for writing creates the file empty, and the QFile closes it when it goes out of scope.
void Touch(const QString& path)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

// Returns v.size() when s is absent, so a missing entry compares as past every present one; for
// example, a four-element vector without s gives 4.
std::size_t IndexOf(const std::vector<std::string>& v, const std::string& s)
{
    return static_cast<std::size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

} // namespace

TEST(ListFilesRecursive, ListsDepthFirstAndSkipsHiddenEntries)
{
    QTemporaryDir tmp;
    const QString root = tmp.path();
    QDir(root).mkpath("A/Deep");
    QDir(root).mkpath("B");
    QDir(root).mkpath(".hiddenDir");
    Touch(root + "/top.txt");
    Touch(root + "/.hidden.txt");
    Touch(root + "/A/a.dll");
    Touch(root + "/A/Deep/d.dll");
    Touch(root + "/.hiddenDir/x");
    const std::string r = root.toStdString();

    // Both lists start with one entry, so the test can show that the listing appends and does not
    // clear.
    std::vector<std::string> files{"kept"}, folders{"kept"};
    ListFilesRecursive(r, files, folders);

    // The first entry is dropped and the rest sorted, so this compares only which paths were
    // found; their order is checked separately with IndexOf below.
    std::vector<std::string> sortedFiles(files.begin() + 1, files.end());
    std::sort(sortedFiles.begin(), sortedFiles.end());
    EXPECT_EQ(files.front(), "kept"); // appended to, never cleared
    // Neither .hidden.txt nor anything under .hiddenDir appears, and .hiddenDir is also absent
    // from the folders, while the empty folder B is listed.
    EXPECT_EQ(sortedFiles, (std::vector<std::string>{r + "/A/Deep/d.dll", r + "/A/a.dll", r + "/top.txt"}));
    std::vector<std::string> sortedFolders(folders.begin() + 1, folders.end());
    std::sort(sortedFolders.begin(), sortedFolders.end());
    EXPECT_EQ(sortedFolders, (std::vector<std::string>{r + "/A", r + "/A/Deep", r + "/B"}));
    // A folder before its sub-folders; its own files before theirs.
    EXPECT_LT(IndexOf(folders, r + "/A"), IndexOf(folders, r + "/A/Deep"));
    // Files directly in the root come before those of its sub-folder A, and those of A come before
    // those of A/Deep.
    EXPECT_LT(IndexOf(files, r + "/top.txt"), IndexOf(files, r + "/A/a.dll"));
    EXPECT_LT(IndexOf(files, r + "/A/a.dll"), IndexOf(files, r + "/A/Deep/d.dll"));
}

// The order decides which API folder a first start loads, so it must not be the file system's.
TEST(ListFilesRecursive, EntriesComeSortedByNameWithoutRegardToCase)
{
    QTemporaryDir tmp;
    const QString root = tmp.path();
    // Each top folder gets a "sub" child, so the listing holds nested entries that the filter
    // below has to drop.
    for (const char* name : {"delta", "Bravo", "echo", "alpha", "Charlie", "foxtrot", "Alpha2"})
        QDir(root).mkpath(QString(name) + "/sub");
    for (const char* name : {"b.so", "A.so", "c.so"})
        Touch(root + "/" + name);
    std::vector<std::string> files, folders;
    ListFilesRecursive(root.toStdString(), files, folders);
    const std::string r = root.toStdString();
    // The files are compared without sorting, so this checks the order the listing itself
    // produced.
    EXPECT_EQ(files, (std::vector<std::string>{r + "/A.so", r + "/b.so", r + "/c.so"}));
    std::vector<std::string> top;
    for (const auto& f : folders)
        if (f.find("/sub") == std::string::npos)
            top.push_back(f.substr(r.size() + 1));
    // A byte-wise order would put "Alpha2", "Bravo" and "Charlie" before "alpha"; here only
    // letters decide, and the shorter "alpha" precedes "Alpha2".
    EXPECT_EQ(top, (std::vector<std::string>{"alpha", "Alpha2", "Bravo", "Charlie", "delta", "echo", "foxtrot"}));
}

TEST(ListFilesRecursive, AMissingFolderAddsNothing)
{
    std::vector<std::string> files, folders;
    ListFilesRecursive("/nonexistent/folder/for/sure", files, folders);
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(folders.empty());
}

TEST(ListFilesRecursive, LinkCyclesEndAndFolderLinksAreNotFollowed)
{
    QTemporaryDir tmp;
    const QString root = tmp.path();
    QDir(root).mkpath("API/Sim");
    Touch(root + "/API/Sim/lib.so");
    // The link API/Sim/loop points back to API, so a walk that followed folder links would never
    // end.
    ASSERT_EQ(::symlink((root + "/API").toUtf8().constData(), (root + "/API/Sim/loop").toUtf8().constData()), 0);
    // A link to a file is listed like a file, under the link's own path.
    ASSERT_EQ(::symlink((root + "/API/Sim/lib.so").toUtf8().constData(), (root + "/API/alias.so").toUtf8().constData()), 0);
    std::vector<std::string> files, folders;
    // The root is passed with a trailing slash, yet the expected paths contain no doubled
    // separator.
    ListFilesRecursive(root.toStdString() + "/API/", files, folders);
    const std::string r = root.toStdString();
    // The loop link appears neither among the folders nor, below, among the files.
    EXPECT_EQ(folders, (std::vector<std::string>{r + "/API/Sim"}));
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{r + "/API/Sim/lib.so", r + "/API/alias.so"}));
}
