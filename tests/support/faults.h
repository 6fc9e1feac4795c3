#pragma once

// Real faults for tests: a small tmpfs that can be filled, a child process that can be
// killed or run as another user.

#include "support/tempdir.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morlaken::test {

// A tmpfs of `bytes` mounted on a fresh temporary directory. Needs the right to mount (CI
// runs as root); mounted() tells whether it worked.
class SmallTmpfs {
public:
    explicit SmallTmpfs(std::size_t bytes, const std::string& extraOptions = {}) {
        const std::string options = "size=" + std::to_string(bytes) + extraOptions;
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallTmpfs() {
        if (mounted_)
            ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const TempDir& dir() const { return dir_; }

    // Fills every free byte with one file, "ballast". Returns its size.
    std::size_t fill() const {
        const int fd =
            ::open(dir_.file("ballast").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        std::size_t total = 0;
        char block[4096] = {};
        for (std::size_t chunk = sizeof block; fd >= 0 && chunk > 0;) {
            const ssize_t n = ::write(fd, block, chunk);
            if (n > 0)
                total += static_cast<std::size_t>(n);
            else
                chunk /= 2;
        }
        if (fd >= 0)
            ::close(fd);
        return total;
    }
    void unfill() const { ::unlink(dir_.file("ballast").c_str()); }

private:
    TempDir dir_;
    bool mounted_ = false;
};

// `dir` made read-only in place by a read-only bind mount of itself: writing there fails even
// for root, as on a read-only medium. Needs the right to mount; mounted() tells.
class ReadOnlyBind {
public:
    explicit ReadOnlyBind(std::string dir) : dir_(std::move(dir)) {
        mounted_ = ::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (mounted_ &&
            ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            release();
    }
    ~ReadOnlyBind() { release(); }
    ReadOnlyBind(const ReadOnlyBind&) = delete;
    ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;

    bool mounted() const { return mounted_; }
    void release() {
        if (mounted_)
            ::umount2(dir_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

private:
    std::string dir_;
    bool mounted_ = false;
};

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// Starts `work` in a child process, which exits with its result. Fork only from the main
// thread: a child forked while another thread holds a lock (the allocator's) could hang.
inline pid_t startChild(const std::function<int()>& work) {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(work());
    return pid;
}

// Waits for the child and returns its exit status (-1 when it did not exit).
inline int exitStatusOf(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `work` in a child process and returns its exit status (-1 when it did not exit).
inline int inChild(const std::function<int()>& work) {
    return exitStatusOf(startChild(work));
}

// The unprivileged user the tests run parts of themselves as, where permission bits must
// count even though the suite runs as root.
constexpr uid_t kNobody = 65534;

} // namespace morlaken::test
