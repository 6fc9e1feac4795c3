/*
 * Detects changes to one directory's file names by comparing its stat and, when needed, a fresh
 * listing with what the previous poll kept. watch() sets the baseline that poll() compares against
 * and then replaces, so each difference is reported once. rebase() swaps in a newer listing but
 * leaves the stat alone.
 */
#include "watch/dirpoll.h"

#include "platform/fs.h"

#include <utility>

namespace morlaken::watch {

namespace {

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

bool DirectoryPoll::Look::operator==(const Look& o) const {
    return exists == o.exists && device == o.device && inode == o.inode &&
           sameTime(mtime, o.mtime) && sameTime(ctime, o.ctime) && size == o.size &&
           links == o.links;
}

DirectoryPoll::Look DirectoryPoll::lookAt() const {
    Look look;
    struct stat st {};
    // An empty path, a failed stat and a non-directory all give the same default Look, so they
    // compare equal.
    if (dir_.empty() || ::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return look;
    look.exists = true;
    look.device = st.st_dev;
    look.inode = st.st_ino;
    look.mtime = st.st_mtim;
    look.ctime = st.st_ctim;
    look.size = st.st_size;
    look.links = st.st_nlink;
    return look;
}

platform::NameSnapshot DirectoryPoll::names() const {
    platform::NameSnapshot out;
    searchDirectory(
        dir_, [](std::string_view) { return false; }, &out);
    return out;
}

void DirectoryPoll::rebase(platform::NameSnapshot names) {
    if (last_.exists)
        names_ = std::move(names);
}

void DirectoryPoll::watch(const std::string& dir) {
    dir_ = dir;
    last_ = lookAt();
    names_ = last_.exists ? names() : platform::NameSnapshot{};
    listings_ += last_.exists ? 1 : 0;
    // Starts the settle time, so early polls list the names even if the stat matches.
    changed_ = Clock::now();
}

bool DirectoryPoll::poll() {
    const Look now = lookAt();
    const auto time = Clock::now();
    const bool statChanged = !(now == last_);
    if (statChanged)
        changed_ = time;
    // No time stamp at all (FAT's root directory) is never to be trusted.
    const bool untrusted = now.mtime.tv_sec == 0 || time - changed_ < settle_;
    // Must be worked out before last_ is overwritten.
    const bool replaced =
        now.exists != last_.exists || now.device != last_.device || now.inode != last_.inode;
    last_ = now;
    if (!now.exists) {
        // An empty directory that vanishes is still reported through replaced; the next poll finds
        // both false.
        const bool had = !names_.empty() || replaced;
        names_.clear();
        return had;
    }
    // With a 4000 ms settle time, a change seen at 10 s keeps polls listing until 14 s.
    if (!statChanged && !untrusted)
        return false;
    platform::NameSnapshot listed = names();
    ++listings_;
    const bool differ = listed != names_;
    names_ = std::move(listed);
    return differ || replaced;
}

} // namespace morlaken::watch
