#pragma once

// Deleting empty files that no other program holds open: the delete protection.
//
// clang-format off
//
// THE PROTOCOL
//
// A dummy is removed only while it is an empty regular file with a write bit that no other
// program holds open; a picture saved into it, or over its name, by any program in any of the
// ways programs save, survives with its bytes under its name, and a run leaves nothing of its
// own behind once the programs that held its files have let go. The file system's classes
// are told apart by what it does when asked, never by its name:
//
//   class  what it refuses                              seen on                    give-back
//   L      nothing: leases, RENAME_NOREPLACE            ext4, xfs, btrfs, tmpfs    no-replace rename
//   H      RENAME_NOREPLACE (EINVAL); has hard links     ntfs-3g, bindfs, sshfs     link, then the private
//                                                                                   name goes once let go
//   C      RENAME_NOREPLACE and links (EPERM, ENOSYS)    exfat-fuse, fusefat        exclusive create + copy,
//                                                                                   once nobody holds it
//   S      as C, and moving a file open anywhere,        SMB through smbnetfs       as C; the server's share
//          our own descriptor included (EBUSY)                                      modes stand for the lease
//   N      leases (EINVAL on F_SETLEASE)                 NFS, files of others       none needed: nothing moves
//
// A rename that may replace is never used to give a name back: on C and S no call can put a
// file under a name without a moment in which another program's rename over that name would
// be replaced. There the name is made anew by an exclusive create, which never replaces, and
// the bytes are copied into it under a lease, so that nobody's open sees half a copy.
//
// States of a dummy, and who may act in each:
//
//   1 named      under its name. Anybody. remove(): open, lease (EAGAIN: open elsewhere ->
//                keep it), flock LOCK_SH (held by another remover -> keep it), checked empty,
//                marked under way (recovery of this process leaves it), then [gap beforeMove]
//                moved aside. S: the file is let go before the move; the server refuses the
//                move while anybody holds it (-> keep it).
//   2 aside      under a private name ".NAME.<pid>_<n>.deleting", or under its own name in a
//                private directory ".morlaken.<pid>_<n>.deleting" (mode 0700; one per thread
//                on a share, inside one per run). Only this remover acts; recovery leaves a file
//                that is under way here or that the lock table shows leased or flocked.
//                Completed a few files later: still the moved file, empty, lease unbroken ->
//                [gap beforeUnlink] unlinked while the lease is held -> 4 unlinked. Else -> 3.
//   3 given back the lease was broken (somebody opened it) or the moved file is another one
//                (a picture renamed over the name before the move). The lease goes at once, so
//                the other program's waiting open comes through, then [gap beforeGiveBack]:
//                L: no-replace rename; H: hard link, the private name kept until nobody else
//                has the file open (an open that waited for the lease goes by the private
//                path on H and must find it; should the name be gone again when it goes,
//                [gap beforeNameBack] the second link gives it back, and a name taken just
//                then counts as taken); C, S, or the name taken: the file waits until nobody
//                else has it open (our lease is granted again), then, [gap beforeCopyBack]
//                still empty, it goes back to a free name (a copy of nothing) or, with the
//                name taken, is unlinked; with bytes, it is copied under the free name and
//                the private name goes, or with the name taken it keeps its bytes under the
//                private name for recovery. The copy is made under a lease on the file [gap
//                beforeCopyMade]: an open that waited for that lease comes through when the
//                copy finds the name taken, and the file, still empty, waits to be let go
//                once more, as it does where another holds a lease on it [gap
//                beforeUnusedGoes]. S: "nobody holds it" is a move to a second private name
//                that the server allows.
//   4 unlinked   the lease is read once more after the unlink: broken, an open of the private
//                name came through before it, and what is written into the unlinked file is
//                copied under the private name once it is let go and given back as in 3.
//
// The window's run tells its end once every file has left state 2, and goes on settling 3 and
// 4 until the other programs let go, or until the next run or the close stops it; a run
// without the window waits a few seconds. What is still held then keeps its private name (or,
// on H, both names), and the next run's recovery (recovery.h) finishes it. What FUSE keeps
// under a hidden name in a private directory (a file unlinked while a program holds it) goes
// up into the base directory, where FUSE drops it at that program's close, and the directory
// goes at the end all the same (removeDirectoryOnceEmptied()). Two runs in one directory never
// meet: a run takes its directory's turn first (DirectoryTurn).
//
// The placeholder. A dummy goes into a private subdirectory over a placeholder made there
// first under its name (a FUSE file system then finds the rename's target in its cache). The
// placeholder is a symbolic link to itself, which no program can open, so none can write into
// what the move replaces; where the file system makes no links (exFAT), an empty file held
// open under a lease across the move: a program that opened it breaks the lease, and what it
// writes is copied back under the dummy's name once it lets go, as in 4. A placeholder that
// another program opened before the look at the subdirectory's opens is left to it, and the
// dummy goes aside in the base directory.
//
// Directory growth. fusefat gives a cluster of a file that another program is writing to a
// directory that grows meanwhile (any directory of the drive; seen with no remover at all, a
// file written while another process makes names): the picture then holds directory entries.
// A FAT directory never shrinks, and a name that goes frees its entries for the next one. So
// where private names stand in the base directory and no rename refuses to replace (C without
// private directories: fusefat), a run takes no more of the directory than it frees: one file
// at a time stands under a private name, completed at the next file, and an unlinked file's
// descriptor goes at once (held, its entries stay taken). Each private name then takes the
// entries that the one before freed; the directory grows only where it has no room for two
// names, as it would for any program that makes one.
//
// Writer patterns, and what each gets:
//
//   write in place (O_TRUNC or not), before the lease     lease refused: the dummy stays.
//   the same while the dummy is aside (its open waits)    3: its bytes under the name (L, H at
//                                                          once; C, S once it lets go).
//   create after the name is gone                         its new file; our dummy, unused, is
//                                                          unlinked; a give-back never replaces it.
//   hold the dummy and write later                        as write in place; held past the run,
//                                                          it is settled when it lets go.
//   hold it and rename a new file over the name           the new file stays under the name; the
//                                                          held dummy, let go empty, is unlinked.
//   rename a new file over the name without opening it    before the move: the move takes the
//   (gio save, rsync)                                     picture, 3 gives it back (C: by copy);
//                                                          after it: it simply takes the free name.
//   open the private name                                 before the unlink: 3; between the look
//                                                          and the unlink: 4.
//
// Left, and said where it happens: an open that looked the private name up before the unlink
// and breaks the lease only after the last look (a few files later) gets a file without a name;
// fusefat frees the bytes of a file unlinked while open, so 4 loses them there; on S another
// machine's open of the new name during a copy is not held off by the lease, which is this
// machine's; a run killed in state 2 or 3 leaves its private names to the next recovery.
// fusefat, removing a file that FUSE hid under its long hidden name (one unlinked while open,
// as ours is under the lease), now and then leaves slots of that name without their entry
// (fsck.vfat: a long filename fragment), seen beside programs that save by renames meanwhile:
// listed as a shorter ".fuse_hidden..." name that holds no file, and that fsck removes. Closing
// our descriptor before the unlink does not spare the hidden name: FUSE sends the release
// without waiting for it, and the daemon can take the unlink first.
//
// clang-format on

