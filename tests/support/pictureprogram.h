#pragma once

// Another program that saves pictures into dummies while a delete run is under way: a child
// process that opens dummies for writing, over and over, and reports each one it wrote to.

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace morlaken::test {

class PictureProgram {
public:
    // Starts writing one byte into every `step`-th of the `count` dummies that `pathOf` names,
    // from the top down, three times over, each opened with `openFlags` (appending, unless
    // the file system cannot: smbnetfs fails an O_APPEND open). Returns once the child is under
    // way. Fork only from the main thread. Its reports wait in a pipe until written(): room
    // for 16,000 of them.
    PictureProgram(int count, int step, const std::function<std::string(int)>& pathOf,
                   int openFlags = O_WRONLY | O_APPEND)
        : count_(count) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(report_) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            (void)!::write(ready[1], "r", 1);
            for (int round = 0; round < 3; ++round) {
                for (int n = count - 1; n >= 0; n -= step) {
                    const int fd = ::open(pathOf(n).c_str(), openFlags);
                    if (fd < 0)
                        continue;
                    if (::write(fd, "J", 1) == 1)
                        (void)!::write(report_[1], &n, sizeof n);
                    ::close(fd);
                }
            }
            ::_exit(0);
        }
        ::close(report_[1]);
        char c;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        ::close(ready[1]);
    }
    PictureProgram(const PictureProgram&) = delete;
    PictureProgram& operator=(const PictureProgram&) = delete;
    ~PictureProgram() { wait(); }

    // Waits for the child to finish; which dummies it wrote to.
    std::vector<bool> written() {
        wait();
        return written_;
    }

private:
    void wait() {
        if (child_ <= 0)
            return;
        ::waitpid(child_, nullptr, 0);
        child_ = -1;
        written_.assign(static_cast<std::size_t>(count_), false);
        int n = 0;
        while (::read(report_[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n))
            written_[static_cast<std::size_t>(n)] = true;
        ::close(report_[0]);
    }

    int count_;
    pid_t child_ = -1;
    int report_[2] = {-1, -1};
    std::vector<bool> written_;
};

} // namespace morlaken::test
