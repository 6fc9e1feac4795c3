#include "platform/savefile.h"

#include "platform/descriptor.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace morlaken::platform {

namespace {

int closeKeepingError(int fd, int err) {
    const int closed = ::close(fd);
    if (err == 0 && closed != 0)
        err = errno;
    return err;
}

// Writes all of `data` at `offset`. Returns 0 or the errno.
int writeAllAt(int fd, std::string_view data, off_t offset) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return 0;
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a chain of symbolic links ends at; the path itself when it is no link or names
// nothing yet.
int resolveLinks(std::string& path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return 0;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0)
            return errno;
        target.resize(static_cast<std::size_t>(n));
        path = (target.front() == '/') ? target : directoryOf(path) + "/" + target;
    }
    return ELOOP;
}

// Temporary files of `path` are named "<prefix><digits>.tmp" beside it.
std::string temporaryPrefix(const std::string& path) {
    return "." + nameOf(path) + ".";
}

// A new, empty temporary file beside `path`, created with 0666 less the umask.
int createTemporary(const std::string& path, std::string* tempPath) {
    static std::mt19937_64 rng{std::random_device{}()};
    const std::string stem = directoryOf(path) + "/" + temporaryPrefix(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        *tempPath = stem + std::to_string(rng() % 1000000000u) + ".tmp";
        const int fd =
            ::open(tempPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Refusals that only say the file system keeps no modes or owners (FAT, many FUSE mounts):
// copying them onto the new file is best effort.
bool keepsNoOwnership(int err) {
    return err == ENOSYS || err == EPERM || err == EOPNOTSUPP;
}

// The file system cannot put a new file in the old one's place, or not by a name of ours: the
// checked in-place rewrite is left.
bool cannotReplace(int err) {
    return err == EACCES || err == EPERM || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP ||
           err == EBUSY || err == EXDEV || err == EEXIST || err == ENOTEMPTY || err == ETXTBSY;
}

// A file system that refuses to sync a directory (EINVAL) has nothing to sync there.
void syncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Takes the writer's lock on `fd`, waiting for another holder for a bounded time only: a
// program that keeps the file locked must not freeze the window. EWOULDBLOCK when the time is
// up; a file system without locks (ENOLCK, EINVAL) lets the write go on without one.
int lockForWriting(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return 0;
        if (std::chrono::steady_clock::now() >= deadline)
            return EWOULDBLOCK;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Rewrites the existing file in place, for a directory that takes no new file. The room for
// the whole new text is reserved (and synced) first, so that running out of space fails while
// the old text is still whole.
int rewriteInPlace(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return closeKeepingError(fd, errno);
    if (!S_ISREG(st.st_mode))
        return closeKeepingError(fd, EINVAL);
    // Two copies writing in place at once must not interleave.
    if (const int err = lockForWriting(fd))
        return closeKeepingError(fd, err);
    const off_t oldSize = st.st_size;
    const auto newSize = static_cast<off_t>(data.size());
    if (newSize > oldSize) {
        int err = ::fallocate(fd, 0, 0, newSize) == 0 ? 0 : errno;
        if (err == EOPNOTSUPP || err == ENOSYS) // reserve by writing the part beyond the end
            err = writeAllAt(fd, data.substr(static_cast<std::size_t>(oldSize)), oldSize);
        if (err == 0 && ::fsync(fd) != 0)
            err = errno;
        if (err != 0) {
            if (::ftruncate(fd, oldSize) == 0)
                ::fsync(fd);
            return closeKeepingError(fd, err);
        }
    }
    int err = writeAllAt(fd, data, 0);
    if (err == 0 && newSize < oldSize && ::ftruncate(fd, newSize) != 0)
        err = errno;
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    return closeKeepingError(fd, err);
}

// Temporary files of `path` that writers killed before they were done left behind: of the
// writer's own pattern, older than a minute, and not locked, so that no running writer has
// them. They are removed; nothing else is touched.
void removeStaleTemporaries(const std::string& path) {
    const std::string stem = temporaryPrefix(path);
    const DirStream d = openDirStream(AT_FDCWD, directoryOf(path).c_str());
    if (!d)
        return;
    const int dfd = ::dirfd(d.get());
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    while (const dirent* e = ::readdir(d.get())) {
        const std::string_view name(e->d_name);
        if (name.size() <= stem.size() + 4 || !name.starts_with(stem) || !name.ends_with(".tmp"))
            continue;
        const std::string_view digits = name.substr(stem.size(), name.size() - stem.size() - 4);
        if (digits.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        const int fd =
            ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            continue;
        const Fd guard(fd);
        struct stat st {
        }, there{};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            now.tv_sec - st.st_mtim.tv_sec < kStaleAfterSeconds ||
            ::flock(fd, LOCK_EX | LOCK_NB) != 0)
            continue;
        if (::fstatat(dfd, e->d_name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            there.st_dev == st.st_dev && there.st_ino == st.st_ino)
            ::unlinkat(dfd, e->d_name, 0);
    }
}

} // namespace

std::optional<std::string> readRegularFile(const std::string& path, int* error,
                                           std::size_t maxBytes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *error = errno;
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = EINVAL;
        return std::nullopt;
    }
    // O_NONBLOCK: should the entry have been swapped for a FIFO meanwhile, do not wait on it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = errno;
        return std::nullopt;
    }
    const Fd guard(fd);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = EINVAL;
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        *error = EFBIG;
        return std::nullopt;
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = errno;
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() > maxBytes) { // grew while being read
            *error = EFBIG;
            return std::nullopt;
        }
    }
    return data;
}

namespace {

int replaceResolved(const std::string& target, std::string_view data) {
    struct stat old {};
    const bool existed = ::lstat(target.c_str(), &old) == 0;
    if (!existed && errno != ENOENT)
        return errno;
    if (existed && !S_ISREG(old.st_mode))
        return S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
    // A file that may not be written is not replaced either, even where its directory would
    // allow the rename. Without any write bit it is read-only for everybody, root included.
    if (existed && (old.st_mode & 0222) == 0)
        return EACCES;
    if (existed && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return errno;

    std::string temp;
    const int fd = createTemporary(target, &temp);
    if (fd < 0) {
        const int err = errno;
        const bool noNewFile = cannotReplace(err) || err == ENOSPC || err == EDQUOT;
        return (existed && noNewFile) ? rewriteInPlace(target, data) : err;
    }
    // Marks the temporary file as a running writer's: see removeStaleTemporaries().
    ::flock(fd, LOCK_EX | LOCK_NB);
    int err = writeAllAt(fd, data, 0);
    if (err == 0 && existed) {
        if (::fchmod(fd, old.st_mode & 07777) != 0 && !keepsNoOwnership(errno))
            err = errno;
        else if (::fchown(fd, old.st_uid, old.st_gid) != 0 && !keepsNoOwnership(errno))
            err = errno;
    }
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    err = closeKeepingError(fd, err);
    bool renameRefused = false;
    if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) {
        err = errno;
        renameRefused = true;
    }
    if (err != 0) {
        ::unlink(temp.c_str());
        return (existed && renameRefused && cannotReplace(err)) ? rewriteInPlace(target, data)
                                                                : err;
    }
    syncDirectory(directoryOf(target));
    return 0;
}

} // namespace

int replaceFile(const std::string& path, std::string_view data) {
    std::string target = path;
    if (const int err = resolveLinks(target))
        return err;
    const int err = replaceResolved(target, data);
    if (err == 0)
        removeStaleTemporaries(target);
    return err;
}

} // namespace morlaken::platform
