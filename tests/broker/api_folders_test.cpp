// Which broker API folder a stored name may load from.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>

#include "broker/BrokerApiFolders.h"
#include "platform/Variant.h"

namespace {

namespace fs = std::filesystem;

// The "x" folder beside "ZAD API" is what "../x" would reach if a name could leave the tree.
TEST(ApiFolders, OnlyOfferedFoldersFromTheirOwnPlace)
{
    QTemporaryDir program;
    const fs::path root = fs::path(program.path().toStdString()) / "ZAD API";
    for (const char* dir : {"Live/Beta", "Zeta", "Alpha", "Live/Gamma/Deep"})
        fs::create_directories(root / dir);
    fs::create_directories(fs::path(program.path().toStdString()) / "x");

    auto listed = broker::ListApiFolders(root.string());
    std::sort(listed.begin(), listed.end());
    // Folders are listed at every depth as paths relative to the root, including the in-between
    // ones such as "Live".
    EXPECT_EQ(listed, (std::vector<std::string>{"Alpha", "Live", "Live/Beta", "Live/Gamma", "Live/Gamma/Deep", "Zeta"}));

    // A name matches a folder's last component, case and all; a path, an empty name, a name that
    // leaves the tree, or a name that is not found gives "".
    const struct {
        const char* name;
        const char* folder;
    } cases[] = {
        {"Alpha", "Alpha"},
        {"Beta", "Live/Beta"},   // found below another folder: loaded from there
        {"Deep", "Live/Gamma/Deep"},
        {"../x", ""},            // names from the settings file never leave the tree
        {"Live/Beta", ""},       // a path is no folder name
        {"", ""},
        {"beta", ""},
        {"Missing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(broker::FindOfferedApiFolder(root.string(), c.name), c.folder);
    }
    // The proxy path is the program folder, "ZAD API", the found folder and CVZAD.DLL; a name that
    // is not offered throws OleError.
    EXPECT_EQ(broker::BrokerProxyPath(program.path().toStdString(), "Beta"), (root / "Live/Beta/CVZAD.DLL").string());
    EXPECT_THROW(broker::BrokerProxyPath(program.path().toStdString(), "../x"), platform::OleError);
    EXPECT_TRUE(broker::ListApiFolders((root / "nothing").string()).empty());
}

TEST(ApiFolders, NothingChosenYetTakesTheListsFirstFolder)
{
    QTemporaryDir program;
    const std::string folder = program.path().toStdString();
    // An empty name takes the first listed folder, and throws when there is none.
    EXPECT_THROW(broker::BrokerProxyPath(folder, ""), platform::OleError); // no "ZAD API" at all
    fs::create_directories(fs::path(folder) / "ZAD API" / "Simulator");
    EXPECT_EQ(broker::BrokerProxyPath(folder, ""), folder + "/ZAD API/Simulator/CVZAD.DLL");
}

} // namespace
