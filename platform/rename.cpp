#include "platform/rename.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morlaken::platform {

namespace {

// The file system does not know the call or its flag (FUSE, NFS and older kernels answer
// EINVAL for a flag they do not take).
bool refused(int err) { return err == EINVAL || err == ENOSYS || err == ENOTTY || err == EOPNOTSUPP; }

// No hard links here: FAT and exFAT answer EPERM, others ENOSYS or EOPNOTSUPP.
bool noHardLinks(int err) { return refused(err) || err == EPERM || err == EMLINK; }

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

} // namespace

int renameToOwnName(int dirFd, const std::string& from, const std::string& to, RenameKnowledge* known) {
    if (!known || !known->noReplaceRefused) {
        if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (!refused(errno))
            return errno;
        if (known)
            known->noReplaceRefused = true;
    }
    // Nobody else makes names of this program's own form, so the check and the rename do not
    // race with anything that matters.
    return checkedPlainRename(dirFd, from, to);
}

int renameNoReplace(int dirFd, const std::string& from, const std::string& to) {
    if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (!refused(errno))
        return errno;
    // A hard link is made only where the name is free, and then the file has both names for
    // a moment: never a replacement.
    if (::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) == 0) {
        if (::unlinkat(dirFd, from.c_str(), 0) == 0)
            return 0;
        const int err = errno;
        struct stat a {}, b {};
        if (::fstatat(dirFd, from.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 &&
            ::fstatat(dirFd, to.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino)
            ::unlinkat(dirFd, to.c_str(), 0); // still our link: take it back
        return err;
    }
    if (!noHardLinks(errno))
        return errno;
    // Neither works (FAT, exFAT): a plain rename right after the check that the name is free.
    // A file that another program creates under `to` in the moment between the two calls
    // would be replaced; nothing better is left on such a file system.
    return checkedPlainRename(dirFd, from, to);
}

} // namespace morlaken::platform
