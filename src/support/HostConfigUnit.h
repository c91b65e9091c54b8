#pragma once
// The host platform's configuration folder, found from where the program is installed: for a
// program below a folder named REZOZAZE it is the folder CONFIG beside that folder.
#include <string>

// Empty when the program is not installed below such a folder.
extern std::string HostConfigDir;

// The configuration folder for a program folder. "REZOZAZE" is found without regard to case and
// the path keeps its own case; an existing sibling whose name is "config" in any case is used
// by its real name, otherwise the name is "CONFIG".
std::string FindHostConfigDir(const std::string& programFolder);

// Sets HostConfigDir from the running program's folder.
void InitHostConfigDir();
