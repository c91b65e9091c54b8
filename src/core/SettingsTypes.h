#pragma once
// The program's settings as the controller holds them: three broker login profiles, the chosen
// profile, the broker API folder and the options. Loading and saving live with the settings file code.
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;

// Server hosts a fresh profile starts with. Placeholders until a site configures real hosts.
inline constexpr const char* DefaultServerHost = "production.broker.invalid";
inline constexpr const char* DefaultSimServerHost = "simulation.broker.invalid";
inline constexpr const char* DefaultDevServerHost = "developer.broker.invalid";
inline constexpr int DefaultServerPort = 9200;

struct TOrderServerSettings {
    // Real account profile.
    std::string Username;
    std::string Password;
    std::string Server = DefaultServerHost;
    int Port = DefaultServerPort;
    // Simulation profile.
    std::string SimUsername;
    std::string SimPassword;
    std::string SimServer = DefaultSimServerHost;
    int SimPort = DefaultServerPort;
    // Developer profile.
    std::string DevUsername;
    std::string DevPassword;
    std::string DevServer = DefaultDevServerHost;
    int DevPort = DefaultServerPort;

    // 0 real, 1 simulation, 2 developer.
    int UseSim = 0;
    std::string LastSelectedAPI;

    bool AcceptOrders = true;
    bool AutoConnect = true;
    bool StopToStopLimit = false;
    bool UseInternetReferenceTime = false;
    bool UseMarlowindData = true;

    // Whether the profile chosen by UseSim has a user name, a password and a server. A UseSim
    // outside 0..2 names no profile and counts as complete.
    bool SelectedProfileComplete() const
    {
        auto complete = [](const std::string& u, const std::string& p, const std::string& s) {
            return !u.empty() && !p.empty() && !s.empty();
        };
        switch (UseSim) {
        case 0: return complete(Username, Password, Server);
        case 1: return complete(SimUsername, SimPassword, SimServer);
        case 2: return complete(DevUsername, DevPassword, DevServer);
        default: return true;
        }
    }
};

// The controls of the Login and Settings pages that hold settings (built in SettingsPages.cpp).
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

    // The top panel's check boxes, built with the status display (found by their names).
    QCheckBox* CB_AcceptOrders = nullptr;
    QCheckBox* CB_AutoConnect = nullptr;

    QRadioButton* ProfileRadio(int profile) const;
    // The user, password, server and port edits of a profile (0 real, 1 simulation, 2 developer).
    QLineEdit* ProfileEdit(int profile, int field) const;
};
