#pragma once

// Reading and replacing a small text file so that a failure at any moment (a full disk, a
// kill, a power cut) leaves either the old contents or the new ones, never a mixture.

#include <optional>
#include <string>
#include <string_view>

namespace morlaken::platform {

// The whole contents of `path` when it is a regular file (following links). Anything else (a
// FIFO, a device, a directory) is never opened in a way that could wait, and gives nothing
// with `*error` set (EINVAL for an entry that is not a regular file).
std::optional<std::string> readRegularFile(const std::string& path, int* error);

// Replaces the contents of `path` by `data`. A symbolic link is followed, and the file it
// points to is replaced. The new contents go to a temporary file beside it, which is synced
// and renamed over the old one, keeping its permission bits and owner where the file system
// keeps such things (FAT does not). Where the directory allows no new file, or the file
// system cannot rename one over the old file, but the file itself can be written, the file is
// rewritten in place once the room for the whole new text is reserved. Returns 0, or the
// errno of the failure; the old file is then as it was and nothing is left behind.
int replaceFile(const std::string& path, std::string_view data);

} // namespace morlaken::platform
