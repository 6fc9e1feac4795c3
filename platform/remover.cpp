#include "platform/remover.h"

#include "platform/descriptor.h"
#include "platform/fs.h"
#include "platform/lease.h"
#include "platform/rename.h"
#include "platform/workers.h"

#include <cerrno>
#include <cstring>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

namespace morlaken::platform {

namespace {

bool sameFile(const struct stat& a, dev_t dev, ino_t ino) {
    return a.st_dev == dev && a.st_ino == ino;
}

bool isUnprotectedEmptyFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_size == 0 && (st.st_mode & 0222) != 0;
}

// Unlinks `name` if it still names the file identified by dev/ino and that file is still an
// unprotected empty regular file.
bool unlinkIfStillSame(int dirFd, const std::string& name, dev_t dev, ino_t ino) {
    struct stat now {};
    if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, dev, ino) ||
        !isUnprotectedEmptyFile(now))
        return false;
    return ::unlinkat(dirFd, name.c_str(), 0) == 0;
}

// How the remover opens a file to look at it and lease it: never following a link, and, with
// O_NONBLOCK, without waiting for another program's lease.
constexpr int kLookInside = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

// A lock that another holder has; any other failure (a file system without locks) only means
// that the lock cannot mark anything here.
bool lockHeldElsewhere(int fd, int operation) {
    return ::flock(fd, operation | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// True when `a` and `b` are regular files of the same size and the same bytes. Bounded: a
// file too large to compare is not the same.
bool sameContent(int dirFd, const std::string& a, const std::string& b) {
    constexpr off_t kLargest = 64 << 20;
    const Fd fa(::openat(dirFd, a.c_str(), kLookInside));
    const Fd fb(::openat(dirFd, b.c_str(), kLookInside));
    struct stat sa {}, sb {};
    if (fa.get() < 0 || fb.get() < 0 || ::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0 ||
        !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size || sa.st_size > kLargest)
        return false;
    char bufA[65536], bufB[65536];
    for (off_t at = 0; at < sa.st_size;) {
        const ssize_t na = ::pread(fa.get(), bufA, sizeof bufA, at);
        if (na <= 0 || ::pread(fb.get(), bufB, static_cast<std::size_t>(na), at) != na ||
            std::memcmp(bufA, bufB, static_cast<std::size_t>(na)) != 0)
            return false;
        at += na;
    }
    return true;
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
    if (err != 0)
        return false;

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
        return;
    }
    // Somebody opened it, or something else was moved: give the entry its name back. Should
    // the name have been taken meanwhile, the entry stays under its private name, where
    // recovery finds it again.
    bool oldNameLeft = false;
    if (renameNoReplace(dirFd_, p.aside, p.name, &oldNameLeft) == 0 && oldNameLeft) {
        lingering_.push_back({p.aside, p.name});
        lastLink_ = std::chrono::steady_clock::now();
    }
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

namespace {

enum class Outcome { removed, restored, left };

// Runs `step` (an unlink or a rename of the private file: 0 or an errno). An SMB share refuses
// both while the file is open anywhere, recovery's own descriptor `own` included (see
// EmptyFileRemover::remove()): refused so, the descriptor goes and the step runs once more.
// The checks that the step makes itself remain, and the server's share modes; refused again,
// the file is open elsewhere.
template <typename Step>
int lettingGoWhenBusy(Fd& own, const Step& step) {
    int err = step();
    if (err == EBUSY && own.get() >= 0) {
        own.close();
        err = step();
    }
    return err;
}

// Gives the private file `aside` (whose stat is `self`, and which recovery holds open as `own`)
// the name `name` back. A name that is taken is given up only by an empty dummy that the
// remover's own checks let go: not read-only, and open nowhere. Whatever else stands there
// stays, and so does the private file.
Outcome restore(int dirFd, const std::string& aside, const std::string& name, const struct stat& self, bool unused,
                Fd& own) {
    const auto giveBack = [&] { return renameNoReplace(dirFd, aside, name); };
    const auto dropAside = [&] { return ::unlinkat(dirFd, aside.c_str(), 0) == 0 ? 0 : errno; };
    int err = lettingGoWhenBusy(own, giveBack);
    if (err == 0)
        return Outcome::restored;
    if (err != EEXIST)
        return Outcome::left;
    struct stat there {};
    if (::fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(there, self.st_dev, self.st_ino)) {
        // A give-back by hard link that was cut off: the file has its name already.
        return lettingGoWhenBusy(own, dropAside) == 0 ? Outcome::restored : Outcome::left;
    }
    // The same, where two links of one file show different inode numbers (sshfs): the name
    // holds the very bytes of the private file, which nobody has open, so the private name
    // goes without anything being lost.
    if (unused && self.st_size > 0 && sameContent(dirFd, aside, name))
        return lettingGoWhenBusy(own, dropAside) == 0 ? Outcome::restored : Outcome::left;
    EmptyFileRemover occupant(dirFd);
    if (!occupant.remove(name))
        return Outcome::left;
    err = lettingGoWhenBusy(own, giveBack);
    // The dummy that made room is unlinked only if nobody opened it meanwhile; otherwise it
    // stays under a private name of its own.
    occupant.finish();
    return err == 0 ? Outcome::restored : Outcome::left;
}

Outcome recoverOne(int dirFd, const std::string& aside, const std::string& name) {
    const int fd = ::openat(dirFd, aside.c_str(), kLookInside);
    if (fd < 0)
        return Outcome::left; // under a lease (a running remover), a link, not ours to read
    Fd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Outcome::left;
    if (lockHeldElsewhere(fd, LOCK_EX))
        return Outcome::left; // a running remover still holds it
    ignoreLeaseBreakSignal();
    // Without a lease (held open elsewhere, or a file system without leases) nobody can tell
    // that the file is unused, so it is not removed.
    bool unused = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    if (unused && isUnprotectedEmptyFile(st)) {
        const int err = lettingGoWhenBusy(guard, [&] {
            errno = 0;
            return unlinkIfStillSame(dirFd, aside, st.st_dev, st.st_ino) ? 0 : errno == EBUSY ? EBUSY : -1;
        });
        if (err == 0)
            return Outcome::removed;
        unused = err != EBUSY; // refused with the descriptor gone: open elsewhere
    }
    if (unused && guard.get() >= 0)
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return restore(dirFd, aside, name, st, unused, guard);
}

} // namespace

Recovery recoverInterruptedRemovals(int dirFd, bool (*removable)(std::string_view name)) {
    Recovery result;
    const DirStream d = openDirStream(dirFd, ".");
    if (!d)
        return result;
    std::vector<std::pair<std::string, std::string>> found;
    while (const dirent* e = ::readdir(d.get())) {
        if (e->d_name[0] != '.')
            continue;
        auto name = EmptyFileRemover::originalName(e->d_name);
        if (name && removable(*name))
            found.emplace_back(e->d_name, std::move(*name));
    }
    for (const auto& [aside, name] : found) {
        switch (recoverOne(dirFd, aside, name)) {
        case Outcome::removed: ++result.removed; break;
        case Outcome::restored: ++result.restored; break;
        case Outcome::left: ++result.left; break;
        }
    }
    return result;
}

} // namespace morlaken::platform
