#pragma once

// Looking for changed file names by polling, where inotify cannot see them: on a network file
// system or a FUSE mount, inotify sees only the calls made on this machine through this
// mount, not what another machine (or the process behind the mount) does.

#include "platform/fs.h"

#include <chrono>
#include <string>
#include <sys/stat.h>

namespace morlaken::watch {

// The file names (not subdirectories) of one directory, looked at again on each poll(). A
// look is cheap: the directory's own stat. The names are listed only when that stat changed,
// or while its time stamp is too young to be trusted: a time stamp with a coarse tick (FAT
// keeps two seconds, SFTP whole seconds, FAT's root directory none at all) stays the same
// when a second change follows the first within the tick, so a stat is trusted only once it
// has stood unchanged for longer than any such tick.
class DirectoryPoll {
public:
    using Clock = std::chrono::steady_clock;

    // How long a stat must stand unchanged before it is trusted.
    static constexpr std::chrono::milliseconds kSettle{4000};
    explicit DirectoryPoll(std::chrono::milliseconds settle = kSettle) : settle_(settle) {}

    // Looks at `dir` from now on and takes its first look.
    void watch(const std::string& dir);
    // One look. True when the file names (with their inode numbers, so that a file saved
    // over another by a rename counts) differ from the last look, or the directory went away,
    // came back or was replaced by another one.
    bool poll();
    // A listing of the directory that somebody else has just made (the list's refill), taken
    // as the last look: what it shows is not reported again.
    void rebase(platform::NameSnapshot names);
    // How many times the names were listed; for tests and benchmarks.
    std::size_t listings() const { return listings_; }

private:
    struct Look {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        timespec mtime{};
        timespec ctime{};
        off_t size = 0;
        nlink_t links = 0;
        bool operator==(const Look& o) const;
    };
    Look lookAt() const;
    platform::NameSnapshot names() const;

    std::chrono::milliseconds settle_;
    std::string dir_;
    Look last_;
    platform::NameSnapshot names_; // sorted
    Clock::time_point changed_{};  // when the stat last changed
    std::size_t listings_ = 0;
};

} // namespace morlaken::watch
