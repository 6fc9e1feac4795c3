#include "removal/giveback.h"

#include "platform/descriptor.h"
#include "platform/lease.h"
#include "platform/rename.h"
#include "removal/checks.h"
#include "work/workers.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morlaken::removal {

using namespace morlaken::platform;

namespace {

std::atomic<GapHook> gapHook{nullptr};

bool leaseOn(int fd) {
    ignoreLeaseBreakSignal();
    return ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
}

bool stillLeased(int fd) {
    return ::fcntl(fd, F_GETLEASE) == F_WRLCK;
}

} // namespace

void setGapHook(GapHook hook) {
    gapHook.store(hook);
}

void atGap(Gap gap, const std::string& name) {
    if (const GapHook hook = gapHook.load(std::memory_order_relaxed))
        hook(gap, name);
}

int giveNameBack(int fromDir, const std::string& from, int dirFd, const std::string& to,
                 bool* oldNameLeft) {
    atGap(Gap::beforeGiveBack, to);
    const int err = renameOrLinkNoReplace(fromDir, from, dirFd, to, oldNameLeft);
    return err == kNoSafeRename ? copyUnderName(fromDir, from, dirFd, to) : err;
}

int copyUnderName(int fromDir, const std::string& from, int dirFd, const std::string& to) {
    Fd opened(::openat(fromDir, from.c_str(), kLookInside));
    const int source = opened.get();
    if (source < 0)
        return errno == EWOULDBLOCK ? EBUSY : errno;
    // Nobody else has the file open: nobody can write into it after the copy.
    if (!leaseOn(source))
        return errno == EAGAIN ? EBUSY : errno;
    struct stat st {};
    struct stat named {};
    if (!statNow(source, "", st) || !S_ISREG(st.st_mode) ||
        ::fstatat(fromDir, from.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(named, st.st_dev, st.st_ino)) {
        ::fcntl(source, F_SETLEASE, F_UNLCK);
        return ENOENT; // the private name leads elsewhere by now
    }
    atGap(Gap::beforeCopyMade, to);
    const Fd copy(
        ::openat(dirFd, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy.get() < 0) {
        const int err = errno;
        ::fcntl(source, F_SETLEASE, F_UNLCK);
        return err;
    }
    // An open of the new name between the create and the lease has it empty, as a new dummy:
    // nothing is written into it then, and the file keeps its private name.
    if (!leaseOn(copy.get())) {
        ::fcntl(source, F_SETLEASE, F_UNLCK);
        return EEXIST;
    }
    errno = 0;
    const off_t copied = copyContent(source, copy.get());
    int err = copied == st.st_size && ::fsync(copy.get()) == 0 ? 0 : (errno != 0 ? errno : EIO);
    if (err == 0) {
        // As the file was, where the file system keeps modes and times (FAT keeps few of them).
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        (void)::fchmod(copy.get(), st.st_mode & 07777);
        (void)::futimens(copy.get(), times);
        // Opened meanwhile, the file may be written into after the copy: it waits until it is
        // let go, and the copy goes again.
        if (!stillLeased(source))
            err = EBUSY;
    }
    if (err != 0) {
        // Only while nobody's open of the new name waits for it: that program gets the name.
        if (stillLeased(copy.get()))
            ::unlinkat(dirFd, to.c_str(), 0);
        ::fcntl(source, F_SETLEASE, F_UNLCK);
        return err;
    }
    // An SMB share refuses to remove a file that is open, our own descriptor included, and
    // hears of our close a moment after it (smbnetfs).
    if (::unlinkat(fromDir, from.c_str(), 0) != 0 && errno == EBUSY) {
        opened.close();
        for (int attempt = 0;
             attempt < 50 && ::unlinkat(fromDir, from.c_str(), 0) != 0 && errno == EBUSY; ++attempt)
            work::waitOnPurpose(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    }
    return 0;
}

} // namespace morlaken::removal
