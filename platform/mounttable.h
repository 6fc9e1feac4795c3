#pragma once

// The mount table of this process, read by name from /proc/self/mountinfo: nothing here asks a
// mounted file system anything, so a share that does not answer holds nobody.

#include <optional>
#include <string>
#include <vector>

namespace morlaken::platform {

// Every mount point, as the table names it ("\ooo" for a blank, a tab, a line break or a
// backslash, read back to the byte); nothing when the table cannot be read.
std::optional<std::vector<std::string>> mountPoints();

// The mount point that `path` lies on by name: the longest mount point that is a leading part
// of the path, made absolute and with "." and ".." taken out by name. A link inside the path
// is not followed. "/" when the table cannot be read.
std::string mountPointByName(const std::string& path);

} // namespace morlaken::platform
