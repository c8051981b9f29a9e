// File operations on the system's own tree, confined beneath the system root
// (KELTO_ROOT, "/" when unset).
//
// Paths are given as the system names them ("/Library/Extensions/x.kext") and
// resolved beneath the root one component at a time without following a
// symbolic link anywhere, so a link planted in the tree (or listed in a
// receipt) can never lead an operation outside it. A path must be absolute
// and plain: no empty, "." or ".." component, no NUL, and never the root
// itself.
//
// Results are 0 or an errno value: EINVAL for a path that is not plain, ELOOP
// when a folder on the way is a symbolic link, ENOTDIR when it is not a
// folder, and whatever the file system answers otherwise.
//
// Thread contract: free functions without shared state; callable from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelto::tools {

// Removes the file, link or whole folder (its links removed, never followed).
// A path that does not exist is already removed: 0.
int removeBeneathRoot(std::string_view systemPath);

// Sets the access and modification times of an existing entry to now; a path
// that does not exist is left so (0).
int touchBeneathRoot(std::string_view systemPath);

// Reads a regular file whole into `text`.
int readFileBeneathRoot(std::string_view systemPath, std::string& text);

// The system paths of the entries named `name` anywhere below the folder
// `systemFolder` (which is not followed when it is a link, nor any folder
// below it), sorted. A missing folder gives none.
std::vector<std::string> findBeneathRoot(std::string_view systemFolder, std::string_view name);

}  // namespace kelto::tools
