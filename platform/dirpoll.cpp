#include "platform/dirpoll.h"

#include "platform/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/vfs.h>

namespace morlaken::platform {

namespace {

// statfs f_type values (linux/magic.h and the file systems' own headers).
constexpr std::uint32_t kRemoteTypes[] = {
    0x6969,     // NFS
    0x517B,     // SMB
    0xFF534D42, // CIFS
    0xFE534D42, // SMB2
    0x01021997, // 9p
    0x00C36400, // Ceph
    0x5346414F, // AFS
    0x6B414653, // kAFS
    0x73757245, // Coda
    0x0BD00BD0, // Lustre
    0x01161970, // GFS2
    0x7461636F, // OCFS2
    0x65735546, // FUSE
};

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

bool needsPolling(const std::string& dir) {
    std::string path = dir.empty() ? "/" : dir;
    for (int depth = 0; depth < 4096; ++depth) {
        struct statfs fs {};
        if (::statfs(path.c_str(), &fs) == 0) {
            const auto type = static_cast<std::uint32_t>(fs.f_type);
            return std::find(std::begin(kRemoteTypes), std::end(kRemoteTypes), type) !=
                   std::end(kRemoteTypes);
        }
        // A file system that answers with an error (a share whose daemon died: ENOTCONN; one
        // that fails: EIO) is one whose state can come back behind inotify's back.
        if (errno != ENOENT && errno != ENOTDIR)
            return errno != EACCES && errno != ENAMETOOLONG && errno != ELOOP;
        const std::string parent = parentDirectory(path);
        if (parent == path)
            return false;
        path = parent;
    }
    return false;
}

int callsInFlight(const std::string& dir) { return needsPolling(dir) ? kCallsInFlightOnShares : 1; }

bool DirectoryPoll::Look::operator==(const Look& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && sameTime(mtime, o.mtime) &&
           sameTime(ctime, o.ctime) && size == o.size && links == o.links;
}

DirectoryPoll::Look DirectoryPoll::lookAt() const {
    Look look;
    struct stat st {};
    // A failed stat or a non-directory gives the default look, so two misses in a row compare
    // equal.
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

NameSnapshot DirectoryPoll::names() const {
    NameSnapshot out;
    searchDirectory(dir_, [](std::string_view) { return false; }, 1, &out);
    return out;
}

void DirectoryPoll::rebase(NameSnapshot names) {
    if (last_.exists)
        names_ = std::move(names);
}

void DirectoryPoll::watch(const std::string& dir) {
    dir_ = dir;
    // The stat precedes the listing, so a change between the two still shows as a stat change at
    // the next poll.
    last_ = lookAt();
    names_ = last_.exists ? names() : NameSnapshot{};
    listings_ += last_.exists ? 1 : 0;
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
    // Must be computed before last_ is overwritten.
    const bool replaced = now.exists != last_.exists || now.device != last_.device || now.inode != last_.inode;
    last_ = now;
    if (!now.exists) {
        // Reports a disappearance once: the next poll finds no names and nothing replaced.
        const bool had = !names_.empty() || replaced;
        names_.clear();
        return had;
    }
    // With the default 4000 ms, polls 1 and 3 seconds after a change list again; one at 4 seconds
    // doesn't.
    if (!statChanged && !untrusted)
        return false;
    NameSnapshot listed = names();
    ++listings_;
    const bool differ = listed != names_;
    names_ = std::move(listed);
    return differ || replaced;
}

} // namespace morlaken::platform
