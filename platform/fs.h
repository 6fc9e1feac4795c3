#pragma once

// Thin layer over the POSIX file system calls the program needs. Paths and names are byte
// strings, used verbatim; nothing here interprets wildcards.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace morlaken::platform {

struct DirEntry {
    std::string name;
    std::uint64_t size = 0; // 0 for directories and for links that lead nowhere
};

// A file name (not a subdirectory) of a directory with its inode number as the directory
// lists it. A name saved over by a rename keeps its name and changes its number.
struct NameEntry {
    std::string name;
    ino_t inode = 0;
    auto operator<=>(const NameEntry&) const = default;
};
// The file names of a directory, sorted.
using NameSnapshot = std::vector<NameEntry>;

// Entries of `dir` (other than "." and "..") whose names `match` accepts, in the order the
// file system delivers them, with the size of what each entry leads to. A directory that
// cannot be opened yields no entries; a read error ends the search with what was found.
// `names`, when given, receives every file name of the directory, matching or not. The sizes
// are asked for one after another, or through `askSizes` (count, ask(k) for k < count), which
// may spread the asks over threads: on a share each is a round trip.
using SizeAsker = std::function<void(std::size_t, const std::function<void(std::size_t)>&)>;
std::vector<DirEntry> searchDirectory(const std::string& dir, bool (*match)(std::string_view),
                                      NameSnapshot* names = nullptr,
                                      const SizeAsker& askSizes = {});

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

// The directory that holds `path`: the text before its last name (trailing '/' ignored), "/"
// for a name in the root, "." for a bare name.
std::string parentDirectory(std::string path);

// True when `path` names an existing directory (following links). An empty text is false.
bool isDirectory(const std::string& path);

// Directory of the running executable, with its trailing '/'.
std::string executableDirectory();

} // namespace morlaken::platform
