#include "platform/filesystemkind.h"

#include "platform/fs.h"
#include "platform/mounttable.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <sys/vfs.h>

namespace morlaken::platform {

namespace {

// statfs f_type values (linux/magic.h and the file systems' own headers).
constexpr std::uint32_t kRemoteTypes[] = {
    0x6969,     // NFS
    0x517B,     // SMB
    0xFF534D42, // CIFS
    0xFE534D42, // SMB2
    0x01021997, // 9p
    0x00C36400, // Ceph
    0x5346414F, // AFS
    0x6B414653, // kAFS
    0x73757245, // Coda
    0x0BD00BD0, // Lustre
    0x01161970, // GFS2
    0x7461636F, // OCFS2
    0x65735546, // FUSE
};

} // namespace

bool needsPolling(const std::string& dir) {
    std::string path = dir.empty() ? "/" : dir;
    for (int depth = 0; depth < 4096; ++depth) {
        struct statfs fs {};
        if (::statfs(path.c_str(), &fs) == 0) {
            const auto type = static_cast<std::uint32_t>(fs.f_type);
            return std::find(std::begin(kRemoteTypes), std::end(kRemoteTypes), type) !=
                   std::end(kRemoteTypes);
        }
        // A file system that answers with an error (a share whose daemon died: ENOTCONN; one
        // that fails: EIO) is one whose state can come back behind inotify's back.
        if (errno != ENOENT && errno != ENOTDIR)
            return errno != EACCES && errno != ENAMETOOLONG && errno != ELOOP;
        const std::string parent = parentDirectory(path);
        if (parent == path)
            return false;
        path = parent;
    }
    return false;
}

namespace {

// fusefat: with a dozen renames in flight in one directory, some fail with EPERM and take the
// file with them, under either name. One call after the other is exact there.
constexpr std::string_view kFatThroughFuse = "fuse.fusefat";

// smbnetfs answers one request after the other: calls in flight only wait for each other there.
constexpr std::string_view kSmbThroughFuse = "fuse.smbnetfs";

} // namespace

int callsInFlight(const std::string& dir) { return needsPolling(dir) ? callsInFlightWherePolled(dir) : 1; }

int callsInFlightWherePolled(const std::string& dir) {
    const std::string type = mountTypeByName(dir);
    return type == kFatThroughFuse || type == kSmbThroughFuse ? 1 : kCallsInFlightOnShares;
}

bool keepsWritesAcrossDirectories(const std::string& dir) { return mountTypeByName(dir) != kFatThroughFuse; }

bool refusesMovesOfOpenFiles(const std::string& dir) { return mountTypeByName(dir) == kSmbThroughFuse; }

} // namespace morlaken::platform
