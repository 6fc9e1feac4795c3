#include "platform/remover.h"

#include "platform/descriptor.h"
#include "platform/emptyfile.h"
#include "platform/fs.h"
#include "platform/lease.h"
#include "platform/rename.h"
#include "platform/workers.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <utility>

namespace morlaken::platform {

namespace {

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

// The files that removals of this process are under way on (see underWayHere()); a file
// given back by a hard link can be under way twice for a moment. Never destroyed: a thread may
// still complete a removal while the process exits.
struct UnderWay {
    std::mutex mutex;
    std::multiset<std::pair<dev_t, ino_t>> files;
};

UnderWay& underWay() {
    static UnderWay* const all = new UnderWay;
    return *all;
}

void markUnderWay(dev_t device, ino_t inode) {
    UnderWay& u = underWay();
    const std::lock_guard lock(u.mutex);
    u.files.emplace(device, inode);
}

void markDone(dev_t device, ino_t inode) {
    UnderWay& u = underWay();
    const std::lock_guard lock(u.mutex);
    if (const auto it = u.files.find({device, inode}); it != u.files.end())
        u.files.erase(it);
}

constexpr std::string_view kPrivateSuffix = ".deleting";

// A file moved aside without the remover's descriptor (an SMB share, see remove()) has no
// lease to tell that somebody wrote into it. Only its size does, and smbnetfs shows sizes up to
// a second old, the kernel's attribute cache another second: the size that decides whether it
// is unlinked is read only this long after the move, when it is the server's own. Such files
// hold no descriptor, so any number of them may wait.
constexpr std::chrono::milliseconds kSizesSettle{2500};

// How long a private name stays beside the name it gave back by a hard link: long enough for
// an open that waited for the remover's lease to reach a file system that opens by path.
constexpr std::chrono::milliseconds kOldNameLingers{1000};

} // namespace

std::string EmptyFileRemover::privateName(const std::string& name, const std::string& owner) {
    return "." + name + "." + owner + std::string(kPrivateSuffix);
}

std::optional<std::string> EmptyFileRemover::originalName(std::string_view privateName) {
    if (privateName.size() <= 1 + kPrivateSuffix.size() || privateName.front() != '.' ||
        privateName.substr(privateName.size() - kPrivateSuffix.size()) != kPrivateSuffix)
        return std::nullopt;
    std::string_view rest = privateName.substr(1, privateName.size() - 1 - kPrivateSuffix.size());
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size())
        return std::nullopt;
    const std::string_view owner = rest.substr(dot + 1);
    if (owner.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return std::string(rest.substr(0, dot));
}

bool EmptyFileRemover::underWayHere(dev_t device, ino_t inode) {
    UnderWay& u = underWay();
    const std::lock_guard lock(u.mutex);
    return u.files.count({device, inode}) != 0;
}

int EmptyFileRemover::openForRemoval(const std::string& name) {
    // O_NONBLOCK: if another program holds a lease on the file, do not wait for it.
    int fd = ::openat(dirFd_, name.c_str(), kLookInside);
    if (fd < 0 && outOfDescriptors(errno) && next_ < pending_.size()) {
        // The descriptors this run holds are its own pending removals: complete them.
        while (next_ < pending_.size() && pending_[next_].fd >= 0)
            complete(pending_[next_++]);
        fd = ::openat(dirFd_, name.c_str(), kLookInside);
    }
    return fd;
}

bool EmptyFileRemover::remove(const std::string& name) {
    const int fd = openForRemoval(name);
    if (fd < 0) {
        if (errno != EACCES && errno != EPERM)
            return false; // missing, a symbolic link, in use under a lease, ...
        // Not readable for us, so no lease: remove it only if it still is the file looked up.
        const PathInfo seen = lookUpAt(dirFd_, name);
        if (!seen.exists || !seen.isRegular || seen.readOnly || seen.size != 0)
            return false;
        const bool ok = unlinkIfStillSame(dirFd_, name, seen.device, seen.inode);
        removed_ += ok ? 1 : 0;
        return ok;
    }
    Fd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !isUnprotectedEmptyFile(st))
        return false;

