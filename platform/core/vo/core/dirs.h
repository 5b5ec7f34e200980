// Folder lists (plug-in folders).
#pragma once

#include <string>
#include <vector>

namespace vo {

// The folder `path` (a system path) followed by its sub-folders, all in
// sorted order (byte order of the whole path), each as `path` + "/" + the
// names below it; with recursive false only the folders directly in it.
// Links to folders are not followed (no loops), nor are hidden folders
// (".name") listed.  Empty when `path` is no folder.
std::vector<std::string> getAllDirs(const std::string& path, bool recursive);

}  // namespace vo
