#include "removal/remover.h"

#include "platform/descriptor.h"
#include "platform/fs.h"
#include "platform/lease.h"
#include "platform/rename.h"
#include "removal/checks.h"
#include "removal/giveback.h"
#include "work/workers.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <utility>

namespace morlaken::removal {

using namespace morlaken::platform;

namespace {

bool outOfDescriptors(int err) {
    return err == EMFILE || err == ENFILE;
}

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
// A second name of a file whose name was given back by a hard link, kept while somebody still
// held the file at the end of the run (see settleLingering()).
constexpr std::string_view kGivenSuffix = ".given";

std::string_view suffixOf(std::string_view name) {
    if (name.ends_with(kPrivateSuffix))
        return kPrivateSuffix;
    return name.ends_with(kGivenSuffix) ? kGivenSuffix : std::string_view{};
}

// The private subdirectory of a remover is ".morlaken.<owner>.deleting".
constexpr std::string_view kOwnDirectoryStem = "morlaken";

// The process id and a number that no other remover of this process has had.
std::string newOwner() {
    static std::atomic<unsigned long> removers{0};
    return std::to_string(::getpid()) + "_" + std::to_string(++removers);
}

bool digitsOnly(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The owner part of a private name, or nothing.
std::optional<std::string_view> ownerOf(std::string_view privateName) {
    const std::string_view suffix = suffixOf(privateName);
    if (suffix.empty() || privateName.size() <= 1 + suffix.size() || privateName.front() != '.')
        return std::nullopt;
    std::string_view rest = privateName.substr(1, privateName.size() - 1 - suffix.size());
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size())
        return std::nullopt;
    const std::string_view owner = rest.substr(dot + 1);
    const auto join = owner.find('_');
    if (join == std::string_view::npos
            ? !digitsOnly(owner)
            : !digitsOnly(owner.substr(0, join)) || !digitsOnly(owner.substr(join + 1)))
        return std::nullopt;
    return owner;
}

// How many unlinked files a remover holds on to before it looks at their leases a last time.
constexpr std::size_t kHeldAfterUnlink = 8;

// How often what other programs hold is looked at again while the remover waits for them.
constexpr std::chrono::milliseconds kSettlePoll{20};

// How long the end of a run waits for other programs to let go of a file that they opened
// while its removal was under way (see rescueUnlinked() and settleHeld()).
constexpr std::chrono::milliseconds kWritersLetGo{3000};

// Makes the private directory `name` in `parent`, for one remover or for the removers of one
// run, under a name that nothing else makes, and marks it as theirs, as their files are, by a
// lock and as under way: recovery leaves it alone. A recovery that removes it, empty, before
// it is marked leaves the files in the base directory, as the moves there then fail. Its
// descriptor, with `st` filled in, or -1.
int makePrivateDirectory(int parent, const std::string& name, struct stat& st) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0)
        return -1;
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
        return -1;
    }
    markUnderWay(st.st_dev, st.st_ino);
    ::flock(fd.get(), LOCK_SH);
    const int made = fd.get();
    fd.release();
    return made;
}

// Closes the private directory `fd` (`name` in `parent`, see makePrivateDirectory()) and
// removes it once it is empty; anything else in it than the file system's hidden names (a
// file whose name was taken meanwhile, one that an SMB share holds) keeps it for recovery.
void dropPrivateDirectory(int parent, int fd, const std::string& name, const struct stat& st) {
    ::close(fd);
    removeDirectoryOnceEmptied(parent, name);
    markDone(st.st_dev, st.st_ino);
}

} // namespace

std::string EmptyFileRemover::privateName(const std::string& name, const std::string& owner) {
    return "." + name + "." + owner + std::string(kPrivateSuffix);
}

EmptyFileRemover::EmptyFileRemover(int dirFd, std::size_t depth, RunKnowledge* run, bool oneOfMany)
    : dirFd_(dirFd), depth_(depth), owner_(newOwner()), run_(run), oneOfMany_(oneOfMany) {}

std::optional<std::string> EmptyFileRemover::originalName(std::string_view privateName) {
    const auto owner = ownerOf(privateName);
    if (!owner)
        return std::nullopt;
    return std::string(privateName.substr(1, privateName.size() - 1 - suffixOf(privateName).size() -
                                                 owner->size() - 1));
}

std::string EmptyFileRemover::givenBackName(const std::string& name, const std::string& owner) {
    return "." + name + "." + owner + std::string(kGivenSuffix);
}

