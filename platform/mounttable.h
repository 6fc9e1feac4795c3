#pragma once

// The mount table of this process, read by name from /proc/self/mountinfo: nothing here asks a
// mounted file system anything, so a share that does not answer holds nobody.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace morlaken::platform {

// One line of the table: "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw".
struct MountEntry {
    std::uint64_t id = 0; // the mount's id (statx's STATX_MNT_ID)
    dev_t device = 0;     // its file system's device
    std::string point;    // where it is mounted, read back to the byte ("\ooo" in the table)
    std::string type;     // the file system's type, "ext4", "fuse.sshfs", ...
};

// Every mount; nothing when the table cannot be read.
std::optional<std::vector<MountEntry>> mountTable();

// Every mount point; nothing when the table cannot be read.
std::optional<std::vector<std::string>> mountPoints();

// The mount point that `path` lies on by name: the longest mount point that is a leading part
// of the path, made absolute and with "." and ".." taken out by name. A link inside the path
// is not followed. "/" when the table cannot be read.
std::string mountPointByName(const std::string& path);

// The type of the file system that `path` lies on by name (see mountPointByName()): that of
// the mount made last on its mount point. Empty when the table cannot be read.
std::string mountTypeByName(const std::string& path);

} // namespace morlaken::platform
