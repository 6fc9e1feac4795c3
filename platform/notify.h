#pragma once

// Change notification for the file names of one directory (not its subdirectories).

#include <string>

namespace morlaken::platform {

class NameChangeWatch {
public:
    NameChangeWatch();
    ~NameChangeWatch();
    NameChangeWatch(const NameChangeWatch&) = delete;
    NameChangeWatch& operator=(const NameChangeWatch&) = delete;

    // Descriptor that becomes readable when events are waiting; -1 if inotify is unavailable.
    int descriptor() const { return fd_; }

    // Watches `dir` from now on instead of the previous directory. A text that names no
    // directory that can be watched leaves nothing watched; no error is reported.
    void watch(const std::string& dir);
    bool watching() const { return wd_ >= 0; }

    // Reads every event waiting now, without blocking. True when at least one of them is a
    // change of a file name (not a subdirectory) in the watched directory, or when the
    // kernel's queue overflowed.
    bool drain();

private:
    int fd_ = -1;
    int wd_ = -1;
};

} // namespace morlaken::platform