#include "platform/descriptor.h"
#include "platform/rename.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace morlaken::removal {

// Removes empty regular files of one directory that no other program holds open, the way
// deleting a file that is in use is refused on systems that lock open files, by the protocol
// above. A remover that is killed leaves its private files behind; recoverInterruptedRemovals()
// (removal/recovery.h) finds them again. Each remover names its private files with an owner of
// its own, the process id and a number that no other remover of the process has had (see
// privateNameFor()). One thread at a time.
class EmptyFileRemover {
public:
    // How a move of a file that the remover holds open goes on a file system: allowed, or
    // refused (an SMB share refuses to move a file that is open anywhere).
    enum class OpenMoves { unknown, trying, allowed, refused };

    // What the removers of one run (one per thread) share.
    struct RunKnowledge {
        platform::RenameKnowledge renames; // one refusal of a rename flag counts for the whole run
        // The run's recovery has looked at every private name in the directory and left none
        // that a process of this id made (one killed before this process got its id): the
        // private names of the run's removers are then free for sure, and are not looked up
        // before the move (see renameToOwnName()).
        bool ownNamesFree = false;
        // Each remover moves its files into a private subdirectory of its own (see
        // remove()): on a share, where each call is a round trip, the base directory's lock
        // is then held only for the move. Those of a run's threads lie in the run's own
        // private directory (see directoryIn()).
        bool ownDirectories = false;
        // Whether the file system moves a file that this remover holds open (see remove()):
        // the first remover of the run to move a file finds out, the others wait for it.
        std::atomic<OpenMoves> openMoves{OpenMoves::unknown};

        RunKnowledge() = default;
        RunKnowledge(const RunKnowledge&) = delete;
        RunKnowledge& operator=(const RunKnowledge&) = delete;
        // Removes the run's directory (see directoryIn()) once it is empty; what a remover
        // left in it stays for recovery.
        ~RunKnowledge();
        // The run's private directory in the base directory `dirFd`, made by the first of the
        // run's removers that asks, in which the removers of its threads make their own
        // subdirectories: the base directory then sees one mkdir and one rmdir in a run, not
        // one of each per thread, each a round trip under its lock. -1 where it cannot be
        // made.
        int directoryIn(int dirFd);
        // Its name, once made.
        std::string directoryName() {
            const std::lock_guard lock(mutex_);
            return name_;
        }

