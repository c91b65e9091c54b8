#pragma once
// The Login page (three broker login profiles) and the Settings page (options and the broker API
// folder) of the controller window, and the copying between their controls and the settings.
#include <string>
#include <vector>

#include "core/SettingsFile.h"
#include "core/SettingsTypes.h"

class QWidget;

namespace settingspages {

// Build the pages' controls into the given page widgets (each with a vertical layout or none).
void BuildLoginPage(QWidget* page, TSettingsControls& c);
void BuildSettingsPage(QWidget* page, TSettingsControls& c);

// Fills the API list with the name of every folder at any depth below "ZAD API" in the program
// folder, each folder before its own sub-folders; empty when there is no such folder.
void FillApiList(TSettingsControls& c, const std::string& programFolder);
// The folder below "ZAD API" that the list offers under a name (compared without regard to case),
// as a path relative to "ZAD API" ("Live/Beta"); "" when the list offers no such name.
std::string ApiRelativePath(const TSettingsControls& c, const std::string& name);
// The items of the API list.
std::vector<std::string> ApiListItems(const TSettingsControls& c);
// The API list's current text ("" when nothing is selected).
std::string SelectedApi(const TSettingsControls& c);

void SettingsToControls(const TOrderServerSettings& s, TSettingsControls& c);
void ControlsToSettings(const TSettingsControls& c, TOrderServerSettings& s);
// Enables the labels and edits of the checked profile and disables the others.
void EnableProfileControls(TSettingsControls& c);

} // namespace settingspages
