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
    int error = 0; // errno of the look-up when it found nothing
};
PathInfo lookUp(const std::string& path);

// Creates a new empty file with ordinary permissions (0666 less the umask), never opening,
// truncating or replacing an existing entry. Returns 0 or the errno of the failing call.
int createEmptyFileExclusive(const std::string& path);

// Removes the empty regular file at `path` only when nothing else holds it open and the path
// still names the same empty file at the moment of removal. Returns whether it was removed.
bool removeUnusedEmptyFile(const std::string& path, const PathInfo& seen);

// True when `path` names an existing directory (following links). An empty text is false.
bool isDirectory(const std::string& path);

// Directory of the running executable, with its trailing '/'.
std::string executableDirectory();

} // namespace morlaken::platform
