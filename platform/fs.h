#pragma once

// Thin layer over the POSIX file system calls the program needs. Paths and names are byte
// strings, used verbatim; nothing here interprets wildcards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace morlaken::platform {

struct DirEntry {
    std::string name;
    std::uint64_t size = 0; // 0 for directories and for links that lead nowhere
};

// Entries of `dir` (other than "." and "..") whose names `match` accepts, in the order the
// file system delivers them, with the size of what each entry leads to. A directory that
// cannot be opened yields no entries; a read error ends the search with what was found.
std::vector<DirEntry> searchDirectory(const std::string& dir, bool (*match)(std::string_view));

// A descriptor of a directory, closed with the object. All operations on the entries of the
// base directory go through one such descriptor per run, so names stay short whatever the
// directory's path, and a directory swapped meanwhile cannot redirect a run.
class DirectoryHandle {
public:
    // Opens `path` as a directory (following links). `forReading` asks for a descriptor whose
    // entries can be read; otherwise one that only names the directory, which needs no read
    // permission. error() tells why it could not be opened.
    DirectoryHandle(const std::string& path, bool forReading);
    ~DirectoryHandle();
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

// The entry `name` in the directory `dirFd`, not following a final symbolic link.
struct PathInfo {
    bool exists = false;
    bool isDirectory = false;
    bool isRegular = false;
    bool readOnly = false; // a regular file without any write bit
    std::uint64_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
};
PathInfo lookUpAt(int dirFd, const std::string& name);

// Creates the new empty file `name` in `dirFd` with ordinary permissions (0666 less the
// umask), never opening, truncating or replacing an existing entry. Returns 0 or the errno of
// the failing call.
int createEmptyFileAt(int dirFd, const std::string& name);

// Removes empty regular files of one directory that no other program holds open, the way
// deleting a file that is in use is refused on systems that lock open files.
//
// remove() opens the file, takes a write lease (granted only while no other open file
// description exists) and a shared lock that marks it as this remover's, and moves the file
// aside under a private name. The removal is completed a few files later, or by finish(): a
// program that opened the file meanwhile, even one whose open was already under way when the
// file was moved, has broken the lease by then, and the file goes back to its name instead of
// being unlinked. Without leases (some file systems, files of another owner) only the
// identity checks remain.
//
// A remover that is killed leaves its private files behind; recoverInterruptedRemovals()
// finds them again.
class EmptyFileRemover {
public:
    explicit EmptyFileRemover(int dirFd, std::size_t depth = 32) : dirFd_(dirFd), depth_(depth) {}
    ~EmptyFileRemover() { finish(); }
    EmptyFileRemover(const EmptyFileRemover&) = delete;
    EmptyFileRemover& operator=(const EmptyFileRemover&) = delete;

    // Starts removing `name`. False, with nothing touched, when it names no unprotected empty
    // regular file (a symbolic link is never one) or the file is open elsewhere.
    bool remove(const std::string& name);
    // Completes every started removal. Returns how many files were removed in all.
    std::size_t finish();

    // The private name a file is moved to while its removal is pending, and back.
    static std::string privateName(const std::string& name, const std::string& owner);
    static std::optional<std::string> originalName(std::string_view privateName);

private:
    struct Pending {
        int fd;
        dev_t device;
        ino_t inode;
        std::string name;
        std::string aside;
    };
    void complete(const Pending& p);
    int openForRemoval(const std::string& name);

    int dirFd_;
    std::size_t depth_;
    std::vector<Pending> pending_; // oldest first
    std::size_t next_ = 0;         // first entry of pending_ not yet completed
    std::size_t removed_ = 0;
    std::string owner_; // part of the private names
};

// What recoverInterruptedRemovals() did with the private files it found.
struct Recovery {
    std::size_t removed = 0;  // still empty, nobody had them open: removed as meant
    std::size_t restored = 0; // given their name back
    std::size_t left = 0;     // in use by a running remover, or their name is taken
};

// Finds the private files of removals that were interrupted (the remover was killed) in the
// directory `dirFd`. A file that a running remover still holds is left alone. One that is
// still empty and open nowhere is removed; one with content, or held open, is never unlinked:
// it gets its name back when the name is free or holds only an empty file.
Recovery recoverInterruptedRemovals(int dirFd);

// True when `path` names an existing directory (following links). An empty text is false.
bool isDirectory(const std::string& path);

// Directory of the running executable, with its trailing '/'.
std::string executableDirectory();

} // namespace morlaken::platform
