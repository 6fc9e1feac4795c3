#include "platform/fs.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/file.h>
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

// Unlinks `name` if it still names the file identified by dev/ino and that file is still an
// unprotected empty regular file.
bool unlinkIfStillSame(int dirFd, const std::string& name, dev_t dev, ino_t ino) {
    struct stat now {};
    if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, dev, ino) ||
        !isUnprotectedEmptyFile(now))
        return false;
    return ::unlinkat(dirFd, name.c_str(), 0) == 0;
}

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

using DirStream = std::unique_ptr<DIR, DirCloser>;

// A stream of the entries of the directory `path` names relative to `dirFd` (AT_FDCWD for
// the working directory); empty when it cannot be opened. The stream owns its descriptor.
DirStream openDirStream(int dirFd, const char* path) {
    const int fd = ::openat(dirFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    DirStream d(::fdopendir(fd));
    if (!d)
        ::close(fd);
    return d;
}

constexpr std::string_view kPrivateSuffix = ".deleting";

} // namespace

std::vector<DirEntry> searchDirectory(const std::string& dir, bool (*match)(std::string_view)) {
    std::vector<DirEntry> out;
    const DirStream d = openDirStream(AT_FDCWD, dir.c_str());
    if (!d)
        return out;
    const int dfd = ::dirfd(d.get());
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

DirectoryHandle::DirectoryHandle(const std::string& path, bool forReading) {
    const int flags = (forReading ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC;
    fd_ = ::open(path.c_str(), flags);
    if (fd_ < 0)
        error_ = errno;
}

DirectoryHandle::~DirectoryHandle() {
    if (fd_ >= 0)
        ::close(fd_);
}

PathInfo lookUpAt(int dirFd, const std::string& name) {
    PathInfo info;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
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

int createEmptyFileAt(int dirFd, const std::string& name) {
    const int fd =
        ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return errno;
    if (::close(fd) != 0)
        return errno;
    return 0;
}

std::string EmptyFileRemover::privateName(const std::string& name, const std::string& owner) {
    return "." + name + "." + owner + std::string(kPrivateSuffix);
}

std::optional<std::string> EmptyFileRemover::originalName(std::string_view privateName) {
    if (privateName.size() <= 1 + kPrivateSuffix.size() || privateName.front() != '.' ||
        privateName.substr(privateName.size() - kPrivateSuffix.size()) != kPrivateSuffix)
        return std::nullopt;
    std::string_view rest = privateName.substr(1, privateName.size() - 1 - kPrivateSuffix.size());
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size())
        return std::nullopt;
    const std::string_view owner = rest.substr(dot + 1);
    if (owner.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return std::string(rest.substr(0, dot));
}

int EmptyFileRemover::openForRemoval(const std::string& name) {
    // O_NONBLOCK: if another program holds a lease on the file, do not wait for it.
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = ::openat(dirFd_, name.c_str(), flags);
    if (fd < 0 && outOfDescriptors(errno) && next_ < pending_.size()) {
        // The descriptors this run holds are its own pending removals: complete them.
        while (next_ < pending_.size())
            complete(pending_[next_++]);
        fd = ::openat(dirFd_, name.c_str(), flags);
    }
    return fd;
}

bool EmptyFileRemover::remove(const std::string& name) {
    const int fd = openForRemoval(name);
    if (fd < 0) {
        if (errno != EACCES && errno != EPERM)
            return false; // missing, a symbolic link, in use under a lease, ...
        // Not readable for us, so no lease: remove it only if it still is the file looked up.
        const PathInfo seen = lookUpAt(dirFd_, name);
        if (!seen.exists || !seen.isRegular || seen.readOnly || seen.size != 0)
            return false;
        const bool ok = unlinkIfStillSame(dirFd_, name, seen.device, seen.inode);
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
        const bool ok = unlinkIfStillSame(dirFd_, name, st.st_dev, st.st_ino);
        removed_ += ok ? 1 : 0;
        return ok;
    }
    // Marks the file as this remover's while it stands under its private name: recovery in
    // another copy of the program leaves it alone.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
        return false;

    if (owner_.empty())
        owner_ = std::to_string(::getpid());
    std::string aside = privateName(name, owner_);
    if (::renameat2(dirFd_, name.c_str(), dirFd_, aside.c_str(), RENAME_NOREPLACE) != 0)
        return false;

    pending_.push_back({fd, st.st_dev, st.st_ino, name, std::move(aside)});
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
    const bool same = ::fstatat(dirFd_, p.aside.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                      sameFile(now, p.device, p.inode) && isUnprotectedEmptyFile(now);
    if (same && ::fcntl(p.fd, F_GETLEASE) == F_WRLCK && ::unlinkat(dirFd_, p.aside.c_str(), 0) == 0) {
        ++removed_;
        return;
    }
    // Somebody opened it, or something else was moved: give the entry its name back. Should
    // the name have been taken meanwhile, the entry stays under its private name, where
    // recovery finds it again.
    ::renameat2(dirFd_, p.aside.c_str(), dirFd_, p.name.c_str(), RENAME_NOREPLACE);
}

std::size_t EmptyFileRemover::finish() {
    while (next_ < pending_.size())
        complete(pending_[next_++]);
    pending_.clear();
    next_ = 0;
    return removed_;
}

namespace {

enum class Outcome { removed, restored, left };

// Gives the private file `aside` the name `name` back when that name is free or holds only
// an empty regular file.
Outcome restore(int dirFd, const std::string& aside, const std::string& name) {
    if (::renameat2(dirFd, aside.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) == 0)
        return Outcome::restored;
    if (errno != EEXIST)
        return Outcome::left;
    const PathInfo there = lookUpAt(dirFd, name);
    if (!there.isRegular || there.size != 0)
        return Outcome::left;
    return ::renameat(dirFd, aside.c_str(), dirFd, name.c_str()) == 0 ? Outcome::restored
                                                                       : Outcome::left;
}

Outcome recoverOne(int dirFd, const std::string& aside, const std::string& name) {
    const int fd = ::openat(dirFd, aside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return Outcome::left; // under a lease (a running remover), a link, not ours to read
    Fd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Outcome::left;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return Outcome::left; // a running remover still holds it
    ignoreLeaseBreakSignal();
    const bool openElsewhere = ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0;
    if (!openElsewhere && isUnprotectedEmptyFile(st)) {
        if (unlinkIfStillSame(dirFd, aside, st.st_dev, st.st_ino))
            return Outcome::removed;
    }
    if (!openElsewhere)
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return restore(dirFd, aside, name);
}

} // namespace

Recovery recoverInterruptedRemovals(int dirFd) {
    Recovery result;
    const DirStream d = openDirStream(dirFd, ".");
    if (!d)
        return result;
    std::vector<std::pair<std::string, std::string>> found;
    while (const dirent* e = ::readdir(d.get())) {
        if (e->d_name[0] != '.')
            continue;
        if (auto name = EmptyFileRemover::originalName(e->d_name))
            found.emplace_back(e->d_name, std::move(*name));
    }
    for (const auto& [aside, name] : found) {
        switch (recoverOne(dirFd, aside, name)) {
        case Outcome::removed: ++result.removed; break;
        case Outcome::restored: ++result.restored; break;
        case Outcome::left: ++result.left; break;
        }
    }
    return result;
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
