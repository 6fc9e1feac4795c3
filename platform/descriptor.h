#pragma once

// Small owners of descriptors for the platform layer's own use.

#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace morlaken::platform {

// Closes its descriptor with the object unless released.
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
    // Closes the descriptor now.
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// A stream of the entries of the directory `path` names relative to `dirFd` (AT_FDCWD for
// the working directory); empty when it cannot be opened. The stream owns its descriptor.
inline DirStream openDirStream(int dirFd, const char* path) {
    const int fd = ::openat(dirFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    DirStream d(::fdopendir(fd));
    if (!d)
        ::close(fd);
    return d;
}

} // namespace morlaken::platform