    ignoreLeaseBreakSignal();
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        if (errno == EAGAIN || errno == EBUSY)
            return false; // open elsewhere
        // No leases here (NFS, a file of another owner): the size and identity are checked
        // once more right before the unlink, and that is all that can be done.
        const bool ok = unlinkIfStillSame(dirFd_, name, st.st_dev, st.st_ino);
        removed_ += ok ? 1 : 0;
        return ok;
    }
    // Marks the file as this remover's while it stands under its private name: recovery in
    // another copy of the program leaves it alone.
    if (lockHeldElsewhere(fd, LOCK_SH))
        return false;

    if (owner_.empty())
        owner_ = std::to_string(::getpid());
    std::string aside = privateName(name, owner_);
    markUnderWay(st.st_dev, st.st_ino);
    int err = renameToOwnName(dirFd_, name, aside, &renames_);
    if (err == EBUSY) {
        // An SMB share refuses to move or unlink a file that is open anywhere (its share
        // modes), and this remover's own descriptor counts. So it lets go and tries once more;
        // refused again, the file is open elsewhere, on this machine or another, and stays.
        // Moved, the file stands aside without a lease and without the lock that marks it
        // (another copy's recovery may then remove it, as empty and unused, or give it back),
        // and it is the server that protects it: while anybody holds it open, its unlink is
        // refused just as the move was, and so is the give-back, so it waits under its private
        // name for the next run's recovery. An open that came and went in between is not
        // seen, as where no lease is granted: complete() checks the file's identity and
        // emptiness once more right before the unlink. The size seen here may be a second old
        // (smbnetfs); the move makes the mount ask again, so a dummy that another machine has
        // just filled gets its name back there.
        guard.close();
        err = renameToOwnName(dirFd_, name, aside, &renames_);
    }
    if (err != 0) {
        markDone(st.st_dev, st.st_ino);
        return false;
    }

    pending_.push_back({guard.get(), st.st_dev, st.st_ino, name, std::move(aside), std::chrono::steady_clock::now()});
    guard.release();
    completeDue();
    return true;
}

void EmptyFileRemover::complete(const Pending& p) {
    // What was moved must be the file that was checked: another program may have saved a
    // picture over the dummy's name between the check and the move. And while the lease is
    // unbroken, nobody else has opened that file since. A file moved without its descriptor
    // (an SMB share, see remove()) has the server's share modes instead: the unlink fails
    // while it is open anywhere.
    struct stat now {};
    const bool same = ::fstatat(dirFd_, p.aside.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                      sameFile(now, p.device, p.inode) && isUnprotectedEmptyFile(now);
    const bool unused = same && (p.fd < 0 || ::fcntl(p.fd, F_GETLEASE) == F_WRLCK);
    // The descriptor goes before the unlink and before any give-back. An open that comes
    // after the lease was read gets the file either way (while the descriptor is held, it
    // waits for the lease to go and then opens what was unlinked meanwhile), so this protects
    // no less. And a FUSE file system keeps a file unlinked while open as a hidden file of its
    // own: on a share that costs two more round trips, and a give-back by hard link would
    // leave the hidden name behind.
    if (p.fd >= 0)
        ::close(p.fd);
    const bool unlinked = unused && ::unlinkat(dirFd_, p.aside.c_str(), 0) == 0;
    signOfLife();
    if (unlinked) {
        ++removed_;
        markDone(p.device, p.inode);
        return;
    }
    // Somebody opened it, or something else was moved: give the entry its name back. Should
    // the name have been taken meanwhile, the entry stays under its private name, where
    // recovery finds it again.
    bool oldNameLeft = false;
    if (renameNoReplace(dirFd_, p.aside, p.name, &oldNameLeft) == 0 && oldNameLeft) {
        // Under way until the private name is gone (see dropOldNames()).
        lingering_.push_back({p.aside, p.name, p.device, p.inode});
        lastLink_ = std::chrono::steady_clock::now();
        return;
    }
    markDone(p.device, p.inode);
}

void EmptyFileRemover::dropOldNames() {
    if (lingering_.empty())
        return;
    waitOnPurpose(lastLink_ + kOldNameLingers);
    for (const Lingering& l : lingering_) {
        // Only a second name of the very file goes. Where the name holds something else by now
        // (a picture saved over it), the private file stays for recovery.
        struct stat a {}, b {};
        bool droppable = ::fstatat(dirFd_, l.aside.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 &&
                         ::fstatat(dirFd_, l.name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
                         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        if (!droppable) {
            // Where two links of one file show different inode numbers (sshfs): the private
            // name goes when nobody has it open and it holds the very bytes under the name.
            const Fd fd(::openat(dirFd_, l.aside.c_str(), kLookInside));
            const bool unused = fd.get() >= 0 && ::fcntl(fd.get(), F_SETLEASE, F_WRLCK) == 0;
            if (unused)
                ::fcntl(fd.get(), F_SETLEASE, F_UNLCK); // the comparison opens it once more
            droppable = unused && sameContent(dirFd_, l.aside, l.name);
        }
        for (int attempt = 0; droppable && attempt < 3; ++attempt)
            if (::unlinkat(dirFd_, l.aside.c_str(), 0) == 0)
                break;
        markDone(l.device, l.inode);
    }
    lingering_.clear();
}

void EmptyFileRemover::completeDue() {
    while (next_ < pending_.size()) {
        const Pending& oldest = pending_[next_];
        const bool due = oldest.fd >= 0 ? pending_.size() - next_ > depth_
                                        : std::chrono::steady_clock::now() >= oldest.movedAt + kSizesSettle;
        if (!due)
            return;
        complete(pending_[next_++]);
    }
}

std::size_t EmptyFileRemover::finish() {
    while (next_ < pending_.size()) {
        // A file moved without its descriptor is checked only once the share's sizes have
        // caught up with it.
        if (pending_[next_].fd < 0)
            waitOnPurpose(pending_[next_].movedAt + kSizesSettle);
        complete(pending_[next_++]);
    }
    dropOldNames();
    pending_.clear();
    next_ = 0;
    return removed_;
}

} // namespace morlaken::platform
