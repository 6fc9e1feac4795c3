#pragma once

// What the benchmarks on a share do around a timed run: a directory of the run's own, made
// behind the mount so that the mount has not seen it, filled with dummies and pictures there,
// counted there afterwards, and the shell tool that the run is timed against.

#include "dummies/dummies.h"
#include "support/mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace morlaken::bench {

// Every tenth file gets content: a picture, which a delete run keeps.
constexpr int kPictureEvery = 10;

inline bool isPicture(int n) {
    return n % kPictureEvery == kPictureEvery / 2;
}

// A directory the mount has not seen yet, made behind it: its name as seen through the mount
// and behind it.
struct RunDir {
    std::string mounted;
    std::string backing;
};

inline RunDir freshDir(const morlaken::test::TestMount& share) {
    static int serial = 0;
    const std::string name = "run" + std::to_string(++serial);
    RunDir dir{share.file(name), share.backing() + "/" + name};
    ::mkdir(dir.backing.c_str(), 0777);
    return dir;
}

// The dummies 0..count-1 behind the mount, the pictures among them with content.
inline void fill(const std::string& dir, int count) {
    for (int n = 0; n < count; ++n) {
        const int fd = ::open((dir + "/" + morlaken::dummyFileName(n)).c_str(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (isPicture(n))
            (void)!::write(fd, "JFIF", 4);
        ::close(fd);
    }
}

struct Census {
    int empty = 0;
    int pictures = 0;
    int others = 0; // anything else, a private name or directory of an unfinished run among them
    std::string firstOther;

    std::string text() const {
        return std::to_string(empty) + " empty, " + std::to_string(pictures) + " pictures, " +
               std::to_string(others) + " other entries" +
               (others > 0 ? " (" + firstOther + ")" : "");
    }
};

// What is in a directory, counted behind the mount.
inline Census census(const std::string& dir) {
    Census c;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return c;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        if (!morlaken::isDummyFileName(name) ||
            ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            if (c.others++ == 0)
                c.firstOther = name;
        } else if (st.st_size == 0)
            ++c.empty;
        else
            ++c.pictures;
    }
    ::closedir(d);
    return c;
}

// Runs a tool with no input and its output thrown away; true when it succeeded.
inline bool runTool(const std::vector<std::string>& argv) {
    const pid_t pid = morlaken::test::spawnCommand(argv, -1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The floor of a delete run: find deleting the empty dummies of `dir`, one unlink after the
// other. True when it succeeded.
inline bool findDeletesEmptyDummies(const std::string& dir) {
    return runTool({"find", dir, "-maxdepth", "1", "-name", "Image*.jpg", "-empty", "-delete"});
}

} // namespace morlaken::bench
