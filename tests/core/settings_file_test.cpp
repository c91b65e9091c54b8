/*
 * Checks the settings file code. It covers the file name derived from the program path, the
 * helpers that split lines, pick values and read numbers, and writing settings as CRLF lines with
 * passwords stored through the cipher. The fixture writes raw text into a temporary folder, and
 * Load starts from the values held before reading, so each test shows which settings a file
 * changes and which keep defaults or default hosts. Further tests cover load-report notes for
 * hand-edited values, missing or unreadable files, failing writes, password keys and the source of
 * the key.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "core/SettingsFile.h"
#include "support/CipherUnit.h"

using namespace settingsfile;

namespace {

// The fixture tests store and read passwords with the default key.
const std::string Key = DefaultPasswordKey;
const TDefaultHosts Hosts{"sim.example.invalid", "dev.example.invalid"};

struct SettingsFileTest : ::testing::Test {
    QTemporaryDir dir;
    // The file sits in a temporary folder that is removed with the fixture, so tests may also put
    // a folder at this path.
    std::string path = dir.filePath("CVORDERSERVERZAD.INI").toStdString();

    void Write(const std::string& text)
    {
        // Binary mode keeps line ends exactly as they appear in the test text.
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string Read() const
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Values as the controller has them before the file is read.
    static TOrderServerSettings Initial()
    {
        TOrderServerSettings v;
        v.Server = "live.example.invalid";
        v.SimServer = Hosts.SimServer;
        v.DevServer = Hosts.DevServer;
        return v;
    }
    // The read must succeed. apis is the list of offered API names; its first item is used when
    // the file names none.
    TOrderServerSettings Load(const std::string& text, const std::vector<std::string>& apis = {"Live", "Beta"})
    {
        Write(text);
        TOrderServerSettings v = Initial();
        EXPECT_TRUE(LoadSettingsFile(path, v, apis, Hosts, Key));
        return v;
    }
};

} // namespace

TEST(SettingsFileName, UpperCaseNameCutAtFirstDot)
{
    // The name is the program file name up to its first dot, upper-cased, with .INI added in the
    // same folder; dots in folder names are kept.
    EXPECT_EQ(SettingsFileNameFor("/opt/bin/CVOrderServerZAD"), "/opt/bin/CVORDERSERVERZAD.INI");
    EXPECT_EQ(SettingsFileNameFor("/opt/bin/CVOrderServerZAD.exe"), "/opt/bin/CVORDERSERVERZAD.INI");
    EXPECT_EQ(SettingsFileNameFor("/a.b/prog.x.y"), "/a.b/PROG.INI");
}

TEST(SettingsText, LinesValuesAndNumbers)
{
    // CRLF, LF and a lone CR each end a line. A final line end adds no empty line, but an empty
    // line between two others stays.
    EXPECT_EQ(SplitLines("a=1\r\nb=2\nc=3\rd=4"), (std::vector<std::string>{"a=1", "b=2", "c=3", "d=4"}));
    EXPECT_EQ(SplitLines("a\r\n\r\nb\r\n"), (std::vector<std::string>{"a", "", "b"}));

    const std::vector<std::string> lines{"nothing here", "Key =x", "kEy=first=with=signs", "Key=second"};
    // Keys match without case but must be followed directly by '='. The first matching line wins
    // and its value keeps later equals signs; a missing key gives empty text.
    EXPECT_EQ(ValueOf(lines, "KEY"), "first=with=signs");
    EXPECT_EQ(ValueOf(lines, "Missing"), "");

    // Only an optional sign followed by digits that fit in int is accepted; blanks, letters, hex,
    // a double sign or overflow all give the default.
    const struct { const char* text; int value; } ints[] = {
        {"9300", 9300}, {"-5", -5}, {"+7", 7}, {"", 1}, {" 9300", 1}, {"9300 ", 1}, {"93a", 1},
        {"+-3", 1}, {"99999999999", 1}, {"0x10", 1},
    };
    for (const auto& c : ints) EXPECT_EQ(IntOrDefault(c.text, 1), c.value) << c.text;

    // Spaces, tabs, CR and LF go from both ends; inner blanks stay.
    EXPECT_EQ(TrimBlanks(" \t pass word \r\n"), "pass word");
}

TEST_F(SettingsFileTest, GoldenFileFromInitialValues)
{
    std::string error;
    // From the initial values: empty usernames and passwords produce no lines, ports come out as
    // 9200, and flags are written as 0 or 1.
    ASSERT_TRUE(WriteSettingsFile(path, SettingsLines(Initial(), "Live", Key), error)) << error;
    EXPECT_EQ(Read(),
              "Server=live.example.invalid\r\n"
              "Port=9200\r\n"
              "SimServer=sim.example.invalid\r\n"
              "SimPort=9200\r\n"
              "DevServer=dev.example.invalid\r\n"
              "DevPort=9200\r\n"
              "UseSim=0\r\n"
              "LastSelectedAPI=Live\r\n"
              "AcceptOrders=1\r\n"
              "AutoConnect=1\r\n"
              "StopToStopLimit=0\r\n"
              "UseInternetReferenceTime=0\r\n"
              "UseMarlowindData=1\r\n");
    // Owner-only read and write, since the file holds stored passwords.
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The write goes through a temporary file renamed into place; after success only the settings
    // file remains.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1); // no temporary file left
}

TEST_F(SettingsFileTest, SaveAndLoadRoundTrip)
{
    TOrderServerSettings v;
    v.Username = "trader";
    v.Password = "p\xC3\xA4ss";                          // UTF-8 bytes
    v.Server = "live.example.invalid";
    v.Port = 9201;
    v.SimUsername = "sim";
    v.SimPassword = "0123456789abcdef";                 // one full block
    v.SimServer = "s";
    v.SimPort = 1;
    v.DevUsername = "dev";
    v.DevPassword = "0123456789abcdef0123456789abcdefX"; // 33 bytes
    v.DevServer = "d";
    v.DevPort = 2;
    v.UseSim = 2;
    v.AcceptOrders = false;
    v.AutoConnect = true;
    v.StopToStopLimit = true;
    v.UseInternetReferenceTime = true;
    v.UseMarlowindData = false;

    std::string error;
    ASSERT_TRUE(WriteSettingsFile(path, SettingsLines(v, "Beta", Key), error));
    const std::string first = Read();
    // No password may appear in the file as plain text.
    EXPECT_EQ(first.find("p\xC3\xA4ss"), std::string::npos); // never in the clear
    EXPECT_EQ(first.find("0123456789abcdef"), std::string::npos);

    TOrderServerSettings back = Initial();
    // The offered list holds only Live, yet the stored Beta is kept.
    ASSERT_TRUE(LoadSettingsFile(path, back, {"Live"}, Hosts, Key));
    v.LastSelectedAPI = "Beta";
    // Comparing the generated lines checks every setting at once, not only the passwords.
    EXPECT_EQ(SettingsLines(back, back.LastSelectedAPI, Key), SettingsLines(v, "Beta", Key));
    EXPECT_EQ(back.Password, v.Password);
    EXPECT_EQ(back.SimPassword, v.SimPassword);
    EXPECT_EQ(back.DevPassword, v.DevPassword);

    // Saving again gives the same bytes: an unchanged password is stored as the same text.
    ASSERT_TRUE(WriteSettingsFile(path, SettingsLines(back, "Beta", Key), error));
    EXPECT_EQ(Read(), first);
}

TEST_F(SettingsFileTest, LoadEdgeCases)
{
    // Three characters are too short to be a stored password, so it reads as empty.
    const std::string threeChars = "Password=abc\r\n";
    const std::string good = "SimPassword=" + StorePassword("secret", Key) + "\r\n";

    // A file without AcceptOrders/AutoConnect turns both off; UseMarlowindData defaults on.
    TOrderServerSettings v = Load("Port=9300\r\n");
    EXPECT_FALSE(v.AcceptOrders);
    EXPECT_FALSE(v.AutoConnect);
    EXPECT_FALSE(v.StopToStopLimit);
    EXPECT_FALSE(v.UseInternetReferenceTime);
    EXPECT_TRUE(v.UseMarlowindData);
    // No Server: empty real server; no SimServer/DevServer: the default hosts.
    EXPECT_EQ(v.Server, "");
    EXPECT_EQ(v.SimServer, Hosts.SimServer);
    EXPECT_EQ(v.DevServer, Hosts.DevServer);
    EXPECT_EQ(v.Port, 9300);
    EXPECT_EQ(v.LastSelectedAPI, "Live"); // first item of the API list

    // Keys in any case; a blank before "=" does not match.
    v = Load("port=1234\r\nSimPort =1235\r\nDEVPORT=1236\r\n");
    EXPECT_EQ(v.Port, 1234);
    // "SimPort =" has a blank before '=', so it does not match and SimPort keeps 9200.
    EXPECT_EQ(v.SimPort, 9200);
    EXPECT_EQ(v.DevPort, 1236);

    // A three-character password reads as empty and the other keys still load.
    v = Load(threeChars + good + "Username=u\r\n");
    EXPECT_EQ(v.Password, "");
    EXPECT_EQ(v.SimPassword, "secret");
    EXPECT_EQ(v.Username, "u");

    // A flag is on only for the exact text 1, with one exception: an empty value leaves the last
    // flag on, and so does a missing key. UseSim takes only 0, 1 or 2 and otherwise falls back to
    // 0. A port that is not a plain integer stays 9200.
    const struct { const char* text; int useSim; int port; bool accept; bool marlowind; } table[] = {
        {"UseSim=1\r\nPort=x\r\nAcceptOrders=1\r\nUseMarlowindData=0", 1, 9200, true, false},
        {"UseSim=2\r\nPort= 1\r\nAcceptOrders=true\r\nUseMarlowindData=yes", 2, 9200, false, false},
        {"UseSim=5\r\nAcceptOrders=01\r\nUseMarlowindData=", 0, 9200, false, true},
        {"UseSim=-1\nAcceptOrders=1\nUseMarlowindData=1", 0, 9200, true, true},
        {"UseSim=one\rPort=80\r", 0, 80, false, true},
    };
    for (const auto& c : table) {
        v = Load(c.text);
        EXPECT_EQ(v.UseSim, c.useSim) << c.text;
        EXPECT_EQ(v.Port, c.port) << c.text;
        EXPECT_EQ(v.AcceptOrders, c.accept) << c.text;
        EXPECT_EQ(v.UseMarlowindData, c.marlowind) << c.text;
    }

    // No API folders: LastSelectedAPI stays empty; a stored one is kept even if not offered.
    EXPECT_EQ(Load("Port=9200\r\n", {}).LastSelectedAPI, "");
    EXPECT_EQ(Load("LastSelectedAPI=Gone\r\n").LastSelectedAPI, "Gone");
}

// A hand-edited value the program cannot take reads as the table says, and the log names it, so
// "AutoConnect=yes" reading as off is not a silent surprise; the written forms say nothing.
TEST_F(SettingsFileTest, ValuesNotInTheirWrittenFormAreNamedInTheLog)
{
    // Written forms give no notes, even with a later invalid duplicate Port, since only the first
    // line for a key is read. Notes need not follow file order: StopToStopLimit is named before
    // the flag on the line above it. A long value is cut short and ends in "...".
    const struct { const char* text; std::vector<std::string> notes; } table[] = {
        {"AcceptOrders=1\r\nAutoConnect=0\r\nPort=9300\r\nUseSim=2\r\nPort=x\r\n", {}},
        {"AcceptOrders=true\r\nAutoConnect=yes\r\n",
         {"The setting AcceptOrders=true is not 0 or 1; it reads as 0 (off)",
          "The setting AutoConnect=yes is not 0 or 1; it reads as 0 (off)"}},
        {"UseMarlowindData=on\r\nStopToStopLimit=01\r\n",
         {"The setting StopToStopLimit=01 is not 0 or 1; it reads as 0 (off)",
          "The setting UseMarlowindData=on is not 0 or 1; it reads as 0 (off)"}},
        {"Port= 9300\r\nDevPort=9200\r\nSimPort=abc\r\n",
         {"The setting Port= 9300 is not a whole number; it reads as 9200",
          "The setting SimPort=abc is not a whole number; it reads as 9200"}},
        {"UseSim=one\r\n", {"The setting UseSim=one is not a whole number; it reads as 0"}},
        {"UseSim=5\r\n", {"The setting UseSim=5 is not 0, 1 or 2; it reads as 0 (the real profile)"}},
        {"AutoConnect=yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\r\n",
         {"The setting AutoConnect=yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy... is not 0 or 1; it reads as 0 (off)"}},
    };
    for (const auto& c : table) {
        Write(c.text);
        TOrderServerSettings v = Initial();
        TSettingsLoadReport report;
        EXPECT_TRUE(LoadSettingsFile(path, v, {"Live"}, Hosts, Key, &report));
        EXPECT_EQ(report.Notes, c.notes) << c.text;
    }
}

TEST_F(SettingsFileTest, MissingOrUnreadableFileKeepsInitialValues)
{
    TOrderServerSettings v = Initial();
    v.UseSim = 1;
    // No file: the load returns false and changes nothing, not even LastSelectedAPI.
    EXPECT_FALSE(LoadSettingsFile(path, v, {"Live"}, Hosts, Key));
    EXPECT_EQ(v.UseSim, 1);
    EXPECT_EQ(v.LastSelectedAPI, "");

    // A folder at the path cannot be read as a file, which also fails without touching the values.
    std::filesystem::create_directory(path); // a folder where the file should be
    EXPECT_FALSE(LoadSettingsFile(path, v, {"Live"}, Hosts, Key));
    EXPECT_EQ(v.UseSim, 1);
    EXPECT_TRUE(v.AcceptOrders);
}

TEST_F(SettingsFileTest, FailedWriteReportsAndKeepsOldFile)
{
    std::string error;
    // A missing folder makes the write fail with a message in error.
    EXPECT_FALSE(WriteSettingsFile(dir.filePath("no/such/folder/X.INI").toStdString(), {"A=1"}, error));
    EXPECT_FALSE(error.empty());

    // Renaming over a folder fails: the temporary file is removed again.
    std::filesystem::create_directories(path + "/sub");
    error.clear();
    EXPECT_FALSE(WriteSettingsFile(path, {"A=1"}, error));
    EXPECT_FALSE(error.empty());
    // No files remain: the temporary file was removed, and the path is still a folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 0);
}

TEST_F(SettingsFileTest, PasswordNeedsTheKeyItWasWrittenWith)
{
    // A password stored with one key reads back only with that key. Empty stays empty both ways,
    // and five characters are too short to be stored text, so they read as empty.
    const std::string stored = StorePassword("hunter2", "other key");
    EXPECT_EQ(ReadStoredPassword(stored, "other key"), "hunter2");
    EXPECT_NE(ReadStoredPassword(stored, Key), "hunter2");
    EXPECT_EQ(StorePassword("", Key), "");
    EXPECT_EQ(ReadStoredPassword("", Key), "");
    EXPECT_EQ(ReadStoredPassword("abcde", Key), "");
}

TEST(PasswordKey, EnvironmentThenKeyFileThenDefault)
{
    QTemporaryDir config;
    // The environment is shared by the whole process, so the old values are saved here and
    // restored at the end.
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    const QByteArray oldKey = qgetenv(PasswordKeyVariable);
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    qunsetenv(PasswordKeyVariable);

    // With neither the variable nor a key file the default key is used; the key file belongs under
    // XDG_CONFIG_HOME.
    EXPECT_EQ(PasswordKeyString(), DefaultPasswordKey);
    EXPECT_EQ(PasswordKeyFilePath(), config.path().toStdString() + "/CVOrderServerZAD/password.key");

    std::filesystem::create_directories(config.path().toStdString() + "/CVOrderServerZAD");
    // Only the first line of the key file counts, without its line end.
    std::ofstream(PasswordKeyFilePath(), std::ios::binary) << "from file\r\nsecond line\r\n";
    EXPECT_EQ(PasswordKeyString(), "from file");

    // The environment variable wins over the key file.
    qputenv(PasswordKeyVariable, "from env");
    EXPECT_EQ(PasswordKeyString(), "from env");

    if (oldConfig.isNull()) qunsetenv("XDG_CONFIG_HOME"); else qputenv("XDG_CONFIG_HOME", oldConfig);
    if (oldKey.isNull()) qunsetenv(PasswordKeyVariable); else qputenv(PasswordKeyVariable, oldKey);
}
