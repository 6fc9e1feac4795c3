/*
 * Holds an inotify watch on one directory or, while its name leads to none, on the nearest parent
 * that takes a watch. watch() stores the path and rearm() places the watch. drain() reads the
 * events and then calls rearm() itself if the directory went away or its parent saw something. At
 * most one of rootWd_ and parentWd_ is set between calls, and -1 means none.
 */
#include "watch/namechangewatch.h"

#include "platform/fs.h"

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

namespace morlaken::watch {

namespace {

constexpr uint32_t kRootMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR |
                               IN_EXCL_UNLINK | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kParentMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kNameChange = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// ENOTDIR also comes when a plain file bears the name, since the masks hold IN_ONLYDIR.
bool missing(int err) {
    return err == ENOENT || err == ENOTDIR;
}

} // namespace

NameChangeWatch::NameChangeWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

NameChangeWatch::~NameChangeWatch() {
    if (fd_ >= 0)
        ::close(fd_);
}

void NameChangeWatch::unwatch() {
    // Removing a watch queues an IN_IGNORED under its old number; with the field at -1, drain()
    // passes over it.
    for (int* wd : {&rootWd_, &parentWd_}) {
        if (*wd >= 0)
            ::inotify_rm_watch(fd_, *wd);
        *wd = -1;
    }
}

void NameChangeWatch::watch(const std::string& dir) {
    if (fd_ < 0)
        return;
    unwatch();
    root_ = dir;
    rearm();
}

bool NameChangeWatch::rearm() {
    if (fd_ < 0 || rootWd_ >= 0 || root_.empty())
        return false;
    if (!watchRoot()) {
        if (!missing(errno))
            return false; // there, but not to be watched: waiting for it to appear is pointless
        watchParent();
        if (!watchRoot()) // the name may have arrived before the parent was watched
            return false;
    }
    return true;
}

bool NameChangeWatch::watchRoot() {
    const int wd = ::inotify_add_watch(fd_, root_.c_str(), kRootMask);
    if (wd < 0)
        return false;
    // inotify gives one number per inode: a root that is a link to its watched parent gets the
    // parent's number back, and removing that would end the new watch.
    if (parentWd_ >= 0 && parentWd_ != wd)
        ::inotify_rm_watch(fd_, parentWd_);
    parentWd_ = -1;
    rootWd_ = wd;
    return true;
}

void NameChangeWatch::watchParent() {
    std::string dir = root_;
    // With root_ /a/b/c and only /a present, /a/b fails with ENOENT and /a is watched; once b
    // appears there, the next rearm() moves the watch to /a/b.
    for (int depth = 0; depth < 4096; ++depth) {
        const std::string parent = platform::parentDirectory(dir);
        const int wd = ::inotify_add_watch(fd_, parent.c_str(), kParentMask);
        if (wd >= 0) {
            if (parentWd_ >= 0 && parentWd_ != wd)
                ::inotify_rm_watch(fd_, parentWd_);
            parentWd_ = wd;
            return;
        }
        if (!missing(errno) || parent == dir)
            break;
        dir = parent;
    }
    if (parentWd_ >= 0)
        ::inotify_rm_watch(fd_, parentWd_);
    parentWd_ = -1;
}

bool NameChangeWatch::drain() {
    if (fd_ < 0)
        return false;
    bool changed = false;
    bool rootGone = false;
    bool parentEvent = false;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        for (ssize_t off = 0; off < n;) {
            inotify_event ev;
            std::memcpy(&ev, buf + off, sizeof ev);
            // Stepped on before the checks, so that the continue below cannot meet the same event
            // again.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            if (ev.mask & IN_Q_OVERFLOW) {
                changed = true;
                continue;
            }
            // Events of a directory watched before the last re-point are stale.
            if (ev.wd == rootWd_ && rootWd_ >= 0) {
                if (ev.mask & kGone)
                    rootGone = true;
                else if (!(ev.mask & IN_ISDIR) && (ev.mask & kNameChange))
                    changed = true;
            } else if (ev.wd == parentWd_ && parentWd_ >= 0) {
                // Only noted: rearming here would change both numbers while events queued under
                // the old ones are still being read.
                parentEvent = true;
            }
        }
    }
    if (rootGone) {
        // Removed, moved away or unmounted: whatever bears the name from now on is watched.
        ::inotify_rm_watch(fd_, rootWd_);
        rootWd_ = -1;
        changed = true;
        rearm();
    } else if (parentEvent) {
        // rearm() stands first because a change already noted from an overflow would otherwise
        // skip it.
        changed = rearm() || changed;
    }
    return changed;
}

} // namespace morlaken::watch
