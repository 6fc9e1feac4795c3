#include "removal/checks.h"

#include "platform/descriptor.h"
#include "work/workers.h"

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

namespace morlaken::removal {

using namespace morlaken::platform;

bool statNow(int dirFd, const std::string& name, struct stat& st) {
    struct statx sx {};
    const int flags =
        AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC | (name.empty() ? AT_EMPTY_PATH : 0);
    if (::statx(dirFd, name.c_str(), flags,
                STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_ATIME | STATX_MTIME,
                &sx) != 0)
        return false;
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    return true;
}

bool unlinkIfStillSame(int dirFd, const std::string& name, dev_t dev, ino_t ino) {
    struct stat now {};
    if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(now, dev, ino) || !isUnprotectedEmptyFile(now))
        return false;
    return ::unlinkat(dirFd, name.c_str(), 0) == 0;
}

// Copies the content of `from` into `to`; how many bytes it copied, or -1.
off_t copyContent(int from, int to) {
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(from, buf, sizeof buf, at);
        if (n < 0)
            return -1;
        if (n == 0)
            return at;
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(to, buf + written, static_cast<std::size_t>(n - written));
            if (w <= 0)
                return -1;
            written += w;
        }
        at += n;
    }
}

bool sameContent(int aDir, const std::string& a, int bDir, const std::string& b) {
    constexpr off_t kLargest = 64 << 20;
    const Fd fa(::openat(aDir, a.c_str(), kLookInside));
    const Fd fb(::openat(bDir, b.c_str(), kLookInside));
    struct stat sa {
    }, sb{};
    if (fa.get() < 0 || fb.get() < 0 || ::fstat(fa.get(), &sa) != 0 ||
        ::fstat(fb.get(), &sb) != 0 || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) ||
        sa.st_size != sb.st_size || sa.st_size > kLargest)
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

bool removeDirectoryOnceEmptied(int parent, const std::string& name) {
    const auto started = std::chrono::steady_clock::now();
    const auto until = started + std::chrono::milliseconds(2000);
    // Looked at first: a FUSE file system checks a name that it has long known (a run's private
    // directory, made at its start) with a round trip, and within the removal that round trip
    // holds the parent's lock, where the other threads' removals wait.
    struct stat st {};
    (void)::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    for (;;) {
        if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        const int refused = errno;
        bool onlyHidden = true;
        std::vector<std::string> hidden;
        if (const DirStream d = openDirStream(parent, name.c_str()))
            while (const dirent* e = ::readdir(d.get())) {
                const std::string_view n(e->d_name);
                if (n.starts_with(".fuse_hidden"))
                    hidden.emplace_back(n);
                onlyHidden = onlyHidden && (n == "." || n == ".." || n.starts_with(".fuse_hidden"));
            }
        // A hidden name that stays is a file that another program still holds: it goes up into
        // the parent, where FUSE drops it at that program's close as it would have here, and
        // the directory can go now.
        bool movedUp = false;
        if (onlyHidden && (refused == ENOTEMPTY || refused == EBUSY))
            for (const std::string& h : hidden) {
                struct stat there {};
                if (::fstatat(parent, h.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 ||
                    errno != ENOENT)
                    continue; // the name is taken up there: the file stays
                movedUp =
                    ::renameat(parent, (name + "/" + h).c_str(), parent, h.c_str()) == 0 || movedUp;
            }
        if (movedUp)
            continue;
        // Refused while it shows nothing but hidden names, or nothing at all (a FUSE driver that
        // removes an unlinked file's data at the last close, a moment after it: ntfs-3g), it is
        // tried again. Other names keep it, unless they go within half a second (a FUSE driver
        // that shows a name removed a moment ago: exfat-fuse).
        if (refused != ENOTEMPTY && refused != EBUSY)
            return false;
        if (!onlyHidden &&
            std::chrono::steady_clock::now() >= started + std::chrono::milliseconds(500))
            return false;
        work::waitOnPurpose(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    }
}

} // namespace morlaken::removal
