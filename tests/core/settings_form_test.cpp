// The controller's settings: the file written at close, the pages at start, and the Login page's
// profile switching, on a controller whose program folder is a temporary one.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "common/ControllerTestSupport.h"
#include "core/CVOrderServerFormUnit.h"
#include "core/SettingsFile.h"
#include "support/SupportStartup.h"

namespace {

// The queue and scheduler threads keep a pointer to the window they post to, so a form is only
// freed once they have stopped; until then a finished form just loses its window handle.
class SettingsForm : public ::testing::Test {
protected:
    static void SetUpTestSuite() { controller_test::StartSupportUnits(); }
    static void TearDownTestSuite()
    {
        FinalizeSupportUnits();
        for (auto* form : retired_)
            delete form;
        retired_.clear();
    }
    static inline std::vector<TCVOrderServerForm*> retired_;

    QTemporaryDir dir;
    // Declared after dir and before iniPath because members are initialised in declaration order,
    // and each of these three reads the one above it.
    std::string folder = dir.path().toStdString();
    std::string iniPath = folder + "/CVORDERSERVERZAD.INI";

    void SetUp() override
    {
        // Points the controller's program file into the temporary folder, so the form reads and
        // writes its settings there and not beside the real program.
        settingsfile::SetProgramFile(folder + "/CVOrderServerZAD");
        // Gives the API list one folder, Simulator, which the golden file's
        // LastSelectedAPI=Simulator and FileValuesAtStart's lower-case lookup both depend on.
        std::filesystem::create_directories(folder + "/ZAD API/Simulator");
    }
    void TearDown() override
    {
        Destroy();
        // Cleared after Destroy so no later test or suite resolves its settings path inside this
        // fixture's folder, which QTemporaryDir removes with the fixture.
        settingsfile::SetProgramFile("");
    }
    TCVOrderServerForm* Create()
    {
        // Only one form is live at a time, so a second Create in a test is a fresh start that
        // reads whatever the previous form saved.
        Destroy();
        CVOrderServerForm = new TCVOrderServerForm;
        return CVOrderServerForm;
    }
    void Destroy()
    {
        if (!CVOrderServerForm)
            return;
        // DestroyHandle cuts the form off from posts by the queue and scheduler threads and hide
        // takes it off the screen, but the object stays alive in retired_ until the suite ends.
        CVOrderServerForm->DestroyHandle();
        CVOrderServerForm->hide();
        retired_.push_back(CVOrderServerForm);
        CVOrderServerForm = nullptr;
    }
    // What the close does with the settings once the user said Yes.
    static void SaveAsAtClose(TCVOrderServerForm* f)
    {
        // ControlsToSettings must run first: without it SaveSettings would write the settings as
        // loaded, not the edits a test made in the controls.
        f->ControlsToSettings();
        f->SaveSettings();
    }
    static bool Logged(TCVOrderServerForm* f, const std::string& text)
    {
        const auto log = f->LogLines();
        for (const auto& line : log)
            if (line.find(text) != std::string::npos)
                return true;
        // On a miss the failure message lists every log line, indented, so a failing case shows
        // what was logged instead.
        std::string all;
        for (const auto& line : log)
            all += "\n  " + line;
        ADD_FAILURE() << "no log line with \"" << text << "\" in:" << all;
        return false;
    }
    // Binary mode keeps the "\r\n" a test writes byte for byte, with no newline translation.
    void WriteIni(const std::string& text) { std::ofstream(iniPath, std::ios::binary) << text; }
    std::string ReadIni() const
    {
        std::ifstream in(iniPath, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // For each of the three profiles the first edit's enabled state is taken as the profile's, and
    // all four edits and labels must agree with it; {false, true, false} means only profile 1, the
    // simulation one, is enabled.
    static std::vector<bool> EnabledProfiles(const TSettingsControls& c)
    {
        std::vector<bool> out;
        for (int p = 0; p < 3; ++p) {
            const bool on = c.ProfileEdit(p, 0)->isEnabled();
            for (int f = 0; f < 4; ++f) {
                EXPECT_EQ(c.ProfileEdit(p, f)->isEnabled(), on);
                EXPECT_EQ(c.ProfileLabels[p][f]->isEnabled(), on);
            }
            out.push_back(on);
        }
        return out;
    }
};

} // namespace

TEST_F(SettingsForm, GoldenFileWhenNoSettingsFileExists)
{
    auto* f = Create();
    // A program file ".../CVOrderServerZAD" gives the settings file ".../CVORDERSERVERZAD.INI" in
    // the same folder.
    EXPECT_EQ(f->SettingsFileName(), iniPath);
    SaveAsAtClose(f);
    // With no file present, every key is written in this fixed order with CRLF endings, the
    // default hosts and port 9200 for all three profiles; any change to key order or defaults
    // breaks this exact match.
    EXPECT_EQ(ReadIni(), std::string("Server=") + DefaultServerHost + "\r\n"
                         "Port=9200\r\n"
                         "SimServer=" + DefaultSimServerHost + "\r\n"
                         "SimPort=9200\r\n"
                         "DevServer=" + DefaultDevServerHost + "\r\n"
                         "DevPort=9200\r\n"
                         "UseSim=0\r\n"
                         "LastSelectedAPI=Simulator\r\n"
                         "AcceptOrders=1\r\n"
                         "AutoConnect=1\r\n"
                         "StopToStopLimit=0\r\n"
                         "UseInternetReferenceTime=0\r\n"
                         "UseMarlowindData=1\r\n");
    struct stat st;
    ASSERT_EQ(::stat(iniPath.c_str(), &st), 0);
    // Only the owner may read or write the file (mode 0600), as it can hold stored passwords.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsForm, PagesEditedAndClosedComeBackAtTheNextStart)
{
    auto* f = Create();
    TSettingsControls& c = f->SettingsControls;
    c.Edit_Sim_Username->setText(" simuser ");
    c.Edit_Sim_Password->setText("  s3cret pass  ");
    c.Edit_Sim_Server->clear();
    c.Edit_Dev_Port->setText("9444");
    c.RB_Login_Simulation->setChecked(true);
    c.CB_StopToStopLimit->setChecked(true);
    SaveAsAtClose(f);
    const std::string first = ReadIni();
    EXPECT_EQ(first.find("s3cret"), std::string::npos);
    EXPECT_EQ(first.find("SimServer="), std::string::npos); // a cleared server is left out

    f = Create();
    EXPECT_EQ(f->Settings.SimUsername, "simuser");
    EXPECT_EQ(f->Settings.SimPassword, "s3cret pass");
    EXPECT_EQ(f->Settings.SimServer, DefaultSimServerHost); // the default host again
    EXPECT_EQ(f->Settings.DevPort, 9444);
    EXPECT_EQ(f->Settings.UseSim, 1);
    EXPECT_TRUE(f->SettingsControls.RB_Login_Simulation->isChecked());
    EXPECT_EQ(f->SettingsControls.Edit_Sim_Password->text(), "s3cret pass");
    // Eleven stars for the eleven characters of "s3cret pass": the edit keeps the value but masks
    // what it shows.
    EXPECT_EQ(f->SettingsControls.Edit_Sim_Password->displayText(), QString(11, '*'));
    EXPECT_EQ(f->SettingsControls.Edit_Sim_Server->text(), DefaultSimServerHost);
    EXPECT_TRUE(f->SettingsControls.CB_StopToStopLimit->isChecked());
    EXPECT_EQ(EnabledProfiles(f->SettingsControls), (std::vector<bool>{false, true, false}));

    // An unchanged password is stored as the same text on the next save.
    auto passwordLine = [](const std::string& text) {
        const auto at = text.find("SimPassword=");
        return at == std::string::npos ? std::string() : text.substr(at, text.find("\r\n", at) - at);
    };
    SaveAsAtClose(f);
    // Guards against a pass by default: two missing lines would also compare equal on the next
    // check.
    EXPECT_FALSE(passwordLine(first).empty());
    EXPECT_EQ(passwordLine(ReadIni()), passwordLine(first));
}

TEST_F(SettingsForm, FileValuesAtStart)
{
    // UseSim=5 has no radio button and reads as 0 (the real login); keys match without regard to
    // case, so "username" fills Username and "simulator" selects the Simulator folder; a plain
    // "abc" is not accepted as a stored password; AcceptOrders and AutoConnect, absent from an
    // existing file, read as false.
    WriteIni("UseSim=5\r\nLastSelectedAPI=simulator\r\nPassword=abc\r\nusername=me\r\n");
    auto* f = Create();
    EXPECT_EQ(f->Settings.UseSim, 0);
    EXPECT_TRUE(f->SettingsControls.RB_Login_Real->isChecked());
    EXPECT_FALSE(f->Settings.AcceptOrders);
    EXPECT_FALSE(f->Settings.AutoConnect);
    EXPECT_EQ(f->Settings.Password, "");
    EXPECT_EQ(f->Settings.Username, "me");
    EXPECT_EQ(f->Settings.Server, "");
    EXPECT_EQ(f->SettingsControls.CB_API_List->currentText(), "Simulator");
}

TEST_F(SettingsForm, AnUnreadableFileIsLoggedAndKeptBesideTheNewOne)
{
    // Built with explicit lengths because it holds zero bytes, at which a plain string literal
    // would end.
    const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("A\0c\0c\0e\0p\0t\0O\0r\0d\0e\0r\0s\0=\0""1\0\r\0\n\0", 32);
    const struct {
        const char* name;
        std::string content;
        const char* why;
    } cases[] = {
        {"empty", "", "is empty"},
        {"garbage", "\x01\x02\x03 lorem ipsum\r\n\xFE\xFF", "holds no setting"},
        {"unknown keys only", "Colour=blue\r\nSize=3\r\n", "holds no setting"},
        {"UTF-16", utf16, "is not plain text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the copy kept by the previous case, so this case's save makes ".unreadable" and
        // not ".unreadable.2".
        std::filesystem::remove(iniPath + ".unreadable");
        WriteIni(c.content);
        auto* f = Create();
        // The initial values, not those of an empty file: orders are still accepted.
        EXPECT_TRUE(f->Settings.AcceptOrders);
        EXPECT_TRUE(f->Settings.AutoConnect);
        // The log names the file and why it was refused, e.g. iniPath + " is empty".
        EXPECT_TRUE(Logged(f, iniPath + " " + c.why));

        SaveAsAtClose(f);
        EXPECT_EQ(ReadIni().find("AcceptOrders=1\r\n") != std::string::npos, true);
        std::ifstream kept(iniPath + ".unreadable", std::ios::binary);
        std::ostringstream keptText;
        keptText << kept.rdbuf();
        // The refused file is kept byte for byte beside the new one.
        EXPECT_EQ(keptText.str(), c.content);
        EXPECT_TRUE(Logged(f, "kept as " + iniPath + ".unreadable"));
        // Once replaced, a later save just writes.
        SaveAsAtClose(f);
        EXPECT_FALSE(std::filesystem::exists(iniPath + ".unreadable.2"));
    }

    // An earlier kept file is not replaced.
    WriteIni("junk");
    // The ".unreadable" left by the last loop case still exists, so "junk" is kept under the next
    // free name, ".unreadable.2".
    SaveAsAtClose(Create());
    std::ifstream second(iniPath + ".unreadable.2", std::ios::binary);
    std::ostringstream secondText;
    secondText << second.rdbuf();
    EXPECT_EQ(secondText.str(), "junk");
}

TEST_F(SettingsForm, AnUnreadableStoredPasswordIsLoggedWithoutItsValue)
{
    // Only the password is refused; the rest of the file still loads, so AcceptOrders stays true
    // and the file is not treated as unreadable.
    WriteIni("SimPassword=abc\r\nAcceptOrders=1\r\n");
    auto* f = Create();
    EXPECT_EQ(f->Settings.SimPassword, "");
    EXPECT_TRUE(f->Settings.AcceptOrders);
    EXPECT_TRUE(Logged(f, "The stored SimPassword is not readable"));
    for (const auto& line : f->LogLines())
        EXPECT_EQ(line.find("abc"), std::string::npos) << line;
    SaveAsAtClose(f);
    // A refused password alone does not make the file unreadable, so no copy is kept at save.
    EXPECT_FALSE(std::filesystem::exists(iniPath + ".unreadable"));
}

TEST_F(SettingsForm, RadioButtonsSwitchTheEnabledProfile)
{
    auto* f = Create();
    f->show();
    TSettingsControls& c = f->SettingsControls;
    f->PageControl1->setCurrentWidget(f->TabSheet_Login);
    // The window must be on the screen before mouse clicks can reach the radio buttons.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f));
    // A fresh form with no file starts on the real login, profile 0.
    EXPECT_EQ(EnabledProfiles(c), (std::vector<bool>{true, false, false}));

    const struct { QRadioButton* radio; std::vector<bool> enabled; } clicks[] = {
        {c.RB_Login_Developer, {false, false, true}},
        {c.RB_Login_Simulation, {false, true, false}},
        {c.RB_Login_Real, {true, false, false}},
    };
    for (const auto& click : clicks) {
        // Clicks near the left edge, at half the button's height, so the click lands on the radio
        // button itself.
        QTest::mouseClick(click.radio, Qt::LeftButton, {}, QPoint(5, click.radio->height() / 2));
        EXPECT_TRUE(click.radio->isChecked());
        EXPECT_EQ(EnabledProfiles(c), click.enabled);
    }

    // While the controls are being filled the handlers stay quiet.
    f->UpdatingControls = true;
    QTest::mouseClick(c.RB_Login_Developer, Qt::LeftButton, {}, QPoint(5, c.RB_Login_Developer->height() / 2));
    EXPECT_TRUE(c.RB_Login_Developer->isChecked());
    EXPECT_EQ(EnabledProfiles(c), (std::vector<bool>{true, false, false}));
    f->UpdatingControls = false;
    // Once the flag is cleared, EnableProfileControls brings the profiles in line with the checked
    // button.
    f->EnableProfileControls();
    EXPECT_EQ(EnabledProfiles(c), (std::vector<bool>{false, false, true}));
}

TEST_F(SettingsForm, FailedSaveIsLoggedWithoutThePassword)
{
    auto* f = Create();
    // Edit_Host is one of the masked password edits; its text must not reach the log even when the
    // save fails.
    f->SettingsControls.Edit_Host->setText("TopSecret");
    std::filesystem::create_directories(iniPath + "/blocked"); // a folder where the file goes
    SaveAsAtClose(f);
    const auto log = f->LogLines();
    ASSERT_FALSE(log.empty());
    // The failure is reported as the newest log line.
    EXPECT_NE(log.back().find("could not be saved"), std::string::npos) << log.back();
    for (const auto& line : log) EXPECT_EQ(line.find("TopSecret"), std::string::npos);
}
