#pragma once
// The settings file: "Name=Value" lines ended by CR LF, next to the program, holding the three
// login profiles, the profile choice, the broker API folder and the options. Passwords are kept
// enciphered (TkvCipher, then Base64). These functions hold the file's rules; the controller's
// LoadSettings/SaveSettings apply them to its fields and controls.
#include <string>
#include <vector>

#include "core/SettingsTypes.h"


namespace settingsfile {

constexpr int DefaultPort = DefaultServerPort;
// The key string that stored passwords are enciphered with when none is configured. Files
// written with it stay readable by every installation that has not configured another key.
inline constexpr const char* DefaultPasswordKey = "QWRTNVBP2915YUDOJ";
// Environment variable and key file (in the user's configuration folder) that override it.
inline constexpr const char* PasswordKeyVariable = "CVORDERSERVERZAD_PASSWORD_KEY";
inline constexpr const char* PasswordKeyFileName = "CVOrderServerZAD/password.key";

// The key string in use: the environment variable when set and not empty, else the first line
// of the key file when it exists and is not empty, else the default.
std::string PasswordKeyString();
// Where the key file is looked for ($XDG_CONFIG_HOME or ~/.config).
std::string PasswordKeyFilePath();

// The program file whose folder holds the settings file and "ZAD API": the running program's
// own file unless SetProgramFile chose another (tests run a controller in a folder of their own).
std::string ProgramFile();
// The program file's folder, with a "/" at its end.
std::string ProgramFolder();
void SetProgramFile(const std::string& path); // "" returns to the running program's file

// The settings file of a program file: its folder, then its name in upper case cut before the
// first ".", then ".INI" (CVOrderServerZAD -> CVORDERSERVERZAD.INI).
std::string SettingsFileNameFor(const std::string& programFile);

// A stored password: Base64 of the enciphered UTF-8 bytes; an empty password stores as "".
std::string StorePassword(const std::string& password, const std::string& key);
// The reverse; a value Base64 rejects reads as an empty password (and sets *rejected).
std::string ReadStoredPassword(const std::string& value, const std::string& key, bool* rejected = nullptr);

// Text broken into lines at CR LF, CR or LF.
std::vector<std::string> SplitLines(const std::string& text);
// The value of the first line "Name=..." whose name equals the key regardless of case; "" if none.
std::string ValueOf(const std::vector<std::string>& lines, const std::string& key);
// Decimal integer with an optional sign and nothing else (no blanks); fallback otherwise.
int IntOrDefault(const std::string& text, int fallback);
// Removes leading and trailing blanks and control characters.
std::string TrimBlanks(const std::string& text);

struct TDefaultHosts {
    std::string SimServer, DevServer;
};

// Applies the lines to the values with the reading rules of every key; apiList is the list of
// broker API folders, whose first item stands in for a missing LastSelectedAPI.
// A stored password that cannot be read adds a line for the log to notes (never the value), and so
// does a number or switch whose value is not in a form the file is written in (naming the value
// and what it reads as).
void ReadSettingsLines(const std::vector<std::string>& lines, TOrderServerSettings& values,
                       const std::vector<std::string>& apiList, const TDefaultHosts& hosts,
                       const std::string& key, std::vector<std::string>* notes = nullptr);
// The lines to write, in key order, leaving out empty values; LastSelectedAPI is written from
// selectedApi (the API list's current text), not from the values.
std::vector<std::string> SettingsLines(const TOrderServerSettings& values, const std::string& selectedApi,
                                       const std::string& key);

// What a load found wrong. A file that exists but cannot be read, or that holds no setting at
// all (empty, damaged, UTF-16 or other text with NUL bytes), is unreadable: the values keep
// their initial state, and the file must be kept aside before it is replaced.
struct TSettingsLoadReport {
    bool Unreadable = false;
    std::vector<std::string> Notes; // lines for the log
};

// Reads the file into the values. A missing or unreadable file changes nothing and returns false.
bool LoadSettingsFile(const std::string& path, TOrderServerSettings& values,
                      const std::vector<std::string>& apiList, const TDefaultHosts& hosts,
                      const std::string& key, TSettingsLoadReport* report = nullptr);
// Renames an unreadable settings file to "<path>.unreadable" (".unreadable.2", ".3", ... when
// that name is taken), so writing new settings loses nothing. False with a reason on failure.
bool KeepUnreadableFile(const std::string& path, std::string& keptAs, std::string& error);
// Writes the lines (each ended by CR LF) to a temporary file beside the settings file and renames
// it over the old one, with permissions 0600. On failure returns false with a reason in error and
// leaves the old file as it was.
bool WriteSettingsFile(const std::string& path, const std::vector<std::string>& lines, std::string& error);

} // namespace settingsfile