bool EmptyFileRemover::isGivenBackName(std::string_view name) {
    return ownerOf(name) && suffixOf(name) == kGivenSuffix;
}

std::string EmptyFileRemover::privateDirectoryName(const std::string& owner) {
    return privateName(std::string(kOwnDirectoryStem), owner);
}

bool EmptyFileRemover::isPrivateDirectoryName(std::string_view name) {
    const auto original = originalName(name);
    return original && *original == kOwnDirectoryStem && suffixOf(name) == kPrivateSuffix;
}

bool EmptyFileRemover::ofThisProcessId(std::string_view privateName) {
    const auto owner = ownerOf(privateName);
    return owner && owner->starts_with(std::to_string(::getpid()) + "_");
}

bool EmptyFileRemover::underWayHere(dev_t device, ino_t inode) {
    UnderWay& u = underWay();
    const std::lock_guard lock(u.mutex);
    return u.files.count({device, inode}) != 0;
}

int EmptyFileRemover::openForRemoval(const std::string& name) {
    // O_NONBLOCK: if another program holds a lease on the file, do not wait for it.
    int fd = ::openat(dirFd_, name.c_str(), kLookInside);
    if (fd < 0 && outOfDescriptors(errno) && (next_ < pending_.size() || !closing_.empty())) {
        // The descriptors this run holds are its own pending removals: complete them.
        while (next_ < pending_.size() && pending_[next_].fd >= 0)
            complete(pending_[next_++]);
        closeUnlinked(0);
        fd = ::openat(dirFd_, name.c_str(), kLookInside);
    }
    return fd;
}

