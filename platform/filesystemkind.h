#pragma once

// What kind of file system a directory lies on, and what follows from it for the program:
// whether inotify sees every change there, and how many calls to keep in flight at once.

#include <string>

namespace morlaken::platform {

// True when `dir` (or, while it is missing, its nearest existing parent) lies on a file
// system that other machines or processes can change behind inotify's back: NFS, SMB/CIFS,
// 9p, Ceph, AFS, Coda, Lustre, GFS2, OCFS2 and any FUSE mount (sshfs, gvfs, kio-fuse, ntfs-3g,
// exfat-fuse, fusefat, bindfs, ...), or that fails to say what it is (a share whose daemon
// died). Local disks (ext4, xfs, btrfs, tmpfs, overlay) are not.
bool needsPolling(const std::string& dir);

// How many calls a run or a listing keeps in flight at once in `dir`: one on a local disk,
// where a call takes microseconds; several where needsPolling() holds, where each call is a
// round trip, enough to hide the round trips of a LAN or a VPN and few enough not to flood it.
// One on fusefat, which loses files under concurrent renames (told by the mount table).
int callsInFlight(const std::string& dir);
// The same for a `dir` where needsPolling() holds, told by the mount table alone.
int callsInFlightWherePolled(const std::string& dir);

// Whether a file that a program holds open keeps what that program writes into it when it is
// moved to another directory of `dir`'s file system meanwhile. fusefat drops it (a rename
// within one directory keeps it), so a remover there moves nothing out of the base directory.
// Decided by the file system's type in the mount table, which asks the file system nothing.
bool keepsWritesAcrossDirectories(const std::string& dir);

// Whether `dir` lies on an SMB share through smbnetfs, which refuses to move a file that is
// open anywhere, this program's own descriptor included (the server's share modes): a remover
// there opens no file to move it (see EmptyFileRemover::RunKnowledge::openMoves). By the mount
// table's type, as above.
bool refusesMovesOfOpenFiles(const std::string& dir);
constexpr int kCallsInFlightOnShares = 12;

} // namespace morlaken::platform
