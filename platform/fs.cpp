#include "platform/fs.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace morlaken::platform {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

bool sameFile(const struct stat& a, dev_t dev, ino_t ino) {
    return a.st_dev == dev && a.st_ino == ino;
}

bool isUnprotectedEmptyFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_size == 0 && (st.st_mode & 0222) != 0;
}

// A broken write lease is announced with SIGIO, whose default action ends the process.
// The program only ever looks at the lease state, so the signal itself is not wanted.
void ignoreLeaseBreakSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGIO, &ignore, nullptr);
        }
    });
}

// Unlinks `path` if it still names the file identified by dev/ino and that file is still an
// unprotected empty regular file.
bool unlinkIfStillSame(const std::string& path, dev_t dev, ino_t ino) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || !sameFile(now, dev, ino) ||
        !isUnprotectedEmptyFile(now))
        return false;
    return ::unlink(path.c_str()) == 0;
}

} // namespace

std::vector<DirEntry> searchDirectory(const std::string& dir, bool (*match)(std::string_view)) {
    std::vector<DirEntry> out;
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return out;
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(dfd));
    if (!d) {
        ::close(dfd);
        return out;
    }
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e)
            break;
        const std::string_view name(e->d_name);
        if (name == "." || name == ".." || !match(name))
            continue;
        DirEntry entry{std::string(name), 0};
        if (e->d_type != DT_DIR) {
            struct stat st {};
            if (::fstatat(dfd, e->d_name, &st, 0) == 0 && !S_ISDIR(st.st_mode))
                entry.size = static_cast<std::uint64_t>(st.st_size);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

PathInfo lookUp(const std::string& path) {
    PathInfo info;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        info.error = errno;
        return info;
    }
    info.exists = true;
    info.isDirectory = S_ISDIR(st.st_mode);
    info.isRegular = S_ISREG(st.st_mode);
    info.readOnly = info.isRegular && (st.st_mode & 0222) == 0;
    info.size = info.isDirectory ? 0 : static_cast<std::uint64_t>(st.st_size);
    info.device = st.st_dev;
    info.inode = st.st_ino;
    return info;
}

int createEmptyFileExclusive(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return errno;
    if (::close(fd) != 0)
        return errno;
    return 0;
}

bool removeUnusedEmptyFile(const std::string& path, const PathInfo& seen) {
    if (!seen.exists || !seen.isRegular || seen.readOnly || seen.size != 0)
        return false;

    // O_NONBLOCK: if another program holds a lease on the file, do not wait for it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == EWOULDBLOCK)
            return false; // somebody else's lease: in use
        // Not readable for us: no lease can be taken, fall back to the identity check.
        return (errno == EACCES || errno == EPERM) && unlinkIfStillSame(path, seen.device, seen.inode);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !sameFile(st, seen.device, seen.inode) ||
        !isUnprotectedEmptyFile(st))
        return false;

    // A write lease is granted only while no other open file description of the file exists,
    // so it proves that no other program has the dummy open. Anyone opening it from now on has
    // to break the lease first, which F_GETLEASE shows.
    ignoreLeaseBreakSignal();
    if (::fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0) {
        if (errno == EAGAIN || errno == EBUSY)
            return false; // open elsewhere
        // File systems without leases, or files of another owner: only the identity check.
        return unlinkIfStillSame(path, seen.device, seen.inode);
    }
    bool removed = false;
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && sameFile(now, st.st_dev, st.st_ino) &&
        isUnprotectedEmptyFile(now) && ::fcntl(fd.get(), F_GETLEASE) == F_WRLCK)
        removed = ::unlink(path.c_str()) == 0;
    ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    return removed;
}

bool isDirectory(const std::string& path) {
    if (path.empty())
        return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string executableDirectory() {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0)
        return "/";
    buf.resize(static_cast<std::size_t>(n));
    const auto slash = buf.rfind('/');
    return slash == std::string::npos ? std::string("/") : buf.substr(0, slash + 1);
}

} // namespace morlaken::platform
