#pragma once

// Renames within one directory that every file system can do: local disks, FUSE mounts
// (NTFS, exFAT, FAT, sshfs, bindfs, gvfs, kio-fuse) and network shares, many of which refuse
// the no-replace flag of renameat2.

#include <atomic>
#include <cerrno>
#include <string>

namespace morlaken::platform {

// What a caller that renames many files in one directory has learnt of its file system, so
// that a refused flag is not tried again for every file: on a share each try is a round trip.
// One such knowledge may be shared by the threads of a run: one refusal then counts for all.
struct RenameKnowledge {
    std::atomic<bool> noReplaceRefused{false}; // renameat2 with RENAME_NOREPLACE is not known here
};

// Moves `from` to `to`, a name that belongs to this program and is expected to be free.
// Returns 0, EEXIST when `to` is taken, or the errno of the failure. Where the file system
// refuses the no-replace flag, `to` is looked up before a plain rename, unless `knownFree`
// says that the caller knows it to be free (a name unique to its run, which nothing else makes
// and which the run has seen nowhere in the directory): a look-up less, on a share a round trip
// in the directory's lock.
int renameToOwnName(int dirFd, const std::string& from, const std::string& to,
                    RenameKnowledge* known = nullptr, bool knownFree = false);

// Moves `from` to `to` without ever replacing an entry that stands under `to`: no-replace
// rename, else a hard link and the removal of `from`, else (no hard links, as on FAT) a
// rename over an empty placeholder that was created under `to` exclusively and that nobody
// has opened or replaced since. Returns 0, EEXIST when `to` is taken (or was taken while the
// placeholder stood there), or the errno of the failure; `from` is then where it was.
//
// `oldNameLeft`, when given, asks that a give-back by hard link leave `from` in place: the
// call then sets it, and the caller removes `from` later, once nothing is lost by it (see
// EmptyFileRemover). A FUSE file system that opens files by their path (ntfs-3g, bindfs,
// sshfs) would otherwise fail an open that was under way on the old name.
int renameNoReplace(int dirFd, const std::string& from, const std::string& to,
                    bool* oldNameLeft = nullptr);
// The same from `from` in the directory `fromDir` to `to` in `dirFd`, on the same file system.
int renameNoReplace(int fromDir, const std::string& from, int dirFd, const std::string& to,
                    bool* oldNameLeft = nullptr);

// What renameOrLinkNoReplace() answers where the file system has neither the no-replace flag nor
// hard links (FAT, exFAT, an SMB share through smbnetfs): nothing was touched, and no rename can
// put `from` under `to` there without a moment in which it would replace what another program
// puts under `to`.
constexpr int kNoSafeRename = ENOTSUP;

// The first two ways of renameNoReplace(), the ones that can never replace anything: a
// no-replace rename, else a hard link and the removal of `from`. kNoSafeRename where neither
// is known to the file system.
int renameOrLinkNoReplace(int fromDir, const std::string& from, int dirFd, const std::string& to,
                          bool* oldNameLeft = nullptr);

} // namespace morlaken::platform
