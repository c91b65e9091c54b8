// The controller's settings operations: the settings file, the Login and Settings pages and the
// copying between them and the fields.
#include "core/CVOrderServerFormUnit.h"

#include <QCheckBox>
#include <QRadioButton>

#include <unistd.h>

#include "core/SettingsFile.h"
#include "core/SettingsPages.h"

// The name is derived from the running program's file each time it is asked for, so LoadSettings
// and SaveSettings always agree on the path.
std::string TCVOrderServerForm::SettingsFileName()
{
    return settingsfile::SettingsFileNameFor(settingsfile::ProgramFile());
}

void TCVOrderServerForm::BuildSettingsPages()
{
    settingspages::BuildLoginPage(TabSheet_Login, SettingsControls);
    settingspages::BuildSettingsPage(TabSheet_Settings, SettingsControls);
    // A click on a radio button also checks it programmatically in Qt; toggled covers both and
    // UpdatingControls keeps SettingsToControls' own changes quiet.
    auto onChecked = [this](void (TCVOrderServerForm::*handler)()) {
        // In an exclusive group a switch emits toggled twice, false for the button left and true
        // for the one chosen; only the true call reaches the handler, so one switch runs it once.
        return [this, handler](bool checked) {
            if (checked)
                (this->*handler)();
        };
    };
    connect(SettingsControls.RB_Login_Real, &QRadioButton::toggled, this,
            onChecked(&TCVOrderServerForm::RB_Login_RealClick));
    connect(SettingsControls.RB_Login_Simulation, &QRadioButton::toggled, this,
            onChecked(&TCVOrderServerForm::RB_Login_SimulationClick));
    connect(SettingsControls.RB_Login_Developer, &QRadioButton::toggled, this,
            onChecked(&TCVOrderServerForm::RB_Login_DeveloperClick));
}

void TCVOrderServerForm::FillApiList()
{
    settingspages::FillApiList(SettingsControls, settingsfile::ProgramFolder());
}

void TCVOrderServerForm::LoadSettings()
{
    const settingsfile::TDefaultHosts hosts{DefaultSimServerHost, DefaultDevServerHost};
    settingsfile::TSettingsLoadReport report;
    // Each note from reading goes to the log; Unreadable is remembered so that the next
    // SaveSettings first keeps the old file aside instead of writing over it.
    settingsfile::LoadSettingsFile(SettingsFileName(), Settings, settingspages::ApiListItems(SettingsControls),
                                   hosts, settingsfile::PasswordKeyString(), &report);
    for (const std::string& note : report.Notes)
        AddLogLine(note);
    SettingsFileUnreadable = report.Unreadable;
}

void TCVOrderServerForm::SaveSettings()
{
    const std::string path = SettingsFileName();
    std::string error;
    const auto lines = settingsfile::SettingsLines(Settings, settingspages::SelectedApi(SettingsControls),
                                                   settingsfile::PasswordKeyString());
    if (SettingsFileUnreadable) {
        // What the user had stays, beside the new file; without that, nothing is overwritten.
        std::string keptAs;
        // When keeping the old file fails but no file exists at the path any more, the save goes
        // on, since there is nothing left to lose.
        if (!settingsfile::KeepUnreadableFile(path, keptAs, error) && ::access(path.c_str(), F_OK) == 0) {
            AddLogLine("The settings were not saved: the unreadable settings file " + path +
                       " could not be kept aside (" + error + ")");
            return;
        }
        if (!keptAs.empty())
            AddLogLine("The unreadable settings file was kept as " + keptAs);
        // Cleared only once the old file is kept or gone, so a refused save tries to keep it again
        // next time.
        SettingsFileUnreadable = false;
    }
    if (!settingsfile::WriteSettingsFile(path, lines, error))
        AddLogLine("The settings could not be saved to " + path + ": " + error);
}

void TCVOrderServerForm::SettingsToControls()
{
    if (UpdatingControls)
        return;
    // The flag stops a nested call and tells the radio button handlers to ignore the toggles that
    // filling the controls causes.
    UpdatingControls = true;
    // The top panel's check boxes are built with the status display; find them by name.
    if (!SettingsControls.CB_AcceptOrders)
        SettingsControls.CB_AcceptOrders = findChild<QCheckBox*>("CB_AcceptOrders");
    if (!SettingsControls.CB_AutoConnect)
        SettingsControls.CB_AutoConnect = findChild<QCheckBox*>("CB_AutoConnect");
    // The lookups above leave the pointers null when no child has that name; the top panel
    // normally fills them itself in BuildStatusPanel.
    settingspages::SettingsToControls(Settings, SettingsControls);
    UpdatingControls = false;
}

void TCVOrderServerForm::ControlsToSettings()
{
    // The reverse of SettingsToControls: the pages' controls are read back into Settings.
    settingspages::ControlsToSettings(SettingsControls, Settings);
}

void TCVOrderServerForm::EnableProfileControls()
{
    settingspages::EnableProfileControls(SettingsControls);
}

void TCVOrderServerForm::RB_Login_RealClick()
{
    // Only a user's choice recomputes which profile fields are enabled; while SettingsToControls
    // fills the pages the flag is set and nothing happens.
    if (!UpdatingControls)
        EnableProfileControls();
}

void TCVOrderServerForm::RB_Login_SimulationClick()
{
    if (!UpdatingControls)
        EnableProfileControls();
}

void TCVOrderServerForm::RB_Login_DeveloperClick()
{
    if (!UpdatingControls)
        EnableProfileControls();
}
