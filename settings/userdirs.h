#pragma once

// Where the user's own files live, as the XDG base directory and user-dirs rules give it.

#include <string>

namespace morlaken {

// $HOME, or the home directory of the user's account when it is unset or empty. No trailing '/'.
std::string homeDirectory();

// $XDG_CONFIG_HOME, or ~/.config when it is unset, empty or not absolute. No trailing '/'.
std::string configHome();

// The pictures directory that user-dirs.dirs in configHome() names (XDG_PICTURES_DIR), when
// that is an existing directory; otherwise the home directory. No trailing '/'.
std::string picturesDirectory();

// Whether the user may create and replace files in `dir` (a read-only mount counts as no).
bool isWritableDirectory(const std::string& dir);

// Creates `dir` and its missing parents (0700 for new ones). Returns 0 or the errno.
int makeDirectories(const std::string& dir);

} // namespace morlaken
