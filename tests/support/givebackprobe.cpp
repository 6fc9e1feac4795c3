// Another program opens a dummy while the remover holds it aside, so the remover gives the
// name back, and writes a picture into it.
//
//   morlaken_givebackprobe DIR race     50 ms after that open, a third program creates a new
//                                       picture under the same name. Run under a tracer that
//                                       holds each rename back, the give-back and the new
//                                       picture meet.
//   morlaken_givebackprobe DIR cut      nothing more. Run under a tracer that fails the first
//                                       unlinks, a give-back by hard link is cut off half way.
//   morlaken_givebackprobe DIR recover  only the recovery, as at the program's next start,
//                                       after a run in the mode "cut".
//   morlaken_givebackprobe DIR late     the viewer's open comes through late, as on a busy
//                                       machine: its thread runs only when nothing else wants
//                                       the one processor the program may use, and a busy
//                                       thread wants it for a while after the remover lets go.
//   morlaken_givebackprobe DIR watcher  a program that watches the directory opens the private
//                                       name 100 ms after the dummy leaves its name and writes
//                                       its picture. Run under a tracer that holds each fcntl
//                                       back, the open comes after the remover has read its lease.
//
// A third argument "subdirectory" makes the remover one of a delete run's threads on a share:
// it moves the dummy into a private subdirectory of its own, under the dummy's own name, and
// knows its private names free where the run's recovery found none of its process id.
//
// Exits 0 when every picture is on the drive afterwards (a create that was refused because the
// name was taken loses nothing) and, after a recovery, the dummy's picture is under its name
// with no private name left; 1 when not; 2 when the set-up failed.

#include "platform/fs.h"
#include "removal/recovery.h"
#include "removal/remover.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Whether a file of `dir`, or of a private subdirectory in it, holds `content`.
bool someFileHolds(const std::string& dir, const std::string& content) {
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
        if (morlaken::removal::EmptyFileRemover::isPrivateDirectoryName(e->d_name)) {
            found = found || someFileHolds(dir + "/" + e->d_name, content);
            continue;
        }
        const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW);
        if (fd < 0)
            continue;
        char buf[64] = {};
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        found = found || (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == content);
    }
    ::closedir(d);
    return found;
}

// The dummy's picture is under its name, and no private name or subdirectory of the program
// is left.
bool recoveredWhole(const std::string& dir, const std::string& name) {
    bool whole = true;
    char buf[16] = {};
    const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY);
    if (fd < 0 || ::read(fd, buf, sizeof buf) != 5 || std::string(buf) != "A-PIC") {
        std::puts("the dummy's picture is not under its name");
        whole = false;
    }
    if (fd >= 0)
        ::close(fd);
    DIR* d = ::opendir(dir.c_str());
    while (const dirent* e = d ? ::readdir(d) : nullptr) {
        if (morlaken::removal::EmptyFileRemover::originalName(e->d_name)) {
            std::printf("the private name %s was left\n", e->d_name);
            whole = false;
        }
    }
    if (d)
        ::closedir(d);
    return whole;
}

