#include "platform/filesystemkind.h"

#include "platform/mounttable.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace morlaken::platform {

namespace {

// The mount table's types of the file systems that another machine or process can change
// behind inotify's back; "fuse.*" besides (fuse.sshfs, fuse.fusefat, ...).
constexpr std::string_view kRemoteTypes[] = {
    "nfs",  "nfs4",   "smbfs", "smb3",  "cifs", "9p",      "ceph",     "afs",
    "coda", "lustre", "gfs2",  "ocfs2", "fuse", "fuseblk", "virtiofs",
};

// fusefat: with a dozen renames in flight in one directory, some fail with EPERM and take the
// file with them, under either name. One call after the other is exact there.
constexpr std::string_view kFatThroughFuse = "fuse.fusefat";

// smbnetfs answers one request after the other: calls in flight only wait for each other there.
constexpr std::string_view kSmbThroughFuse = "fuse.smbnetfs";

bool isRemote(std::string_view type) {
    return type.starts_with("fuse.") || std::find(std::begin(kRemoteTypes), std::end(kRemoteTypes),
                                                  type) != std::end(kRemoteTypes);
}

} // namespace

FileSystem fileSystemOf(const std::string& dir) {
    const MountEntry mount = mountOf(dir.empty() ? "/" : dir);
    FileSystem fs;
    fs.mountPoint = mount.point;
    fs.type = mount.type;
    fs.isShare = isRemote(fs.type);
    if (fs.isShare)
        fs.callsInFlight =
            fs.type == kFatThroughFuse || fs.type == kSmbThroughFuse ? 1 : kCallsInFlightOnShares;
    fs.keepsWritesAcrossDirectories = fs.type != kFatThroughFuse;
    fs.refusesMovesOfOpenFiles = fs.type == kSmbThroughFuse;
    return fs;
}

bool isOnShare(const std::string& dir) {
    return fileSystemOf(dir).isShare;
}

int callsInFlight(const std::string& dir) {
    return fileSystemOf(dir).callsInFlight;
}

} // namespace morlaken::platform
