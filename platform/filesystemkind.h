#pragma once

// What kind of file system a directory lies on, and what follows from it for the program:
// whether inotify sees every change there, how many calls to keep in flight at once, and how a
// delete run may move its dummies aside.

#include <string>

namespace morlaken::platform {

constexpr int kCallsInFlightOnShares = 12;

// The file system of one directory and every choice that depends on it, resolved once from
// the mount table and the links of the path that lie on local disks (mountOf()): a directory
// reached through a link to a share is on the share, a missing one where its nearest existing
// parent is. It asks no share anything, so any thread may ask, the window's too. Without a
// mount table (no /proc) every directory is on one local disk.
struct FileSystem {
    std::string mountPoint; // where it is mounted, as the mount table names it
    std::string type;       // as the mount table names it: "ext4", "fuse.sshfs", ...
    // A share, in this program's words: other machines or processes can change it behind
    // inotify's back, so it is polled, and each call there is a round trip. The network file
    // systems and every FUSE mount (sshfs, ntfs-3g, fusefat, ...: filesystemkind.cpp), one whose
    // daemon died included; not the local disks (ext4, xfs, btrfs, tmpfs, overlay).
    bool isShare = false;
    // How many calls a run or a listing keeps in flight at once: one on a local disk, where a
    // call takes microseconds; several on a share, enough to hide the round trips of a LAN or
    // a VPN and few enough not to flood it. One on fusefat, which loses files under concurrent
    // renames, and on smbnetfs, which answers one request after the other.
    int callsInFlight = 1;
    // A file that a program holds open keeps what that program writes into it when it is
    // moved to another directory of the file system meanwhile. fusefat drops it (a rename
    // within one directory keeps it), so a remover there moves nothing out of the base
    // directory.
    bool keepsWritesAcrossDirectories = true;
    // An SMB share through smbnetfs refuses to move a file that is open anywhere, this
    // program's own descriptor included (the server's share modes): a remover there opens no
    // file to move it (see EmptyFileRemover::RunKnowledge::openMoves).
    bool refusesMovesOfOpenFiles = false;
};

// The file system that `dir` lies on.
FileSystem fileSystemOf(const std::string& dir);

// fileSystemOf(dir).isShare.
bool isOnShare(const std::string& dir);
// fileSystemOf(dir).callsInFlight.
int callsInFlight(const std::string& dir);

} // namespace morlaken::platform