    private:
        std::mutex mutex_;
        bool tried_ = false;
        int parent_ = -1;
        int fd_ = -1;
        std::string name_;
        struct stat stat_ {};
    };

    // `oneOfMany`: the remover is one of several threads of the run `run`, and makes its
    // private subdirectory in the run's directory (see RunKnowledge::directoryIn()).
    explicit EmptyFileRemover(int dirFd, std::size_t depth = 32, RunKnowledge* run = nullptr,
                              bool oneOfMany = false);
    ~EmptyFileRemover() { finish(); }
    EmptyFileRemover(const EmptyFileRemover&) = delete;
    EmptyFileRemover& operator=(const EmptyFileRemover&) = delete;

    // Starts removing `name`. False, with nothing touched, when it names no unprotected empty
    // regular file (a symbolic link is never one) or the file is open elsewhere.
    bool remove(const std::string& name);
    // Completes every started removal, and settles what other programs held meanwhile as soon
    // as they let go: for a few seconds at most with `wait`, else only what is settled at once;
    // the rest is left for recovery. Returns how many files were removed in all.
    std::size_t finish(bool wait = true);
    // The parts of finish() for a caller that waits for other programs itself: completes every
    // started removal without waiting for anybody, and settles once what they held; true when
    // nothing is left to settle.
    void completeAll();
    bool settleOnce(bool lastChance = false);

    // The private name a file is moved to while its removal is pending, and back. The owner
    // is a string of decimal digits, or two of them joined by '_' (process id and number).
    static std::string privateName(const std::string& name, const std::string& owner);
    static std::optional<std::string> originalName(std::string_view privateName);
    // The second name of a file given back by a hard link while somebody still held it at the
    // end of the run, and whether `name` is one: recovery removes it once nobody holds the file.
    static std::string givenBackName(const std::string& name, const std::string& owner);
    static bool isGivenBackName(std::string_view name);
    // True for a private name whose owner is a remover of a process with this one's id.
    static bool ofThisProcessId(std::string_view privateName);
    // The private subdirectory of a remover of the owner `owner`, and whether `name` is one.
    static std::string privateDirectoryName(const std::string& owner);
    static bool isPrivateDirectoryName(std::string_view name);
    // The private name this remover moves `name` to, until the next finish().
    std::string privateNameFor(const std::string& name) const { return privateName(name, owner_); }
    // Where, relative to the directory, a file that remove() takes now stands while its removal
    // is pending, until the next finish(): under its own name in this remover's private
    // subdirectory, where the remover makes one, or else under its private name.
    // Under the run's directory for one of many removers (see RunKnowledge::directoryIn()).
    std::string pendingPathFor(const std::string& name) const {
        const bool own = ownDir_ >= 0 || (!ownDirRefused_ && run_ && run_->ownDirectories &&
                                          run_->openMoves.load() != OpenMoves::refused);
        if (!own)
            return privateNameFor(name);
        const std::string path = privateDirectoryName(owner_) + "/" + name;
        return oneOfMany_ ? run_->directoryName() + "/" + path : path;
    }

    // Whether a removal of this process is under way on the file `device`:`inode`: from just
    // before the file is moved to its private name until its removal is complete, the file
    // unlinked or its name given back and the private name gone. Recovery leaves such a file
    // alone, whatever the kernel's lock table shows of it.
    static bool underWayHere(dev_t device, ino_t inode);

private:
    struct Pending {
        int fd;   // -1 where the file was moved without it (see remove())
        int from; // the directory of `aside`: the base directory or the private one
        dev_t device;
        ino_t inode;
        std::string name;
        std::string aside;
        bool isDummy = true; // false for a placeholder that another program opened
    };
    void complete(const Pending& p);
    bool unlinkHeld(const Pending& p);
    void giveBack(int from, const std::string& aside, const std::string& name, dev_t device,
                  ino_t inode, bool withoutDescriptor);
    // Gives the file `aside` in `from` its name back without replacing anything; one moved
    // without the remover's descriptor only while nobody holds it (EBUSY else). `aside` is
    // where the file stands afterwards where it keeps a private name.
    int giveBackFrom(int from, std::string& aside, const std::string& name, bool withoutDescriptor,
                     bool* oldNameLeft = nullptr);
    int ownDirectory();
    // The placeholder that `name` goes over in the private subdirectory `into`; `held` gets
    // its descriptor where one is held across the move.
    bool makePlaceholder(int into, const std::string& name, int* held);
    void keepOpenedPlaceholder(platform::Fd& placeholder, const std::string& name);
    void dropOwnDirectory();
    void giveBackOpened(const Pending& p);
    bool settleLetGo(Pending& p);
    // An empty dummy whose name was taken while it waited to be let go: removed, kept (it
    // holds bytes by now, or is another file), or held again (opened, or leased by another),
    // and put into letGoAgain_.
    enum class Unused { removed, kept, heldAgain };
    Unused removeIfStillUnused(const Pending& p);
    bool rescueUnlinked(const Pending& p, bool lastChance);
    bool settleHeld(Pending& p);
    void completeDue();
    // Whether `p` stands under a private name in the base directory of a file system whose
    // renames cannot refuse to replace (see "Directory growth" above).
    bool keepsDirectoryTight(const Pending& p);
    std::atomic<OpenMoves>& openMoves() { return run_ ? run_->openMoves : openMoves_; }
    void takeTurnToFindOut();
    void learnOpenMoves(OpenMoves how);
    bool removeClosed(const std::string& name);
    // Whether the private name of `name` is known to be free (see RunKnowledge::ownNamesFree);
    // the name counts as taken from then on.
    bool ownNameFree(const std::string& name);
    platform::RenameKnowledge* renameKnowledge() { return run_ ? &run_->renames : &renames_; }
    int openForRemoval(const std::string& name);

