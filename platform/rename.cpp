#include "platform/rename.h"

#include "platform/lease.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morlaken::platform {

namespace {

// The file system does not know the call or its flag (FUSE, NFS and older kernels answer
// EINVAL for a flag they do not take).
bool refused(int err) {
    return err == EINVAL || err == ENOSYS || err == ENOTTY || err == EOPNOTSUPP;
}

// No hard links here: FAT and exFAT answer EPERM, others ENOSYS or EOPNOTSUPP.
bool noHardLinks(int err) {
    return refused(err) || err == EPERM || err == EMLINK;
}

// 0 when `name` is free in `dirFd`, EEXIST when it is taken, else the errno of the look-up.
int nameFree(int dirFd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return errno == ENOENT ? 0 : errno;
}

int checkedPlainRename(int dirFd, const std::string& from, const std::string& to) {
    if (const int err = nameFree(dirFd, to))
        return err;
    return ::renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0 ? 0 : errno;
}

// True while `name` still holds the placeholder `own`, as it was made: the same file, empty.
bool stillPlaceholder(int dirFd, const std::string& name, const struct stat& own) {
    struct stat there {};
    return ::fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           there.st_dev == own.st_dev && there.st_ino == own.st_ino && there.st_size == 0;
}

// Neither works (FAT, exFAT, an SMB share through smbnetfs): the name is made ours first. An
// empty placeholder is created under it exclusively, so that nobody else can create a file
// there any more, and held under a write lease, which another program's open breaks. The file
// goes over the placeholder only while the lease is unbroken and the name still holds the
// placeholder; otherwise the name is left to whoever took it, and `from` stays where it is.
// What is replaced is only ever the placeholder, and, while the lease is held, one that
// nobody has opened.
int renameOverOwnPlaceholder(int fromDir, const std::string& from, int dirFd,
                             const std::string& to) {
    int fd =
        ::openat(dirFd, to.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    struct stat own {};
    if (::fstat(fd, &own) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    ignoreLeaseBreakSignal();
    const bool leased = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    bool untouched =
        (!leased || ::fcntl(fd, F_GETLEASE) == F_WRLCK) && stillPlaceholder(dirFd, to, own);
    int err = EEXIST;
    if (untouched)
        err = ::renameat(fromDir, from.c_str(), dirFd, to.c_str()) == 0 ? 0 : errno;
    if (err == EBUSY && untouched) {
        // An SMB share refuses to replace a file that is open anywhere (its share modes), and
        // the placeholder's own descriptor counts: it goes, and the rename is tried once more
        // while the name still holds the placeholder as it was made. From then on the server
        // protects the placeholder in the lease's place: one that somebody holds open is not
        // replaced, the rename fails again. What it cannot protect is a picture written into
        // the placeholder and closed again between that look and the rename (a look that may
        // see a size a second old, as smbnetfs shows them): that takes a program saving under
        // a name that was free a moment before, within those two round trips.
        ::close(fd);
        fd = -1;
        untouched = stillPlaceholder(dirFd, to, own);
        err = untouched ? (::renameat(fromDir, from.c_str(), dirFd, to.c_str()) == 0 ? 0 : errno)
                        : EEXIST;
    }
    if (err != 0 && untouched) {
        // The rename failed: the placeholder goes again, unless somebody has opened it since
        // (without the descriptor, only an empty placeholder goes, and the share refuses to
        // remove one that is open).
        if (fd >= 0 ? !leased || ::fcntl(fd, F_GETLEASE) == F_WRLCK
                    : stillPlaceholder(dirFd, to, own))
            ::unlinkat(dirFd, to.c_str(), 0);
    }
    if (fd >= 0)
        ::close(fd);
    return err;
}

} // namespace

int renameToOwnName(int dirFd, const std::string& from, const std::string& to,
                    RenameKnowledge* known, bool knownFree) {
    if (!known || !known->noReplaceRefused.load(std::memory_order_relaxed)) {
        if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (!refused(errno))
            return errno;
        if (known)
            known->noReplaceRefused.store(true, std::memory_order_relaxed);
    }
    if (knownFree)
        return ::renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0 ? 0 : errno;
    // Nobody else makes names of this program's own form, so the check and the rename do not
    // race with anything that matters.
    return checkedPlainRename(dirFd, from, to);
}

int renameNoReplace(int dirFd, const std::string& from, const std::string& to, bool* oldNameLeft) {
    return renameNoReplace(dirFd, from, dirFd, to, oldNameLeft);
}

int renameNoReplace(int fromDir, const std::string& from, int dirFd, const std::string& to,
                    bool* oldNameLeft) {
    const int err = renameOrLinkNoReplace(fromDir, from, dirFd, to, oldNameLeft);
    return err == kNoSafeRename ? renameOverOwnPlaceholder(fromDir, from, dirFd, to) : err;
}

int renameOrLinkNoReplace(int fromDir, const std::string& from, int dirFd, const std::string& to,
                          bool* oldNameLeft) {
    if (oldNameLeft)
        *oldNameLeft = false;
    if (::renameat2(fromDir, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (!refused(errno))
        return errno;
    // A hard link is made only where the name is free, and then the file has both names for
    // a moment: never a replacement.
    if (::linkat(fromDir, from.c_str(), dirFd, to.c_str(), 0) == 0) {
        if (oldNameLeft) {
            *oldNameLeft = true;
            return 0;
        }
        // A share may fail one call and take the next: the old name is asked to go again
        // before the new link is given up.
        int err = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (::unlinkat(fromDir, from.c_str(), 0) == 0)
                return 0;
            err = errno;
        }
        // Where inode numbers differ for two links of one file (sshfs), the link is kept: the
        // file then has two names, which recovery resolves, and nothing is lost.
        struct stat a {
        }, b{};
        if (::fstatat(fromDir, from.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 &&
            ::fstatat(dirFd, to.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino)
            ::unlinkat(dirFd, to.c_str(), 0); // still our link: take it back
        return err;
    }
    return noHardLinks(errno) ? kNoSafeRename : errno;
}

} // namespace morlaken::platform
