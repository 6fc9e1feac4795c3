#pragma once

// Whether a process holds a file under a flock or a lease, told from the kernel's lock table
// (/proc/locks) without opening the file: an open of a leased file, even one refused because
// of the lease, already breaks the lease.

#include <optional>
#include <string_view>
#include <sys/types.h>

namespace morlaken::removal {

// The device number under which the lock table names the files of the file system that
// `dirFd` lies on: that of its mount. It differs from the st_dev that stat gives where a file
// system shows devices of its own (a btrfs subvolume, an overlay over two file systems). 0
// when it cannot be told.
dev_t lockTableDevice(int dirFd);

// Whether `table`, text as /proc/locks has it, lists a flock or a lease, held or waited for,
// on the file `inode` of the device `device` or `alsoDevice`. Other locks (POSIX, OFD) do not
// count.
bool listsFlockOrLease(std::string_view table, ino_t inode, dev_t device, dev_t alsoDevice);

// The same for the lock table as it is now; nothing when it cannot be read. A table longer
// than one read (about 80 locks) is not read at one instant: while locks come and go, a lock
// of it can be missed, however seldom.
std::optional<bool> flockOrLeaseListed(ino_t inode, dev_t device, dev_t alsoDevice);

} // namespace morlaken::removal
