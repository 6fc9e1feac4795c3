#pragma once

// Thin layer over the POSIX file system calls the program needs. Paths and names are byte
// strings, used verbatim; nothing here interprets wildcards.

#include <cstdint>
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

// The entry of exactly this path, not following a final symbolic link.
struct PathInfo {
    bool exists = false;
    bool isDirectory = false;
    bool isRegular = false;
    bool readOnly = false; // a regular file without any write bit
    std::uint64_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
};
PathInfo lookUp(const std::string& path);

// Creates a new empty file with ordinary permissions (0666 less the umask), never opening,
// truncating or replacing an existing entry. Returns 0 or the errno of the failing call.
int createEmptyFileExclusive(const std::string& path);

// Removes empty regular files that no other program holds open, the way deleting a file that
// is in use is refused on systems that lock open files.
//
// remove() opens the file, takes a write lease (granted only while no other open file
// description exists) and moves the file aside under a hidden name. The removal is completed
// a few files later, or by finish(): a program that opened the file meanwhile, even one whose
// open was already under way when the file was moved, has broken the lease by then, and the
// file goes back to its name instead of being unlinked. Without leases (some file systems,
// files of another owner) only the identity checks remain.
class EmptyFileRemover {
public:
    explicit EmptyFileRemover(std::size_t depth = 32) : depth_(depth) {}
    ~EmptyFileRemover() { finish(); }
    EmptyFileRemover(const EmptyFileRemover&) = delete;
    EmptyFileRemover& operator=(const EmptyFileRemover&) = delete;

    // Starts removing `path`. False, with nothing touched, when it names no unprotected empty
    // regular file (a symbolic link is never one) or the file is open elsewhere.
    bool remove(const std::string& path);
    // Completes every started removal. Returns how many files were removed in all.
    std::size_t finish();

private:
    struct Pending {
        int fd;
        dev_t device;
        ino_t inode;
        std::string path;
        std::string aside;
    };
    void complete(const Pending& p);

    std::size_t depth_;
    std::vector<Pending> pending_; // oldest first
    std::size_t next_ = 0;         // first entry of pending_ not yet completed
    std::size_t removed_ = 0;
    std::string pid_; // part of the private names
};

// True when `path` names an existing directory (following links). An empty text is false.
bool isDirectory(const std::string& path);

// Directory of the running executable, with its trailing '/'.
std::string executableDirectory();

} // namespace morlaken::platform