void EmptyFileRemover::takeTurnToFindOut() {
    // Until the run knows how a move of a file that its remover holds open goes, one remover
    // at a time finds out with its next move, and the others wait for it, right before their
    // own moves: where the file system refuses such moves (an SMB share), they then move
    // their files closed, as the first one does. The opens and the private subdirectories
    // before the move go on meanwhile.
    std::atomic<OpenMoves>& known = openMoves();
    for (;;) {
        OpenMoves now = known.load();
        if (now == OpenMoves::unknown && known.compare_exchange_strong(now, OpenMoves::trying)) {
            tryingOpenMoves_ = true;
            return;
        }
        if (now == OpenMoves::allowed || now == OpenMoves::refused)
            return;
        // Not waiting on purpose: should the move that finds out hang (a share that stopped
        // answering), the run shows no sign of life and can be given up.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void EmptyFileRemover::learnOpenMoves(OpenMoves how) {
    if (std::exchange(tryingOpenMoves_, false))
        openMoves().store(how);
}

bool EmptyFileRemover::ownNameFree(const std::string& name) {
    // A private name of this remover is free unless it was made before: by this remover for
    // the same name (given back or kept since), or by a killed process of the same id, which
    // the run's recovery would have seen.
    return run_ && run_->ownNamesFree && named_.insert(name).second;
}

bool EmptyFileRemover::removeClosed(const std::string& name) {
    // The share refuses to move a file that this remover holds open, so none is opened: the
    // look at the size comes first, as for any file, then the move, which the share refuses
    // while anybody holds the file. The size read after the move (complete()) decides.
    struct stat st {};
    if (::fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !isUnprotectedEmptyFile(st))
        return false;
    // In the base directory, not a subdirectory: a placeholder there would cost more requests
    // than the look-up of the free private name, and the share serves one request at a time
    // anyway.
    std::string aside = privateName(name, owner_);
    const bool free = ownNameFree(name);
    markUnderWay(st.st_dev, st.st_ino);
    atGap(Gap::beforeMove, name);
    if (renameToOwnName(dirFd_, name, aside, renameKnowledge(), free) != 0) {
        markDone(st.st_dev, st.st_ino);
        return false; // open elsewhere, gone meanwhile, ...
    }
    pending_.push_back({-1, dirFd_, st.st_dev, st.st_ino, name, std::move(aside)});
    completeDue();
    return true;
}

bool EmptyFileRemover::remove(const std::string& name) {
    if (openMoves().load() == OpenMoves::refused)
        return removeClosed(name);
    // A removal that ends before its move has found nothing out: the next one tries.
    const struct StillUnknown {
        EmptyFileRemover* remover;
        ~StillUnknown() { remover->learnOpenMoves(OpenMoves::unknown); }
    } stillUnknown{this};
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
        // once more right before the unlink, and that is all that can be done. Nothing is
        // moved, so the run's other removers need not wait for a move to find out.
        learnOpenMoves(OpenMoves::allowed);
        const bool ok = unlinkIfStillSame(dirFd_, name, st.st_dev, st.st_ino);
        removed_ += ok ? 1 : 0;
        return ok;
    }
    // Marks the file as this remover's while it stands under its private name: recovery in
    // another copy of the program leaves it alone.
    if (lockHeldElsewhere(fd, LOCK_SH))
        return false;

    // Into the private subdirectory, where there is one, over a placeholder under the file's
    // own name (see "The placeholder" in the header); taken there already (a file that this
    // remover kept there), the file goes aside in the base directory.
    int into = ownDirectory();
    int held = -1;
    if (into != dirFd_ && !makePlaceholder(into, name, &held))
        into = dirFd_;
    Fd heldPlaceholder(held);
    std::string aside = into == dirFd_ ? privateName(name, owner_) : name;
    bool free = into == dirFd_ && ownNameFree(name);
    const auto moveAside = [&] {
        if (into == dirFd_)
            return renameToOwnName(dirFd_, name, aside, renameKnowledge(), free);
        return ::renameat(dirFd_, name.c_str(), into, aside.c_str()) == 0 ? 0 : errno;
    };
    takeTurnToFindOut();
    markUnderWay(st.st_dev, st.st_ino);
    atGap(Gap::beforeMove, name);
    // A held placeholder shows our own open; its lease tells of any other
    // (keepOpenedPlaceholder()).
    const bool opened = into != dirFd_ && placeholderOpened(name) && heldPlaceholder.get() < 0;
    if (opened) {
        // Another program opened the placeholder (one that watches the private directory): a
        // move over it would take what that program writes into it. The placeholder is left to
        // it until it lets go (see settlePlaceholder()), and the dummy goes aside in the base
        // directory.
        struct stat ph {};
        if (::fstatat(into, name.c_str(), &ph, AT_SYMLINK_NOFOLLOW) == 0) {
            markUnderWay(ph.st_dev, ph.st_ino);
            placeholders_.push_back({-1, into, ph.st_dev, ph.st_ino, name, name});
        }
        into = dirFd_;
        aside = privateName(name, owner_);
        free = ownNameFree(name);
    }
    int err = moveAside();
    if (err == 0)
        learnOpenMoves(OpenMoves::allowed);
    if (err == EBUSY) {
        // S: the share refuses to move a file that is open anywhere, our own descriptor
        // included. Let go, it is tried once more; refused again, somebody else holds it, and
        // it stays. Moved, it is the server that protects it from here on (state 1 in the header).
        guard.close();
        heldPlaceholder.close(); // the placeholder's descriptor counts as well
        err = moveAside();
        if (err == 0)
            learnOpenMoves(OpenMoves::refused);
    }
    if (err != 0) {
        if (into != dirFd_)
            ::unlinkat(into, aside.c_str(), 0); // the placeholder
        markDone(st.st_dev, st.st_ino);
        return false;
    }

    if (into != dirFd_)
        keepOpenedPlaceholder(heldPlaceholder, name);
    pending_.push_back({guard.get(), into, st.st_dev, st.st_ino, name, std::move(aside)});
    guard.release();
    completeDue();
    return true;
}

void EmptyFileRemover::keepOpenedPlaceholder(Fd& placeholder, const std::string& name) {
    // Somebody opened the empty-file placeholder before the move replaced it (its lease is
    // broken): what they write is copied back as from a file unlinked while open.
    struct stat ph {};
    if (placeholder.get() < 0 || ::fcntl(placeholder.get(), F_GETLEASE) == F_WRLCK ||
        ::fstat(placeholder.get(), &ph) != 0)
        return; // nobody opened it: it goes with our close
    ::fcntl(placeholder.get(), F_SETLEASE, F_UNLCK);
    markUnderWay(ph.st_dev, ph.st_ino);
    unlinkedInUse_.push_back({placeholder.get(), dirFd_, ph.st_dev, ph.st_ino, name,
                              privateName(name, newOwner()), false});
    placeholder.release();
}

