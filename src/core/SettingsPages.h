#pragma once
// The Login page (three broker login profiles) and the Settings page (options and the broker API
// folder) of the controller window, and the copying between their controls and the settings.
#include <string>

#include "core/SettingsFile.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QWidget;

struct TSettingsControls {
    // Login page. Profiles in the order real, simulation, developer.
    QRadioButton* RB_Login_Real = nullptr;
    QRadioButton* RB_Login_Simulation = nullptr;
    QRadioButton* RB_Login_Developer = nullptr;
    QLineEdit* Edit_Account = nullptr;
    QLineEdit* Edit_Host = nullptr; // the real profile's password
    QLineEdit* Edit_Server = nullptr;
    QLineEdit* Edit_Port = nullptr;
    QLineEdit* Edit_Sim_Username = nullptr;
    QLineEdit* Edit_Sim_Password = nullptr;
    QLineEdit* Edit_Sim_Server = nullptr;
    QLineEdit* Edit_Sim_Port = nullptr;
    QLineEdit* Edit_Dev_Username = nullptr;
    QLineEdit* Edit_Dev_Password = nullptr;
    QLineEdit* Edit_Dev_Server = nullptr;
    QLineEdit* Edit_Dev_Port = nullptr;
    // The "Username", "Password", "Server" and "Port" labels of each profile.
    QLabel* ProfileLabels[3][4] = {};
    QLabel* Label_Warning = nullptr;

    // Settings page.
    QCheckBox* CB_UseInternetReferenceTime = nullptr;
    QCheckBox* CB_StopToStopLimit = nullptr;
    QCheckBox* CB_UseMarlowindData = nullptr; // never shown; carries UseMarlowindData
    QLabel* Label_API = nullptr;
    QComboBox* CB_API_List = nullptr;

    // Top panel check boxes (built with the status display); null until then.
    QCheckBox* CB_AcceptOrders = nullptr;
    QCheckBox* CB_AutoConnect = nullptr;

    QRadioButton* ProfileRadio(int profile) const;
    // The user, password, server and port edits of a profile (0 real, 1 simulation, 2 developer).
    QLineEdit* ProfileEdit(int profile, int field) const;
};

namespace settingspages {

// Build the pages' controls into the given page widgets (each with a vertical layout or none).
void BuildLoginPage(QWidget* page, TSettingsControls& c);
void BuildSettingsPage(QWidget* page, TSettingsControls& c);

// Fills the API list with the name of every folder at any depth below "ZAD API" in the program
// folder, each folder before its own sub-folders; empty when there is no such folder.
void FillApiList(TSettingsControls& c, const std::string& programFolder);
// The items of the API list.
std::vector<std::string> ApiListItems(const TSettingsControls& c);
// The API list's current text ("" when nothing is selected).
std::string SelectedApi(const TSettingsControls& c);

void SettingsToControls(const TSettingsValues& s, TSettingsControls& c);
void ControlsToSettings(const TSettingsControls& c, TSettingsValues& s);
// Enables the labels and edits of the checked profile and disables the others.
void EnableProfileControls(TSettingsControls& c);

} // namespace settingspages
