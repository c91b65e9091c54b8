/*
 * Tests the Login and Settings pages built on plain widgets, without a controller form: control
 * names and password masking, which profile is enabled for each UseSim value, how
 * ControlsToSettings trims and parses the edits, and how the API list is filled from folders. Both
 * pages are built into one TSettingsControls in the fixture's constructor, so each test starts
 * from freshly built controls.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QWidget>

#include <filesystem>
#include <fstream>

#include "core/SettingsPages.h"

using namespace settingspages;

namespace {

struct SettingsPagesTest : ::testing::Test {
    QWidget login, settings;
    TSettingsControls c;

    SettingsPagesTest()
    {
        BuildLoginPage(&login, c);
        BuildSettingsPage(&settings, c);
    }
    // Which profiles have their labels and edits enabled (all four of each must agree).
    std::vector<bool> EnabledProfiles() const
    {
        // For each profile, all four edits and labels must share the first edit's enabled state;
        // the result holds one flag per profile.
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

TEST_F(SettingsPagesTest, ControlsCarryTheirNamesAndPasswordsAreMasked)
{
    for (const char* name : {"RB_Login_Real", "RB_Login_Simulation", "RB_Login_Developer", "Edit_Account",
                             "Edit_Host", "Edit_Server", "Edit_Port", "Edit_Sim_Username",
                             "Edit_Sim_Password", "Edit_Dev_Server", "Edit_Dev_Port"})
        EXPECT_NE(login.findChild<QWidget*>(name), nullptr) << name;
    for (const char* name : {"CB_UseInternetReferenceTime", "CB_StopToStopLimit", "CB_UseMarlowindData",
                             "CB_API_List"})
        EXPECT_NE(settings.findChild<QWidget*>(name), nullptr) << name;

    for (QLineEdit* e : {c.Edit_Host, c.Edit_Sim_Password, c.Edit_Dev_Password}) {
        EXPECT_EQ(e->echoMode(), QLineEdit::Password);
        e->setText("secret");
        // Six stars for "secret": the three password edits show only the mask.
        EXPECT_EQ(e->displayText(), "******");
    }
    EXPECT_EQ(c.Edit_Account->echoMode(), QLineEdit::Normal);
    // The page must be shown before isVisible can tell a hidden box from a shown one.
    settings.show();
    EXPECT_FALSE(c.CB_UseMarlowindData->isVisible());
    EXPECT_TRUE(c.CB_StopToStopLimit->isVisible());
    // Not editable, so only a listed API can be selected.
    EXPECT_FALSE(c.CB_API_List->isEditable());
}

TEST_F(SettingsPagesTest, OnlyTheCheckedProfileIsEnabled)
{
    // Rows run in order: the row for 7 depends on the row before it having checked the real login.
    const struct { int useSim; std::vector<bool> enabled; } table[] = {
        {1, {false, true, false}},
        {2, {false, false, true}},
        {0, {true, false, false}},
        {7, {true, false, false}}, // no radio button for 7: the checked one stays
    };
    for (const auto& row : table) {
        TOrderServerSettings s;
        s.UseSim = row.useSim;
        SettingsToControls(s, c);
        EXPECT_EQ(EnabledProfiles(), row.enabled) << row.useSim;
    }
}

TEST_F(SettingsPagesTest, ControlsToSettingsTrimsAndParses)
{
    TOrderServerSettings s;
    s.Username = "u";
    s.SimServer = "sim.example.invalid";
    s.AcceptOrders = false;
    s.LastSelectedAPI = "kept";
    SettingsToControls(s, c);
    EXPECT_EQ(c.Edit_Sim_Server->text(), "sim.example.invalid");
    // DevPort was never set, yet its edit shows 9200.
    EXPECT_EQ(c.Edit_Dev_Port->text(), "9200");

    c.Edit_Account->setText("  trader ");
    c.Edit_Host->setText(" pass word\t");
    // An edit holding only blanks trims to an empty string.
    c.Edit_Sim_Server->setText("   ");
    c.Edit_Port->setText("9300");
    // A leading blank and the text "port" both give 9200 rather than a parsed number.
    c.Edit_Sim_Port->setText(" 9301");
    c.Edit_Dev_Port->setText("port");
    c.RB_Login_Developer->setChecked(true);
    c.CB_StopToStopLimit->setChecked(true);
    c.CB_UseMarlowindData->setChecked(false);
    ControlsToSettings(c, s);

    EXPECT_EQ(s.Username, "trader");
    EXPECT_EQ(s.Password, "pass word");
    EXPECT_EQ(s.SimServer, "");
    EXPECT_EQ(s.Port, 9300);
    EXPECT_EQ(s.SimPort, 9200);
    EXPECT_EQ(s.DevPort, 9200);
    EXPECT_EQ(s.UseSim, 2);
    EXPECT_TRUE(s.StopToStopLimit);
    EXPECT_FALSE(s.UseMarlowindData);
    EXPECT_FALSE(s.AcceptOrders);          // not copied back from the pages
    EXPECT_EQ(s.LastSelectedAPI, "kept");

    c.RB_Login_Simulation->setChecked(true);
    ControlsToSettings(c, s);
    // Switching the radio button again changes only UseSim on the next copy.
    EXPECT_EQ(s.UseSim, 1);
}

TEST_F(SettingsPagesTest, ApiListOffersEveryFolderAndSelectsTheStoredOne)
{
    QTemporaryDir program;
    const std::string root = program.path().toStdString() + "/ZAD API";

    FillApiList(c, program.path().toStdString());
    // With no "ZAD API" folder the list is empty and nothing is selected.
    EXPECT_TRUE(ApiListItems(c).empty());
    TOrderServerSettings s;
    SettingsToControls(s, c);
    EXPECT_EQ(SelectedApi(c), "");

    // Live holds a file and a nested folder, Beta; both folders are listed, Live first.
    std::filesystem::create_directories(root + "/Live/Beta");
    std::ofstream(root + "/Live/CVZAD.DLL") << "x";
    FillApiList(c, program.path().toStdString());
    EXPECT_EQ(ApiListItems(c), (std::vector<std::string>{"Live", "Beta"}));
    EXPECT_EQ(ApiRelativePath(c, "beta"), "Live/Beta");
    EXPECT_EQ(ApiRelativePath(c, "Live"), "Live");
    // A name not in the list, such as "../x", gives an empty path.
    EXPECT_EQ(ApiRelativePath(c, "../x"), "");

    s.LastSelectedAPI = "beta"; // found without regard to case
    SettingsToControls(s, c);
    EXPECT_EQ(SelectedApi(c), "Beta");
    s.LastSelectedAPI = "Gone";
    SettingsToControls(s, c);
    // A stored name not in the list selects the first item, Live.
    EXPECT_EQ(SelectedApi(c), "Live");
}