void EmptyFileRemover::complete(const Pending& p) {
    // What was moved must be the file that was checked: another program may have saved a
    // picture over the dummy's name between the check and the move. And while the lease is
    // unbroken, nobody else has opened that file since. A file moved without its descriptor
    // (an SMB share, see remove()) has the server's share modes instead: the unlink fails
    // while it is open anywhere.
    struct stat now {};
    const bool seen = p.fd < 0 ? statNow(p.from, p.aside, now)
                               : ::fstatat(p.from, p.aside.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    const bool ours = seen && sameFile(now, p.device, p.inode);
    const bool same = ours && isUnprotectedEmptyFile(now);
    const bool unused = same && (p.fd < 0 || ::fcntl(p.fd, F_GETLEASE) == F_WRLCK);
    if (p.fd >= 0 && unused) {
        atGap(Gap::beforeUnlink, p.name);
        if (unlinkHeld(p))
            return;
    }
    if (p.fd >= 0 && ours && !unused) {
        giveBackOpened(p);
        return;
    }
    if (p.fd >= 0)
        ::close(p.fd);
    const bool unlinked = p.fd < 0 && unused && ::unlinkat(p.from, p.aside.c_str(), 0) == 0;
    work::signOfLife();
    if (unlinked) {
        ++removed_;
        markDone(p.device, p.inode);
        return;
    }
    giveBack(p.from, p.aside, p.name, p.device, p.inode, p.fd < 0);
}

bool EmptyFileRemover::unlinkHeld(const Pending& p) {
    // Unlinked while the leased descriptor is held, and the lease read again after it (state
    // 4): an open that came first has broken it by then, one that comes after finds no name.
    // Held over the unlink, the descriptor also makes FUSE hide the file and drop the hidden
    // name at our close; closed first, the release can be overtaken and the hidden file stays.
    if (::unlinkat(p.from, p.aside.c_str(), 0) != 0)
        return false; // the descriptor goes, and the name is given back
    work::signOfLife();
    // An unbroken lease means that nobody opened the file since it was granted, so nobody can
    // have written into it: its size is still the one checked before the unlink.
    // The descriptor is held a few files longer, and the lease read once more before it goes:
    // an open that had looked the private name up just before the unlink breaks it by then.
    if (::fcntl(p.fd, F_GETLEASE) == F_WRLCK) {
        closing_.push_back(p);
        closeUnlinked(keepsDirectoryTight(p) ? 0 : kHeldAfterUnlink); // see "Directory growth"
        return true;
    }
    // Somebody opened the file between the look and the unlink. No call gives an unlinked
    // file a name again (linkat refuses a file without links), so what is written into it is
    // copied back under its name once the writer has let go (see rescueUnlinked()). The lease
    // goes at once: the other program's open waits for it.
    ::fcntl(p.fd, F_SETLEASE, F_UNLCK);
    unlinkedInUse_.push_back(p);
    return true;
}

void EmptyFileRemover::closeUnlinked(std::size_t keep) {
    while (closing_.size() > keep) {
        const Pending p = closing_.front();
        closing_.pop_front();
        if (::fcntl(p.fd, F_GETLEASE) == F_WRLCK) {
            ::close(p.fd);
            ++removed_;
            markDone(p.device, p.inode);
            continue;
        }
        // Opened after all: what is written into it is copied back (see rescueUnlinked()).
        ::fcntl(p.fd, F_SETLEASE, F_UNLCK);
        unlinkedInUse_.push_back(p);
    }
}

void EmptyFileRemover::giveBackOpened(const Pending& p) {
    // Somebody opened the dummy while its removal was pending: the lease goes, so that their
    // open, which waits for it, comes through. A rename or a link that cannot replace anything
    // gives the name back at once, to the very file they hold.
    ::fcntl(p.fd, F_SETLEASE, F_UNLCK);
    bool oldNameLeft = false;
    const int err = [&] {
        atGap(Gap::beforeGiveBack, p.name);
        return renameOrLinkNoReplace(p.from, p.aside, dirFd_, p.name, &oldNameLeft);
    }();
    work::signOfLife();
    if (err == 0 && oldNameLeft) {
        // The descriptor stays: the other program's open may still be on its way to a file
        // system that opens by path, to the private name (see settleLingering()).
        lingering_.push_back({p.fd, p.from, p.aside, p.name, p.device, p.inode});
        return;
    }
    if (err == 0) {
        ::close(p.fd);
        markDone(p.device, p.inode);
        return;
    }
    // The name is taken already (they saved a new file under it), or only a copy can give it
    // back (FAT, exFAT): the file waits until they let go (see settleLetGo()).
    letGo_.push_back(p);
}

bool EmptyFileRemover::settleLetGo(Pending& p) {
    // Waiting without a descriptor (see removeIfStillUnused()): opened anew once no lease of
    // another holds it off.
    if (p.fd < 0) {
        p.fd = ::openat(p.from, p.aside.c_str(), kLookInside);
        if (p.fd < 0 && errno == EWOULDBLOCK)
            return false;
        if (p.fd < 0) {
            markDone(p.device, p.inode);
            return true; // gone or moved by somebody else: what stands there is for recovery
        }
    }
    // Our lease is granted again only once nobody else has the file open.
    if (::fcntl(p.fd, F_SETLEASE, F_WRLCK) != 0 && (errno == EAGAIN || errno == EBUSY))
        return false;
    struct stat now {};
    if (!statNow(p.from, p.aside, now) || !sameFile(now, p.device, p.inode) ||
        ::fcntl(p.fd, F_GETLEASE) != F_WRLCK) {
        ::close(p.fd);
        markDone(p.device, p.inode);
        return true; // moved by somebody else, or no lease to tell: what stands there is for
                     // recovery
    }
    // Opened and let go again without a byte written: the dummy goes back to its name, as where
    // a rename gives it back at once; with its name taken by another file meanwhile, it is
    // removed as meant.
    struct stat there {};
    if (isUnprotectedEmptyFile(now) &&
        ::fstatat(dirFd_, p.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        atGap(Gap::beforeUnlink, p.name);
        if (unlinkHeld(p))
            return true;
    }
    // Given back by a copy, its descriptor must go first: only a file that nobody holds is
    // copied. One opened again meanwhile waits with the files an SMB share holds.
    ::close(p.fd);
    atGap(Gap::beforeCopyBack, p.name);
    const int err = giveNameBack(p.from, p.aside, dirFd_, p.name);
    work::signOfLife();
    if (err == EBUSY) {
        held_.push_back({-1, p.from, p.device, p.inode, p.name, p.aside});
        return true;
    }
    // Given back; or, with its name taken by another file since the look, it keeps its bytes
    // under its private name, for recovery, and goes as meant where it is still empty.
    if (err == EEXIST) {
        const Unused unused = removeIfStillUnused(p);
        if (unused == Unused::heldAgain)
            return true; // still under way: it waits in letGo_ once more
        removed_ += unused == Unused::removed ? 1 : 0;
    }
    markDone(p.device, p.inode);
    return true;
}

EmptyFileRemover::Unused EmptyFileRemover::removeIfStillUnused(const Pending& p) {
    // Under a lease of its own, as any dummy: nobody else holds it, and nobody's open comes
    // through before the unlink.
    atGap(Gap::beforeUnusedGoes, p.name);
    Fd fd(::openat(p.from, p.aside.c_str(), kLookInside));
    struct stat now {};
    if (fd.get() < 0 && errno == EWOULDBLOCK) {
        // Another holds a lease on it: it waits for them, and is opened anew then.
        Pending again = p;
        again.fd = -1;
        letGoAgain_.push_back(again);
        return Unused::heldAgain;
    }
    if (fd.get() < 0)
        return Unused::kept;
    if (::fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0) {
        // Opened again meanwhile (an open that waited for the copy's lease comes through at its
        // end): still empty, it waits until it is let go once more, as it did before.
        if ((errno != EAGAIN && errno != EBUSY) || !statNow(fd.get(), "", now) ||
            !sameFile(now, p.device, p.inode) || !isUnprotectedEmptyFile(now))
            return Unused::kept;
        Pending again = p;
        again.fd = fd.get();
        fd.release();
        letGoAgain_.push_back(again);
        return Unused::heldAgain;
    }
    return statNow(fd.get(), "", now) && sameFile(now, p.device, p.inode) &&
                   isUnprotectedEmptyFile(now) && ::unlinkat(p.from, p.aside.c_str(), 0) == 0
               ? Unused::removed
               : Unused::kept;
}

void EmptyFileRemover::giveBack(int from, const std::string& aside, const std::string& name,
                                dev_t device, ino_t inode, bool withoutDescriptor) {
    // Somebody opened it, or something else was moved: give the entry its name back. Should
    // the name have been taken meanwhile, the entry stays under its private name, where
    // recovery finds it again.
    std::string at = aside;
    bool oldNameLeft = false;
    const int err = giveBackFrom(from, at, name, withoutDescriptor, &oldNameLeft);
    if (err == 0 && oldNameLeft) {
        // Under way until the private name is gone (see settleLingering()).
        lingering_.push_back({-1, from, at, name, device, inode});
        return;
    }
    if (err == EBUSY) {
        // Somebody holds it: an SMB share refuses to move it, and a copy waits (FAT, exFAT).
        // Tried again once the run is through (see settleHeld()).
        held_.push_back({-1, from, device, inode, name, at});
        return;
    }
    markDone(device, inode);
}

int EmptyFileRemover::giveBackFrom(int from, std::string& aside, const std::string& name,
                                   bool withoutDescriptor, bool* oldNameLeft) {
    // Moved without our descriptor (S), the file may still be held by a program that opened it
    // around the move: it goes to a new private name first, which the share refuses while
    // anybody holds it, so only a file that nobody held is given back.
    if (withoutDescriptor) {
        const std::string next = privateName(name, newOwner());
        if (const int err =
                renameToOwnName(from, aside, next, renameKnowledge(), run_ && run_->ownNamesFree))
            return err;
        aside = next;
    }
    return giveNameBack(from, aside, dirFd_, name, oldNameLeft);
}

bool EmptyFileRemover::settleLingering(const Lingering& l, bool lastChance) {
    // The private name is a second link of the file that got the name back, made by this
    // remover. Where the name is free again, the file gets it back from there.
    struct stat there {};
    if (::fstatat(dirFd_, l.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        // A program that renames a new file over the name may do so in between (gio): then
        // the name is taken, as below.
        atGap(Gap::beforeNameBack, l.name);
        if (giveNameBack(l.from, l.aside, dirFd_, l.name) != EEXIST ||
            ::fstatat(dirFd_, l.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)
            return dropLingering(l);
    }
    // H: while the name holds the file, the private name goes only once nobody else has it
    // open, since an open that waited for our lease may still be on its way there by path.
    // Our own descriptor, where held, lets FUSE drop its hidden name at our close (unlinkHeld()).
    const Fd own(l.fd >= 0 ? -1 : ::openat(l.from, l.aside.c_str(), kLookInside));
    const int fd = l.fd >= 0 ? l.fd : own.get();
    const bool alone = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    if (alone)
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    else if (!lastChance)
        return false;
    else if (sameFile(there, l.device, l.inode)) {
        // Still held when the run ends: the second name goes into the base directory under a
        // form of its own, which the next recovery removes once nobody holds the file, whatever
        // the name holds by then (the file under it, or newer bytes: the older copy goes, as it
        // would without the program). A waiting open follows the rename. Where the rename
        // fails, the name stays where it is, for recovery.
        (void)::renameat(l.from, l.aside.c_str(), dirFd_, givenBackName(l.name, owner_).c_str());
        return dropLingering(l);
    }
    // The name holds other bytes by now (a new file renamed over it): the private name is an
    // older copy, which recovery would keep for good, so it goes whoever holds it. (sshfs shows
    // two links of one file with different inode numbers: there it goes once the wait is over.)
    for (int attempt = 0; attempt < 3; ++attempt)
        if (::unlinkat(l.from, l.aside.c_str(), 0) == 0 || errno == ENOENT)
            break;
    return dropLingering(l);
}

bool EmptyFileRemover::dropLingering(const Lingering& l) {
    if (l.fd >= 0)
        ::close(l.fd);
    markDone(l.device, l.inode);
    return true;
}

bool EmptyFileRemover::rescueUnlinked(const Pending& p, bool lastChance) {
    // The other program's open came through on the unlinked file. Once our lease is granted
    // again, nobody else has it open. A program that holds it longer than the run waits for it
    // loses what it writes after the copy.
    const bool alone = ::fcntl(p.fd, F_SETLEASE, F_WRLCK) == 0;
    if (!alone && !lastChance)
        return false;
    if (alone)
        ::fcntl(p.fd, F_SETLEASE, F_UNLCK);
    struct stat st {};
    if (statNow(p.fd, "", st) && st.st_size == 0 && alone) {
        ::close(p.fd);
        removed_ += p.isDummy ? 1 : 0; // opened and closed again, nothing written: removed as meant
        markDone(p.device, p.inode);
        return true;
    }
    // Copied under the private name, which is free again, and given its name back from there
    // as any other: where the name is taken meanwhile, the copy stays for recovery, which keeps
    // a private file with content. A copy that cannot be written whole (a full disk) goes
    // again while the run waits, and is tried once more; the last one stays under the private
    // name with what it holds.
    Fd copy(::openat(p.from, p.aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     st.st_mode & 07777));
    if (copy.get() >= 0) {
        ::flock(copy.get(), LOCK_SH); // marks it as ours, as the dummy was
        const bool whole = copyContent(p.fd, copy.get()) == st.st_size && ::fsync(copy.get()) == 0;
        if (!whole && !lastChance) {
            ::unlinkat(p.from, p.aside.c_str(), 0);
            return false;
        }
        if (whole && st.st_size > 0) {
            copy.close();
            giveNameBack(p.from, p.aside, dirFd_, p.name);
        } else if (st.st_size == 0) {
            ::unlinkat(p.from, p.aside.c_str(), 0); // fusefat frees what an unlinked file held
        }
    }
    ::close(p.fd);
    markDone(p.device, p.inode);
    return true;
}

bool EmptyFileRemover::settleHeld(Pending& p) {
    // A file that an SMB share refused to give back while somebody held it open (or that only a
    // copy can give back, which waits until nobody holds it): tried again as complete() would.
    struct stat now {};
    if (!statNow(p.from, p.aside, now)) {
        markDone(p.device, p.inode);
        return true;
    }
    const bool empty = sameFile(now, p.device, p.inode) && isUnprotectedEmptyFile(now);
    if (empty && ::unlinkat(p.from, p.aside.c_str(), 0) == 0) {
        ++removed_;
    } else if (giveBackFrom(p.from, p.aside, p.name, true) == EBUSY) {
        return false;
    }
    markDone(p.device, p.inode);
    return true;
}

bool EmptyFileRemover::settleOnce(bool lastChance) {
    std::erase_if(letGo_, [&](Pending& p) { return settleLetGo(p); });
    letGo_.insert(letGo_.end(), letGoAgain_.begin(), letGoAgain_.end());
    letGoAgain_.clear();
    std::erase_if(held_, [&](Pending& p) { return settleHeld(p); });
    std::erase_if(lingering_, [&](const Lingering& l) { return settleLingering(l, lastChance); });
    std::erase_if(placeholders_,
                  [&](const Pending& p) { return settlePlaceholder(p, lastChance); });
    closeUnlinked(0); // what was unlinked just now, once nobody opened it meanwhile
    std::erase_if(unlinkedInUse_, [&](const Pending& p) { return rescueUnlinked(p, lastChance); });
    if (lastChance) {
        for (const Pending& p : letGo_) {
            if (p.fd >= 0)
                ::close(p.fd);
            markDone(p.device, p.inode);
        }
        letGo_.clear();
        for (const Pending& p : held_)
            markDone(p.device, p.inode);
        held_.clear();
    }
    return unlinkedInUse_.empty() && letGo_.empty() && held_.empty() && lingering_.empty() &&
           placeholders_.empty();
}

void EmptyFileRemover::completeAll() {
    while (next_ < pending_.size())
        complete(pending_[next_++]);
    closeUnlinked(0);
}

int EmptyFileRemover::ownDirectory() {
    if (ownDir_ >= 0)
        return ownDir_;
    if (ownDirRefused_ || !run_ || !run_->ownDirectories)
        return dirFd_;
    // Where it cannot be made, the files stay in the base directory.
    ownDirRefused_ = true;
    const int parent = oneOfMany_ ? run_->directoryIn(dirFd_) : dirFd_;
    if (parent < 0)
        return dirFd_;
    const int fd = makePrivateDirectory(parent, privateDirectoryName(owner_), ownDirStat_);
    if (fd < 0)
        return dirFd_;
    ownDirRefused_ = false;
    ownDir_ = fd;
    ownDirParent_ = parent;
    // Opens in it by other programs are seen (see placeholderOpened()).
    ownDirWatch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ownDirWatch_ >= 0 &&
        ::inotify_add_watch(ownDirWatch_, ("/proc/self/fd/" + std::to_string(fd)).c_str(),
                            IN_OPEN) < 0) {
        ::close(ownDirWatch_);
        ownDirWatch_ = -1;
    }
    return ownDir_;
}

bool EmptyFileRemover::placeholderOpened(const std::string& name) {
    if (ownDirWatch_ < 0)
        return false;
    alignas(inotify_event) char buf[4096];
    bool overflow = false;
    for (ssize_t n; (n = ::read(ownDirWatch_, buf, sizeof buf)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            overflow = overflow || (e->mask & IN_Q_OVERFLOW) != 0;
            if (e->len > 0 && (e->mask & IN_ISDIR) == 0)
                openedThere_.insert(e->name);
        }
    return openedThere_.erase(name) > 0 || overflow;
}

bool EmptyFileRemover::settlePlaceholder(const Pending& p, bool lastChance) {
    // A placeholder that another program opened: removed once it lets go of it empty; with
    // bytes written into it, given the dummy's name as any other picture.
    Fd fd(::openat(p.from, p.aside.c_str(), kLookInside));
    struct stat now {};
    const bool ours =
        fd.get() >= 0 && statNow(fd.get(), "", now) && sameFile(now, p.device, p.inode);
    if (fd.get() < 0 && errno == EWOULDBLOCK && !lastChance)
        return false;
    if (ours && ::fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0 && !lastChance)
        return false;
    if (ours && ::fcntl(fd.get(), F_GETLEASE) == F_WRLCK) {
        if (now.st_size == 0) {
            ::unlinkat(p.from, p.aside.c_str(), 0);
        } else {
            ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
            fd.close();
            giveNameBack(p.from, p.aside, dirFd_, p.name);
        }
    }
    markDone(p.device, p.inode);
    return true;
}

int EmptyFileRemover::RunKnowledge::directoryIn(int dirFd) {
    const std::lock_guard lock(mutex_);
    if (!tried_) {
        tried_ = true;
        parent_ = dirFd;
        name_ = privateDirectoryName(newOwner());
        fd_ = makePrivateDirectory(dirFd, name_, stat_);
    }
    return parent_ == dirFd ? fd_ : -1;
}

EmptyFileRemover::RunKnowledge::~RunKnowledge() {
    if (fd_ >= 0)
        dropPrivateDirectory(parent_, fd_, name_, stat_);
}

bool EmptyFileRemover::makePlaceholder(int into, const std::string& name, int* held) {
    // A symbolic link to itself where the file system makes links: no program can open it, so
    // none can write into what the move replaces (see "The placeholder" in the header).
    if (!symlinkRefused_) {
        if (::symlinkat(name.c_str(), into, name.c_str()) == 0)
            return true;
        if (errno == EEXIST)
            return false;
        symlinkRefused_ = true; // refused as the driver says it (exfat-fuse, smbnetfs: EIO, EACCES)
    }
    // Else an empty file, held open under a lease until the move (see keepOpenedPlaceholder()).
    const int fd =
        ::openat(into, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Where no open file may be moved over (SMB), or no lease is granted: a plain placeholder.
    if (openMoves().load() == OpenMoves::refused || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        ::close(fd);
        return true;
    }
    *held = fd;
    return true;
}

void EmptyFileRemover::dropOwnDirectory() {
    ownDirRefused_ = false;
    if (ownDirWatch_ >= 0)
        ::close(ownDirWatch_);
    ownDirWatch_ = -1;
    openedThere_.clear();
    if (ownDir_ < 0)
        return;
    dropPrivateDirectory(ownDirParent_, ownDir_, privateDirectoryName(owner_), ownDirStat_);
    ownDir_ = -1;
    ownDirParent_ = -1;
}

bool EmptyFileRemover::keepsDirectoryTight(const Pending& p) {
    return p.fd >= 0 && p.from == dirFd_ && renameKnowledge()->noReplaceRefused.load();
}

void EmptyFileRemover::completeDue() {
    // One file under a private name at a time where the directory must not grow (see
    // "Directory growth" in the header).
    const std::size_t depth =
        !pending_.empty() && keepsDirectoryTight(pending_.back()) ? 1 : depth_;
    while (next_ < pending_.size()) {
        if (pending_.size() - next_ <= depth)
            return;
        complete(pending_[next_++]);
    }
}

std::size_t EmptyFileRemover::finish(bool wait) {
    completeAll();
    // What other programs held at the end of the run is settled as soon as they let go, for a
    // few seconds at most: what they hold longer waits under its private name for the next
    // run's recovery.
    const auto until =
        std::chrono::steady_clock::now() + (wait ? kWritersLetGo : std::chrono::milliseconds(0));
    while (!settleOnce(std::chrono::steady_clock::now() >= until))
        work::waitOnPurpose(std::chrono::steady_clock::now() + kSettlePoll);
    dropOwnDirectory();
    pending_.clear();
    next_ = 0;
    // What stays under a private name now is for recovery: the next removals take new ones.
    owner_ = newOwner();
    named_.clear();
    return removed_;
}

DirectoryTurn::DirectoryTurn(int dirFd, const std::function<bool()>& stopped) {
    // A descriptor of its own: a lock belongs to the open file description that takes it.
    fd_ = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        held_ = true; // nothing to lock with: the run goes on as it would alone
        return;
    }
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
            held_ = true; // taken, or a file system without locks
            return;
        }
        if (stopped())
            return;
        work::waitOnPurpose(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    }
}

DirectoryTurn::~DirectoryTurn() {
    pass();
}

void DirectoryTurn::pass() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

} // namespace morlaken::removal
