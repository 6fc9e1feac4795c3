#include "platform/fs.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <cstdio>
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
    void release() { fd_ = -1; }

private:
    int fd_;
};

bool sameFile(const struct stat& a, dev_t dev, ino_t ino) {
    return a.st_dev == dev && a.st_ino == ino;
}

bool isUnprotectedEmptyFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_size == 0 && (st.st_mode & 0222) != 0;
}

// A broken write lease is announced with SIGIO, whose default action would end the process.
// The program asks each lease for its state instead, so the signal itself is not wanted.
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
    if (::lstat(path.c_str(), &st) != 0)
        return info;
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

bool EmptyFileRemover::remove(const std::string& path) {
    // O_NONBLOCK: if another program holds a lease on the file, do not wait for it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno != EACCES && errno != EPERM)
            return false; // missing, a symbolic link, in use under a lease, ...
        // Not readable for us, so no lease: remove it only if it still is the file looked up.
        const PathInfo seen = lookUp(path);
        if (!seen.exists || !seen.isRegular || seen.readOnly || seen.size != 0)
            return false;
        const bool ok = unlinkIfStillSame(path, seen.device, seen.inode);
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
        const bool ok = unlinkIfStillSame(path, st.st_dev, st.st_ino);
        removed_ += ok ? 1 : 0;
        return ok;
    }

    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (pid_.empty())
        pid_ = std::to_string(::getpid());
    std::string aside = dir + "." + name + "." + pid_ + ".deleting";
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
        return false;

    pending_.push_back({fd, st.st_dev, st.st_ino, path, std::move(aside)});
    guard.release();
    if (pending_.size() - next_ > depth_)
        complete(pending_[next_++]);
    return true;
}

void EmptyFileRemover::complete(const Pending& p) {
    Fd guard(p.fd);
    // What was moved must be the file that was checked: another program may have saved a
    // picture over the dummy's name between the check and the move. And while the lease is
    // unbroken, nobody else has opened that file since.
    struct stat now {};
    const bool same = ::lstat(p.aside.c_str(), &now) == 0 && sameFile(now, p.device, p.inode) &&
                      isUnprotectedEmptyFile(now);
    if (same && ::fcntl(p.fd, F_GETLEASE) == F_WRLCK && ::unlink(p.aside.c_str()) == 0) {
        ++removed_;
        return;
    }
    // Somebody opened it, or something else was moved: give the entry its name back. Should
    // the name have been taken meanwhile, the entry stays under its hidden name, never lost.
    ::renameat2(AT_FDCWD, p.aside.c_str(), AT_FDCWD, p.path.c_str(), RENAME_NOREPLACE);
}

std::size_t EmptyFileRemover::finish() {
    while (next_ < pending_.size())
        complete(pending_[next_++]);
    pending_.clear();
    next_ = 0;
    return removed_;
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
