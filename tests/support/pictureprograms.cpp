// Picture programs that save the way no ready-made program does on demand, each run as a
// process of its own beside a delete run (tests/core/test_writers.cpp):
//
//   morlaken_pictureprograms hold NAME PICTURE MS
//       opens the dummy NAME for writing (no O_CREAT, no O_TRUNC), holds it MS milliseconds,
//       then writes the bytes of the file PICTURE into it and closes it.
//   morlaken_pictureprograms hold-rename NAME PICTURE MS
//       opens the dummy NAME for writing and holds it; MS/2 milliseconds later writes PICTURE
//       into a new file beside it and renames that over NAME; closes the dummy MS/2 later.
//   morlaken_pictureprograms private-names DIR PICTURES STEP
//       watches DIR (inotify) and the hidden private directories that appear in it, and opens
//       the dummy the moment it appears under a private name (".ImageNNNN.jpg.<owner>.deleting"
//       in DIR, or a dummy's name inside a hidden ".morlaken.<owner>.deleting" directory) for
//       writing, when NNNN is a multiple of STEP; writes PICTURES/ImageNNNN.jpg into it and
//       closes it. Once per number. Prints "ready" once it watches, then "opened N" and "saved
//       N" (or "failed N ERRNO") per dummy; ends at the end of its input.
//
// hold and hold-rename exit 0 when the picture was saved, 3 when NAME could not be opened
// (nothing was saved), 1 when a step after the open failed, 2 on wrong arguments.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace {

std::string readAll(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int holdThenWrite(const std::string& name, const std::string& picture, int ms) {
    const std::string bytes = readAll(picture);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return 3;
    pause(ms);
    const bool written = writeAll(fd, bytes);
    return ::close(fd) == 0 && written ? 0 : 1;
}

int holdThenRenameOver(const std::string& name, const std::string& picture, int ms) {
    const std::string bytes = readAll(picture);
    const int held = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    if (held < 0)
        return 3;
    pause(ms / 2);
    const auto slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : name.substr(0, slash);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::string temp = dir + "/.~" + base + "." + std::to_string(::getpid()) + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool saved = fd >= 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    if (fd >= 0)
        saved = ::close(fd) == 0 && saved;
    saved = saved && ::rename(temp.c_str(), name.c_str()) == 0;
    if (!saved)
        ::unlink(temp.c_str());
    pause(ms / 2);
    return ::close(held) == 0 && saved ? 0 : 1;
}

// The number of the dummy that a private name in DIR, or a name inside a private directory,
// stands for; -1 for any other name.
int dummyNumber(const std::string& name, bool inPrivateDirectory) {
    std::size_t at = 0;
    if (!inPrivateDirectory || name.front() == '.')
        at = 1; // ".ImageNNNN.jpg.<owner>.deleting"
    if (name.size() < at + 13 || name.compare(at, 5, "Image") != 0 ||
        name.compare(at + 9, 4, ".jpg") != 0)
        return -1;
    int n = 0;
    for (std::size_t i = at + 5; i < at + 9; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return -1;
        n = n * 10 + (name[i] - '0');
    }
    if (at == 1 && (name.size() < 9 || name.compare(name.size() - 9, 9, ".deleting") != 0))
        return -1;
    if (at == 0 && name.size() != 13)
        return -1;
    return n;
}

bool isPrivateDirectory(const std::string& name) {
    return name.starts_with(".morlaken.") && name.ends_with(".deleting");
}

class PrivateNameOpener {
public:
    PrivateNameOpener(std::string dir, std::string pictures, int step)
        : dir_(std::move(dir)), pictures_(std::move(pictures)), step_(step) {}

    int run() {
        watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (watch_ < 0 || !watchDirectory(dir_, false))
            return 2;
        say("ready");
        alignas(inotify_event) char buf[65536];
        for (;;) {
            pollfd p[2] = {{watch_, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR)
                return 1;
            if ((p[1].revents & (POLLIN | POLLHUP)) != 0) {
                char c;
                if (::read(STDIN_FILENO, &c, 1) <= 0)
                    return 0;
            }
            for (ssize_t n; (n = ::read(watch_, buf, sizeof buf)) > 0;) {
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                    const auto where = watched_.find(e->wd);
                    if (e->len == 0 || where == watched_.end())
                        continue;
                    // A dummy arrives under its private name by a rename; what is created
                    // there is the remover's placeholder, or a private directory.
                    const bool isDir = (e->mask & IN_ISDIR) != 0;
                    if (isDir || (e->mask & IN_MOVED_TO) != 0)
                        seen(where->second.first, e->name, where->second.second, isDir);
                }
            }
        }
    }

private:
    bool watchDirectory(const std::string& path, bool isPrivate) {
        const int wd =
            ::inotify_add_watch(watch_, path.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        if (wd < 0)
            return false;
        watched_[wd] = {path, isPrivate};
        // What came before the watch.
        if (isPrivate) {
            if (DIR* d = ::opendir(path.c_str())) {
                while (const dirent* e = ::readdir(d))
                    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                        seen(path, e->d_name, true, e->d_type == DT_DIR);
                ::closedir(d);
            }
        }
        return true;
    }

    void seen(const std::string& dir, const std::string& name, bool inPrivate, bool isDir) {
        if (isDir) {
            if (isPrivateDirectory(name))
                watchDirectory(dir + "/" + name, true);
            return;
        }
        const int n = dummyNumber(name, inPrivate);
        if (n < 0 || n % step_ != 0 || !tried_.insert(n).second)
            return;
        const std::string picture =
            readAll(pictures_ + "/" + name.substr(name.front() == '.' ? 1 : 0, 13));
        const int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        say("opened " + std::to_string(n));
        const bool written = writeAll(fd, picture);
        const int err = errno;
        if (::close(fd) == 0 && written)
            say("saved " + std::to_string(n));
        else
            say("failed " + std::to_string(n) + " " + std::to_string(written ? errno : err));
    }

    static void say(const std::string& line) {
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
    }

    std::string dir_;
    std::string pictures_;
    int step_;
    int watch_ = -1;
    std::map<int, std::pair<std::string, bool>> watched_; // watch -> directory, private
    std::set<int> tried_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 5)
        return 2;
    const std::string mode = argv[1];
    const int number = std::atoi(argv[4]);
    if (mode == "hold")
        return holdThenWrite(argv[2], argv[3], number);
    if (mode == "hold-rename")
        return holdThenRenameOver(argv[2], argv[3], number);
    if (mode == "private-names" && number > 0)
        return PrivateNameOpener(argv[2], argv[3], number).run();
    return 2;
}
