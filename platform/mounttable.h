#pragma once

// The mount table of this process, read from /proc/self/mountinfo, and the mount that a path
// lies on. Nothing here asks a share or any FUSE mount anything (links are read on local disks
// only), so a share that does not answer holds nobody: the user-interface thread may ask.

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

// The mount that `path` lies on, found from the path as the kernel walks it: made absolute by
// the working directory, "." and ".." taken out, and every symbolic link followed whose
// reading asks only local disks (ext4, xfs, btrfs, tmpfs, overlay, ...: a walk that crosses no
// mount of another type). A link is read with readlink alone, and never below a share, a FUSE
// mount or an automount point: from there on the rest of the path is taken by name, so the
// answer is that mount, and nothing here waits for a file system that does not answer. The
// one that a link inside a share leads to is the share's then; reaching it asks the share
// anyway. The entry made last on its mount point; one for "/" with no type when the table
// cannot be read.
MountEntry mountOf(const std::string& path);

} // namespace morlaken::platform
