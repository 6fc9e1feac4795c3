// Another program opens a dummy while the remover holds it aside, so the remover gives the
// name back; 50 ms after that open, a third program creates a new picture under the same name.
// Run under a tracer that holds each rename back, the give-back and the new picture meet.
// Exits 0 when both programs' pictures are on the drive afterwards (a create that was refused
// because the name was taken loses nothing), 1 when one is lost, 2 when the set-up failed.
//
//   morlaken_givebackprobe DIR

#include "platform/fs.h"
#include "platform/remover.h"

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

bool someFileHolds(const std::string& dir, const std::string& content) {
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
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

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    const std::string dir = argv[1];
    const std::string name = "Image0001.jpg";
    const int dummy = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (dummy < 0)
        return 2;
    ::close(dummy);

    const morlaken::platform::DirectoryHandle handle(dir, false);
    morlaken::platform::EmptyFileRemover remover(handle.fd());
    if (!remover.remove(name))
        return 2;
    const std::string aside = morlaken::platform::EmptyFileRemover::privateName(name, std::to_string(::getpid()));
    // The viewer's open, looked up before the dummy was moved, breaks the remover's lease and
    // waits until the remover lets go: the dummy is to get its name back. The saver creates its
    // new picture 50 ms after that open returned.
    int viewer = -1;
    bool created = false;
    std::thread viewing([&] { viewer = ::open((dir + "/" + aside).c_str(), O_WRONLY); });
    std::thread saving;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::thread finishing([&] { remover.finish(); });
    viewing.join();
    saving = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0)
            return; // the name was taken: this save is refused, and nothing is lost
        created = ::write(fd, "B-PIC", 5) == 5;
        ::close(fd);
    });
    finishing.join();
    saving.join();
    if (viewer < 0)
        return 2;
    const bool viewerWrote = ::write(viewer, "A-PIC", 5) == 5;
    ::close(viewer);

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
