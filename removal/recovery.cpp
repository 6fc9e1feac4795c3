#include "removal/recovery.h"

#include "platform/descriptor.h"
#include "platform/lease.h"
#include "platform/rename.h"
#include "removal/checks.h"
#include "removal/giveback.h"
#include "removal/locktable.h"
#include "removal/remover.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace morlaken::removal {

using namespace morlaken::platform;

namespace {

enum class Outcome { removed, restored, left };

// Runs `step` (an unlink or a rename of the private file: 0 or an errno). An SMB share refuses
// both while the file is open anywhere, recovery's own descriptor `own` included (see
// EmptyFileRemover::remove()): refused so, the descriptor goes and the step runs once more.
// The checks that the step makes itself remain, and the server's share modes; refused again,
// the file is open elsewhere.
template <typename Step> int lettingGoWhenBusy(Fd& own, const Step& step) {
    int err = step();
    if (err == EBUSY && own.get() >= 0) {
        own.close();
        err = step();
    }
    return err;
}

// Whether a running remover may hold the file `st` describes: one of this process says so
// itself, and for one of another process, the lock table lists a flock or a lease on the file
// (`tableDevice` being the device under which the table names the files of this directory,
// see lockTableDevice()). Where the table cannot be read, only this process's own are known.
bool heldByARemover(const struct stat& st, dev_t tableDevice) {
    return EmptyFileRemover::underWayHere(st.st_dev, st.st_ino) ||
           flockOrLeaseListed(st.st_ino, tableDevice, st.st_dev).value_or(false);
}

// Gives the private file `aside` (whose stat is `self`, and which recovery holds open as `own`)
// the name `name` back. A name that is taken is given up only by an empty dummy that the
// remover's own checks let go: not read-only, and open nowhere. Whatever else stands there
// stays, and so does the private file.
//
// A private file that another program holds open (`heldElsewhere`) gets its name back only by
// a rename that keeps it the file that program holds, and otherwise keeps its private name
// until it is let go. Given back by a hard link, a FUSE file system that keeps one kernel file
// per name (bindfs, sshfs) would show the name as a file of its own, which that program does
// not hold: with the private name unlinked, the program's file would have no name but a
// hidden one, and the next remover, whose lease on the name nobody breaks, would take the name
// away and with it whatever the program writes later.
Outcome restore(int asideDir, const std::string& aside, int dirFd, const std::string& name,
                const struct stat& self, bool unused, bool heldElsewhere, Fd& own,
                dev_t tableDevice) {
    if (heldElsewhere)
        return ::renameat2(asideDir, aside.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) == 0
                   ? Outcome::restored
                   : Outcome::left;
    const auto giveBack = [&] { return giveNameBack(asideDir, aside, dirFd, name); };
    const auto dropAside = [&] { return ::unlinkat(asideDir, aside.c_str(), 0) == 0 ? 0 : errno; };
    int err = lettingGoWhenBusy(own, giveBack);
    if (err == 0)
        return Outcome::restored;
    if (err != EEXIST)
        return Outcome::left;
    struct stat there {};
    if (::fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)
        return Outcome::left; // gone again meanwhile: the next recovery gives the name back
    if (sameFile(there, self.st_dev, self.st_ino)) {
        // A give-back by hard link that was cut off: the file has its name already.
        return lettingGoWhenBusy(own, dropAside) == 0 ? Outcome::restored : Outcome::left;
    }
    // What stands under the name may be a dummy that a running remover is just taking away
    // under its lease: it is not opened, neither to compare it nor to make room.
    if (heldByARemover(there, tableDevice))
        return Outcome::left;
    // The same, where two links of one file show different inode numbers (sshfs): the name
    // holds the very bytes of the private file, which nobody has open, so the private name
    // goes without anything being lost.
    if (unused && self.st_size > 0 && there.st_size == self.st_size &&
        sameContent(asideDir, aside, dirFd, name))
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

// The private file `aside` in `asideDir` (the base directory `dirFd` or a private subdirectory
// of it) of the dummy `name`.
Outcome recoverOne(int asideDir, const std::string& aside, int dirFd, const std::string& name,
                   dev_t tableDevice) {
    // Looked up first, not opened: an open of a file that a running remover holds, even one
    // refused for its lease, breaks the lease, and the remover then takes the file for opened
    // by another program and gives it its name back. A remover marks the file as under way,
    // and takes its lease and its lock, before it moves the file to its private name, so both
    // tell of it for as long as the private name stands (the lock table not of a file moved
    // without the remover's descriptor, see EmptyFileRemover::remove()).
    struct stat seen {};
    if (::fstatat(asideDir, aside.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(seen.st_mode))
        return Outcome::left; // gone meanwhile, a link, a directory
    // The look-up and the open are two steps: a remover could take its lease on the file in
    // between only through a second name of it, the dummy's name that a give-back by hard link
    // put back while this private name still lingers (see EmptyFileRemover::dropOldNames()).
    if (heldByARemover(seen, tableDevice))
        return Outcome::left; // a running remover still holds it, or another recovery
    const int fd = ::openat(asideDir, aside.c_str(), kLookInside);
    if (fd < 0)
        return Outcome::left; // under a lease, not ours to read
    Fd guard(fd);
    struct stat st {};
    if (!statNow(fd, "", st) || !S_ISREG(st.st_mode) || !sameFile(st, seen.st_dev, seen.st_ino))
        return Outcome::left; // another file under the name by now
    // The lock itself, for where the lock table cannot be read.
    if (lockHeldElsewhere(fd, LOCK_EX))
        return Outcome::left; // a running remover still holds it
    ignoreLeaseBreakSignal();
    // Without a lease (held open elsewhere, or a file system without leases) nobody can tell
    // that the file is unused, so it is not removed.
    bool unused = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    if (EmptyFileRemover::isGivenBackName(aside)) {
        // A second name of a file given back by a hard link: it goes once nobody holds the
        // file, or gives the file its name back where the name is free again.
        if (!unused)
            return Outcome::left;
        struct stat there {};
        if (::fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
            guard.close();
            return giveNameBack(asideDir, aside, dirFd, name) == 0 ? Outcome::restored
                                                                   : Outcome::left;
        }
        return ::unlinkat(asideDir, aside.c_str(), 0) == 0 ? Outcome::removed : Outcome::left;
    }
    const bool heldElsewhere = !unused && (errno == EAGAIN || errno == EBUSY);
    if (unused && isUnprotectedEmptyFile(st)) {
        const int err = lettingGoWhenBusy(guard, [&] {
            errno = 0;
            return unlinkIfStillSame(asideDir, aside, st.st_dev, st.st_ino) ? 0
                   : errno == EBUSY                                         ? EBUSY
                                                                            : -1;
        });
        if (err == 0)
            return Outcome::removed;
        unused = err != EBUSY; // refused with the descriptor gone: open elsewhere
    }
    if (unused && guard.get() >= 0)
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return restore(asideDir, aside, dirFd, name, st, unused, heldElsewhere, guard, tableDevice);
}

void count(Recovery& result, Outcome outcome, bool ofThisProcessId) {
    switch (outcome) {
    case Outcome::removed:
        ++result.removed;
        break;
    case Outcome::restored:
        ++result.restored;
        break;
    case Outcome::left:
        ++result.left;
        result.leftOfThisProcessId += ofThisProcessId ? 1 : 0;
        break;
    }
}

// A private subdirectory `sub` of a remover (see EmptyFileRemover::remove()) in `parent`, the
// base directory `dirFd` or the private directory of a run (see
// EmptyFileRemover::RunKnowledge), its files under the names of their dummies. Left alone,
// with all in it, while a running remover holds it: one of this process says so, one of
// another holds a lock on it that the lock table lists. Its files are then recovered as
// private files of the base directory are, the subdirectories of a run's directory as it is
// itself, and the subdirectory goes once it is empty.
void recoverDirectory(int dirFd, int parent, const std::string& sub,
                      bool (*removable)(std::string_view name), dev_t tableDevice,
                      Recovery& result) {
    const bool ours = EmptyFileRemover::ofThisProcessId(sub);
    struct stat seen {};
    if (::fstatat(parent, sub.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(seen.st_mode))
        return; // gone meanwhile, or not a directory: not ours
    if (heldByARemover(seen, tableDevice))
        return count(result, Outcome::left, ours);
    const Fd fd(::openat(parent, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !sameFile(st, seen.st_dev, seen.st_ino))
        return count(result, Outcome::left, ours);
    // The lock itself, for where the lock table cannot be read; held while recovery works in
    // it, so that another recovery leaves it alone meanwhile.
    if (lockHeldElsewhere(fd.get(), LOCK_EX))
        return count(result, Outcome::left, ours);
    std::vector<std::string> names;
    std::vector<std::string> subdirectories;
    if (const DirStream d = openDirStream(fd.get(), "."))
        while (const dirent* e = ::readdir(d.get())) {
            if (removable(e->d_name))
                names.emplace_back(e->d_name);
            else if (parent == dirFd && EmptyFileRemover::isPrivateDirectoryName(e->d_name))
                subdirectories.emplace_back(
                    e->d_name); // a run's directory holds those of its threads
        }
    for (const std::string& name : names) {
        // A placeholder that no dummy went over (a symbolic link to itself): nothing to keep.
        char target[256];
        const ssize_t n = ::readlinkat(fd.get(), name.c_str(), target, sizeof target);
        if (n >= 0 && std::string_view(target, static_cast<std::size_t>(n)) == name) {
            ::unlinkat(fd.get(), name.c_str(), 0);
            continue;
        }
        count(result, recoverOne(fd.get(), name, dirFd, name, tableDevice), ours);
    }
    for (const std::string& inner : subdirectories)
        recoverDirectory(dirFd, fd.get(), inner, removable, tableDevice, result);
    // Not empty (a file that kept its place): it stays for the next recovery.
    if (!removeDirectoryOnceEmptied(parent, sub))
        count(result, Outcome::left, ours);
}

} // namespace

Recovery recoverInterruptedRemovals(int dirFd, bool (*removable)(std::string_view name)) {
    Recovery result;
    const DirStream d = openDirStream(dirFd, ".");
    if (!d)
        return result;
    std::vector<std::pair<std::string, std::string>> found;
    std::vector<std::string> subdirectories;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e) {
            result.listed = errno == 0;
            break;
        }
        if (e->d_name[0] != '.')
            continue;
        if (EmptyFileRemover::isPrivateDirectoryName(e->d_name)) {
            subdirectories.emplace_back(e->d_name);
            continue;
        }
        auto name = EmptyFileRemover::originalName(e->d_name);
        if (name && removable(*name))
            found.emplace_back(e->d_name, std::move(*name));
    }
    if (found.empty() && subdirectories.empty())
        return result;
    const dev_t tableDevice = lockTableDevice(dirFd);
    for (const auto& [aside, name] : found)
        count(result, recoverOne(dirFd, aside, dirFd, name, tableDevice),
              EmptyFileRemover::ofThisProcessId(aside));
    for (const std::string& sub : subdirectories)
        recoverDirectory(dirFd, dirFd, sub, removable, tableDevice, result);
    return result;
}

} // namespace morlaken::removal
