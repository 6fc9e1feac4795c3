#pragma once

// What the remover and the recovery of its interrupted removals both ask of a file, for their
// own use.

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>

namespace morlaken::removal {

inline bool sameFile(const struct stat& a, dev_t dev, ino_t ino) {
    return a.st_dev == dev && a.st_ino == ino;
}

inline bool isUnprotectedEmptyFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_size == 0 && (st.st_mode & 0222) != 0;
}

// How a file is opened to look at it and lease it: never following a link, and, with
// O_NONBLOCK, without waiting for another program's lease.
constexpr int kLookInside = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// A lock that another holder has; any other failure (a file system without locks) only means
// that the lock cannot mark anything here.
inline bool lockHeldElsewhere(int fd, int operation) {
    return ::flock(fd, operation | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// The attributes of `name` in `dirFd` (of `dirFd` itself for an empty name) as the file system
// has them now, not as the kernel keeps them: type, mode, inode, size and times. What another
// program wrote through a descriptor of its own may not be in the kernel's cached size yet (a
// FUSE mount keeps it for a while, for each name of a file apart), and an SMB share's size may
// be a second old; smbnetfs keeps no sizes of its own and asks the server for each.
bool statNow(int dirFd, const std::string& name, struct stat& st);

// Unlinks `name` if it still names the file identified by dev/ino and that file is still an
// unprotected empty regular file.
bool unlinkIfStillSame(int dirFd, const std::string& name, dev_t dev, ino_t ino);

// Copies the content of `from` into `to` from the start; how many bytes it copied, or -1 with
// errno set.
off_t copyContent(int from, int to);

// True when `a` (in `aDir`) and `b` (in `bDir`) are regular files of the same size and the
// same bytes. Bounded: a
// file too large to compare is not the same.
bool sameContent(int aDir, const std::string& a, int bDir, const std::string& b);

// Removes the private directory `name` of `parent` once it is empty. A FUSE file system keeps
// a file that was unlinked while open under a hidden name (".fuse_hidden...") until its last
// close: where only such names keep it, they go up into `parent`, where FUSE drops them at that
// close as it would have here. While none are shown and the removal is refused all the same (a
// driver that drops an unlinked file's data a moment after the close: ntfs-3g), it is tried
// again for up to two seconds, counted as waiting on purpose; with other names for half a
// second (exfat-fuse shows a removed name a moment longer). Anything else in it keeps it. True
// when it is gone.
bool removeDirectoryOnceEmptied(int parent, const std::string& name);

} // namespace morlaken::removal
