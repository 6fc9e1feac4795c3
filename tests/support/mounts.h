#pragma once

// Real file systems for tests, mounted the way users get them: an NTFS image through ntfs-3g,
// an exFAT image on a loop device through exfat-fuse, a FAT image through fusefat, and a
// bindfs view of a plain directory, which stands in for a share: what is written into the
// directory behind it is what another machine does. Mounting needs root, /dev/fuse, a loop
// device for exFAT and the tools; where any of them is missing, missing() names it.

#include "support/tempdir.h"

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace morlaken::test {

enum class FsKind { ntfs, exfat, fat, bindfs };

inline const char* fsName(FsKind kind) {
    switch (kind) {
    case FsKind::ntfs: return "NTFS";
    case FsKind::exfat: return "exFAT";
    case FsKind::fat: return "FAT";
    case FsKind::bindfs: return "bindfs";
    }
    return "?";
}

// Runs a command quietly; its exit status, or -1. `output` receives what it printed.
inline int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = -1;
    const int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (output)
        *output = text;
    if (err != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool haveCommand(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

constexpr std::uint32_t kFuseMagic = 0x65735546;

inline bool isFuseMount(const std::string& path) {
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 && static_cast<std::uint32_t>(fs.f_type) == kFuseMagic;
}

class TestMount {
public:
    explicit TestMount(FsKind kind) : kind_(kind) {
        point_ = work_.file("mnt");
        work_.mkdir("mnt");
        if (::geteuid() != 0) {
            missing_ = "root (to mount)";
            return;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            missing_ = "/dev/fuse";
            return;
        }
        mount();
    }
    ~TestMount() { unmount(); }
    TestMount(const TestMount&) = delete;
    TestMount& operator=(const TestMount&) = delete;

    bool mounted() const { return mounted_; }
    // What this machine lacks for the mount, or why it failed; empty when mounted.
    const std::string& missing() const { return missing_; }
    // The mounted directory, as the program sees it.
    const std::string& path() const { return point_; }
    std::string file(const std::string& name) const { return point_ + "/" + name; }
    // bindfs only: the directory behind the mount, where "another machine" writes.
    std::string backing() const { return work_.file("backing"); }

    void unmount() {
        if (mounted_) {
            // The daemon lets go of the image once the kernel has given up the mount.
            if (::umount2(point_.c_str(), 0) != 0)
                ::umount2(point_.c_str(), MNT_DETACH);
            mounted_ = false;
        }
        if (!loop_.empty()) {
            runCommand({"losetup", "-d", loop_});
            loop_.clear();
        }
    }

private:
    bool need(const std::string& command) {
        if (haveCommand(command))
            return true;
        missing_ = command + " (not installed)";
        return false;
    }

    void mount() {
        const std::string image = work_.file("image");
        std::string out;
        std::vector<std::string> mountCommand;
        switch (kind_) {
        case FsKind::ntfs:
            if (!need("mkntfs") || !need("ntfs-3g"))
                return;
            if (runCommand({"truncate", "-s", "16M", image}) != 0 ||
                runCommand({"mkntfs", "-F", "-Q", "-q", image}, &out) != 0) {
                missing_ = "mkntfs failed: " + out;
                return;
            }
            mountCommand = {"ntfs-3g", image, point_};
            break;
        case FsKind::fat:
            if (!need("mkfs.vfat") || !need("fusefat"))
                return;
            if (runCommand({"mkfs.vfat", "-C", image, "16384"}, &out) != 0) {
                missing_ = "mkfs.vfat failed: " + out;
                return;
            }
            mountCommand = {"fusefat", "-o", "rw+", image, point_};
            break;
        case FsKind::exfat:
            if (!need("mkfs.exfat") || !need("mount.exfat-fuse") || !need("losetup"))
                return;
            if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
                missing_ = "a loop device (/dev/loop-control)";
                return;
            }
            if (runCommand({"truncate", "-s", "16M", image}) != 0 ||
                runCommand({"losetup", "-f", "--show", image}, &out) != 0) {
                missing_ = "a free loop device: " + out;
                return;
            }
            loop_ = out.substr(0, out.find('\n'));
            if (runCommand({"mkfs.exfat", loop_}, &out) != 0) {
                missing_ = "mkfs.exfat failed: " + out;
                return;
            }
            mountCommand = {"mount.exfat-fuse", loop_, point_};
            break;
        case FsKind::bindfs:
            if (!need("bindfs"))
                return;
            work_.mkdir("backing");
            mountCommand = {"bindfs", backing(), point_};
            break;
        }
        if (runCommand(mountCommand, &out) != 0) {
            missing_ = mountCommand.front() + " failed: " + out;
            return;
        }
        // The daemon has mounted before it returns; give a slow one a moment all the same.
        for (int i = 0; i < 100 && !isFuseMount(point_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        mounted_ = isFuseMount(point_);
        if (!mounted_)
            missing_ = mountCommand.front() + " did not mount";
    }

    FsKind kind_;
    TempDir work_;
    std::string point_;
    std::string loop_;
    bool mounted_ = false;
    std::string missing_;
};

} // namespace morlaken::test
