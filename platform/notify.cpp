/*
 * Reports whether file names in one directory have changed, using a non-blocking inotify
 * descriptor that lasts as long as the object. watch() swaps the single watch on it, and drain()
 * empties the queue and boils it down to one yes or no.
 */
#include "platform/notify.h"

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

namespace morlaken::platform {

NameChangeWatch::NameChangeWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

NameChangeWatch::~NameChangeWatch() {
    if (fd_ >= 0)
        ::close(fd_);
}

void NameChangeWatch::watch(const std::string& dir) {
    if (fd_ < 0)
        return;
    if (wd_ >= 0) {
        ::inotify_rm_watch(fd_, wd_);
        wd_ = -1;
    }
    // An empty name just ends the watching.
    if (dir.empty())
        return;
    constexpr uint32_t mask =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), mask);
    // After a failure drain() still empties the queue, but only an overflow counts as a change.
    wd_ = wd >= 0 ? wd : -1;
}

bool NameChangeWatch::drain() {
    if (fd_ < 0)
        return false;
    bool changed = false;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
            // A signal interrupted the read, so events may still wait; other errors, such as an
            // empty queue, end the loop.
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        for (ssize_t off = 0; off < n;) {
            inotify_event ev;
            std::memcpy(&ev, buf + off, sizeof ev);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            if (ev.mask & IN_Q_OVERFLOW) {
                changed = true;
                continue;
            }
            // Events of a directory watched before the last re-point are stale.
            if (ev.wd != wd_ || (ev.mask & IN_ISDIR))
                continue;
            if (ev.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))
                changed = true;
        }
    }
    return changed;
}

} // namespace morlaken::platform
