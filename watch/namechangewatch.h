#pragma once

// Change notification for the file names of one directory (not its subdirectories).

#include <string>

namespace morlaken::watch {

class NameChangeWatch {
public:
    NameChangeWatch();
    ~NameChangeWatch();
    NameChangeWatch(const NameChangeWatch&) = delete;
    NameChangeWatch& operator=(const NameChangeWatch&) = delete;

    // Descriptor that becomes readable when events are waiting; -1 if inotify is unavailable.
    int descriptor() const { return fd_; }

    // Watches `dir` from now on instead of the previous directory. While `dir` names no
    // directory, its nearest existing parent is watched for the name's arrival, and watching
    // resumes by itself once it is there. No error is reported.
    void watch(const std::string& dir);
    // True while the directory itself is watched.
    bool watching() const { return rootWd_ >= 0; }
    // Tries again to watch the directory when that has lapsed. True when it is watched now and
    // was not before.
    bool rearm();

    // Reads every event waiting now, without blocking. True when at least one of them is a
    // change of a file name (not a subdirectory) in the watched directory, when the directory
    // went away or came back, or when the kernel's queue overflowed.
    bool drain();

private:
    void unwatch();
    bool watchRoot(); // false with errno set when the directory cannot be watched
    void watchParent();

    int fd_ = -1;
    std::string root_;
    int rootWd_ = -1;   // the directory itself
    int parentWd_ = -1; // its nearest existing parent, while the directory is missing
};

} // namespace morlaken::watch