// The watcher's picture must end up under the dummy's name, with no private name left.
bool watcherKeepsItsPicture(const std::string& dir, const std::string& name,
                            morlaken::removal::EmptyFileRemover& remover) {
    // Where the dummy goes: its private name, or its own name in the remover's subdirectory.
    const std::string aside = remover.pendingPathFor(name);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_MOVED_FROM) < 0)
        return false;
    bool wrote = false;
    std::thread watcher([&] {
        alignas(inotify_event) char buf[4096];
        for (bool seen = false; !seen;) {
            const ssize_t n = ::read(watch, buf, sizeof buf);
            if (n <= 0)
                return;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                seen = seen || (e->len > 0 && name == e->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int fd = ::open((dir + "/" + aside).c_str(), O_WRONLY);
        if (fd < 0)
            return;
        wrote = ::write(fd, "A-PIC", 5) == 5;
        ::close(fd);
    });
    const bool started = remover.remove(name);
    remover.finish();
    watcher.join();
    ::close(watch);
    if (!started)
        return false;
    std::printf("the watcher wrote: %s\n", wrote ? "yes" : "no");
    // A FUSE file system keeps each name's size for a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    return !wrote || recoveredWhole(dir, name);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && (argc != 4 || std::strcmp(argv[3], "subdirectory") != 0))
        return 2;
    const std::string dir = argv[1];
    const std::string mode = argv[2];
    const bool subdirectory = argc == 4;
    const bool race = mode == "race";
    const std::string name = "Image0001.jpg";
    if (mode == "recover") {
        const morlaken::platform::DirectoryHandle handle(dir, false);
        morlaken::removal::recoverInterruptedRemovals(handle.fd(),
                                                      [](std::string_view) { return true; });
        return recoveredWhole(dir, name) ? 0 : 1;
    }
    const int dummy = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (dummy < 0)
        return 2;
    ::close(dummy);

    const morlaken::platform::DirectoryHandle handle(dir, false);
    morlaken::removal::EmptyFileRemover::RunKnowledge run;
    if (subdirectory) {
        const auto recovered = morlaken::removal::recoverInterruptedRemovals(
            handle.fd(), [](std::string_view) { return true; });
        run.ownNamesFree = recovered.listed && recovered.leftOfThisProcessId == 0;
        run.ownDirectories = true;
    }
    morlaken::removal::EmptyFileRemover remover(handle.fd(), 32, subdirectory ? &run : nullptr);
    if (mode == "watcher")
        return watcherKeepsItsPicture(dir, name, remover) ? 0 : 1;
    const std::string aside = remover.pendingPathFor(name);
    if (!remover.remove(name))
        return 2;
    // The viewer's open, looked up before the dummy was moved, breaks the remover's lease and
    // waits until the remover lets go: the dummy is to get its name back. The saver creates its
    // new picture 50 ms after that open returned.
    int viewer = -1;
    bool created = false;
    const bool late = mode == "late";
    if (late) {
        // One processor for all of this program's threads, taken by a busy one when the remover
        // lets go, so that the viewer's open goes on only after the give-back.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        ::sched_setaffinity(0, sizeof one, &one);
    }
    int viewerErrno = 0;
    std::thread viewing([&] {
        if (late) {
            const sched_param none{};
            ::sched_setscheduler(0, SCHED_IDLE, &none);
        }
        viewer = ::open((dir + "/" + aside).c_str(), O_WRONLY);
        viewerErrno = errno;
    });
    std::thread saving;
    // Until the viewer's open waits for the remover's lease: the kernel's lock table shows the
    // lease on the dummy breaking. However busy the machine, the open then waits for the remover.
    struct stat st {};
    ::stat((dir + "/" + aside).c_str(), &st);
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
        std::ifstream locks("/proc/locks");
        bool breaking = false;
        for (std::string line; std::getline(locks, line);)
            breaking = breaking || (line.find("BREAKING") != std::string::npos &&
                                    line.find(inode) != std::string::npos);
        if (breaking)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::thread busy;
    if (late) {
        busy = std::thread([] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (std::chrono::steady_clock::now() < until) {
            }
        });
    }
    std::thread finishing([&] { remover.finish(); });
    viewing.join();
    saving = std::thread([&] {
        if (!race)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0)
            return; // the name was taken: this save is refused, and nothing is lost
        created = ::write(fd, "B-PIC", 5) == 5;
        ::close(fd);
    });
    finishing.join();
    saving.join();
    if (busy.joinable())
        busy.join();
    if (viewer < 0) {
        std::printf("the viewer's open failed: %s\n", std::strerror(viewerErrno));
        return late ? 1 : 2;
    }
    const bool viewerWrote = ::write(viewer, "A-PIC", 5) == 5;
    ::close(viewer);

    // A FUSE file system keeps each name's size for a second: the two names of the dummy show
    // the picture's size only once that has passed, as at the program's next start.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    bool lost = false;
    if (created && !someFileHolds(dir, "B-PIC")) {
        std::puts("the new picture under the name was replaced");
        lost = true;
    }
    if (viewerWrote && !someFileHolds(dir, "A-PIC")) {
        std::puts("the picture written into the dummy is gone");
        lost = true;
    }
    std::printf("new picture created: %s\n", created ? "yes" : "no (name taken)");
    return lost ? 1 : 0;
}