    // A name given back by a hard link: the private name stays until the other program's open
    // has come through (see settleLingering()).
    struct Lingering {
        int fd; // the remover's own, or -1
        int from;
        std::string aside;
        std::string name;
        dev_t device;
        ino_t inode;
    };
    std::vector<Lingering> lingering_;
    bool settleLingering(const Lingering& l, bool lastChance);
    bool dropLingering(const Lingering& l);
    // Unlinked while somebody's open came through: their content is copied back (see
    // rescueUnlinked()).
    std::vector<Pending> unlinkedInUse_;
    // Refused a give-back while held open (an SMB share): tried again at the end.
    std::vector<Pending> held_;
    // Opened by another program while the removal was pending, and not given back yet: the
    // name was taken, or only a copy can give it back. Settled once they let go.
    std::vector<Pending> letGo_;
    std::vector<Pending> letGoAgain_; // joins letGo_ after each look at it
    // Unlinked under an unbroken lease, their descriptors held a few files longer (see
    // unlinkHeld()), oldest first.
    std::deque<Pending> closing_;
    void closeUnlinked(std::size_t keep);
    // Placeholders in the private subdirectory that another program opened before the dummy
    // went over them (see remove()), and what shows it: the subdirectory's opens.
    std::vector<Pending> placeholders_;
    int ownDirWatch_ = -1;
    std::set<std::string> openedThere_;
    bool placeholderOpened(const std::string& name);
    bool settlePlaceholder(const Pending& p, bool lastChance);

    int dirFd_;
    std::size_t depth_;
    std::vector<Pending> pending_; // oldest first
    std::size_t next_ = 0;         // first entry of pending_ not yet completed
    std::size_t removed_ = 0;
    std::string owner_;           // part of the private names, new after each finish()
    std::set<std::string> named_; // the names removed since then: a second one is looked up first
    platform::RenameKnowledge renames_;                    // where the remover belongs to no run
    std::atomic<OpenMoves> openMoves_{OpenMoves::unknown}; // likewise
    bool tryingOpenMoves_ = false; // this remover's move finds out for the run
    RunKnowledge* run_;
    bool oneOfMany_;
    // The private subdirectory, opened once the first file goes there (-1 before and after),
    // in the directory ownDirParent_: the base directory, or the run's directory.
    int ownDir_ = -1;
    int ownDirParent_ = -1;
    bool ownDirRefused_ = false;  // could not be made: the files stay in the base directory
    bool symlinkRefused_ = false; // placeholders are empty files, held open across the move
    struct stat ownDirStat_ {};
};

// A delete run's turn in its directory. The removers of two runs in one directory at once (two
// copies of the program) would each take the other's open of a dummy for another program's, and
// each keep the file: a run takes the turn before anything else and keeps it to its end, and a
// second run waits for it. It is a lock on the directory that only removers take (flock, which
// FUSE file systems keep on this machine), so it knows only the runs of this machine, as the
// leases do.
class DirectoryTurn {
public:
    // Waits until the turn is this run's, or until `stopped` answers true (then it is not held).
    DirectoryTurn(int dirFd, const std::function<bool()>& stopped);
    ~DirectoryTurn();
    DirectoryTurn(const DirectoryTurn&) = delete;
    DirectoryTurn& operator=(const DirectoryTurn&) = delete;
    bool held() const { return held_; }
    // Lets the next run have the turn: once a run's files are done, all that is left of it is
    // what other programs hold, marked as this remover's by its locks.
    void pass();

private:
    int fd_ = -1;
    bool held_ = false;
};

} // namespace morlaken::removal
