#pragma once
// Lists every file and every sub-folder below a folder.
#include <string>
#include <vector>

// Appends to Files every file below Folder and to Folders every sub-folder, depth first: a folder's
// own files come before those of its sub-folders, and a folder before its own sub-folders. The
// lists are appended to, never cleared. Hidden entries (names starting with ".") are skipped, and
// so are symbolic links to folders, so a link cycle cannot make the walk endless. Entries come
// in the order the file system returns them.
void ListFilesRecursive(const std::string& Folder, std::vector<std::string>& Files, std::vector<std::string>& Folders);
