#pragma once

// What kind of file system a directory lies on, and what follows from it for the program:
// whether inotify sees every change there, how many calls to keep in flight at once, and how a
// delete run may move its dummies aside.

#include <string>

namespace morlaken::platform {

constexpr int kCallsInFlightOnShares = 12;

// The file system of one directory and every choice that depends on it, resolved once, from
// the mount table and the symbolic links of the path that lie on local disks (see mountOf()):
// a directory reached through a link to a share is on the share. The worker lanes are keyed
// by it (work/workers.h), and the watch, the listing and the runs decide by it. It asks no
// share anything, so the user-interface thread may ask it while a share does not answer. A
// missing directory lies where the nearest existing parent of its name lies. Where the mount
// table cannot be read (no /proc), every directory counts as on one local disk.
struct FileSystem {
    std::string mountPoint; // where it is mounted, as the mount table names it
    std::string type;       // as the mount table names it: "ext4", "fuse.sshfs", ...
    // A share, in this program's words: other machines or processes can change it behind
    // inotify's back, so it is polled, and each call there is a round trip: NFS, SMB/CIFS, 9p,
    // Ceph, AFS, Coda, Lustre, GFS2, OCFS2, virtiofs and any FUSE mount (sshfs, gvfs,
    // kio-fuse, ntfs-3g, exfat-fuse, fusefat, bindfs, ...), a share whose daemon died
    // included. Local disks (ext4, xfs, btrfs, tmpfs, overlay) are not.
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
