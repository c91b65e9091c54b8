// Where the host platform's configuration folder is found.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "support/HostConfigUnit.h"

TEST(HostConfigDir, FoundBesideARezozazeFolderInAnyCase)
{
    struct Case {
        const char* folder;
        const char* expected;
    };
    // The expected folder is the text before the case-insensitive match, with any trailing slash
    // removed, followed by "/CONFIG": "/opt/" gives "/opt/CONFIG", "/srv/My" gives
    // "/srv/My/CONFIG", and an empty prefix gives "/CONFIG". A path without a match gives an empty
    // result.
    const Case cases[] = {
        {"/opt/Rezozaze/bin/", "/opt/CONFIG"},
        {"/opt/REZOZAZE/", "/opt/CONFIG"},
        {"/Home/User/rezoZAZE/Order Server/", "/Home/User/CONFIG"},
        {"/srv/MyRezozaze2/", "/srv/My/CONFIG"},
        {"REZOZAZE/", "/CONFIG"},
        {"/opt/order/", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindHostConfigDir(c.folder), c.expected) << c.folder;
}

TEST(HostConfigDir, UsesTheRealSpellingOfAnExistingConfigFolder)
{
    QTemporaryDir tmp;
    QDir(tmp.path()).mkpath("Rezozaze/bin");
    QDir(tmp.path()).mkpath("Config");
    const std::string root = tmp.path().toStdString();
    // With only "Config" on disk, its spelling is returned; once "CONFIG" also exists, the exactly
    // spelt folder is preferred.
    EXPECT_EQ(FindHostConfigDir(root + "/Rezozaze/bin/"), root + "/Config");
    QDir(tmp.path()).mkpath("CONFIG");
    EXPECT_EQ(FindHostConfigDir(root + "/Rezozaze/bin/"), root + "/CONFIG");
}
