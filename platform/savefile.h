#pragma once

// Reading and replacing a small text file so that a failure at any moment (a full disk, a
// kill, a power cut) leaves either the old contents or the new ones, never a mixture.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morlaken::platform {

// How long a write in place waits for another program's lock on the file before it fails.
inline constexpr std::chrono::milliseconds kLockWait{2000};
// A temporary file that a writer left behind counts as stale after this long.
inline constexpr long kStaleAfterSeconds = 60;

// The whole contents of `path` when it is a regular file (following links) of at most
// `maxBytes`. Anything else (a FIFO, a device, a directory) is never opened in a way that
// could wait, and gives nothing with `*error` set (EINVAL for an entry that is not a regular
// file, EFBIG for a larger one).
std::optional<std::string> readRegularFile(const std::string& path, int* error,
                                           std::size_t maxBytes = SIZE_MAX);

// Replaces the contents of `path` by `data`. A symbolic link is followed, and the file it
// points to is replaced. The new contents go to a temporary file beside it, which is synced
// and renamed over the old one, keeping its permission bits and owner where the file system
// keeps such things (FAT does not). Where the directory allows no new file, or the file
// system cannot rename one over the old file, but the file itself can be written, the file is
// rewritten in place once the room for the whole new text is reserved; that waits at most
// kLockWait for another program's lock on the file. A file without any write bit is never
// written, whoever runs the program. Returns 0, or the errno of the failure; the old file is
// then as it was and nothing is left behind. After a successful write, temporary files that
// killed writers left beside the file are removed once they are stale.
int replaceFile(const std::string& path, std::string_view data);

} // namespace morlaken::platform
