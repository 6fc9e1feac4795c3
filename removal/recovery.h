#pragma once

// Recovering what removals that were interrupted (the remover was killed) left behind under
// their private names. Recovery never opens a file that a running remover holds, in this
// process or in another, so it can run beside any number of removals.
//
// An open of such a file, even one that is refused for the remover's lease, breaks that lease:
// the remover would then take its dummy for opened by another program and give it its name
// back. So each private file is looked up without being opened, and left as it is when a
// remover of this process has it under way (EmptyFileRemover::underWayHere()) or the kernel's
// lock table lists a lease or a flock on it, as a remover of another process holds both for as
// long as the private name stands. Where the lock table cannot be read (no /proc), recovery
// opens the file to test the remover's lock itself, the only way left; a lock table longer
// than one read can miss a lock, however seldom (see flockOrLeaseListed()).
//
// A file that a remover of another process moved without its descriptor (an SMB share, see
// EmptyFileRemover::remove()) is held by nobody: recovery may remove it, as empty and unused,
// or give it its name back, and the share's refusal to move or remove an open file protects
// whoever has it open.

#include <cstddef>
#include <string_view>

namespace morlaken::removal {

// What recoverInterruptedRemovals() did with the private files it found.
struct Recovery {
    std::size_t removed = 0;  // still empty, nobody had them open: removed as meant
    std::size_t restored = 0; // given their name back
    std::size_t left = 0;     // in use by a running remover, or their name is taken
    bool listed = false;      // the directory was read to its end
    // Of `left`, or found and gone meanwhile: under a private name of a remover of a process with
    // this one's id (one that was killed before this process got its id): until it is gone,
    // a private name of this process is not known to be free (see EmptyFileRemover).
    std::size_t leftOfThisProcessId = 0;
};

// Finds the private files of removals that were interrupted (the remover was killed) in the
// directory `dirFd` and in its removers' private subdirectories (one level further down in a
// run's private directory), of the names that `removable` accepts, and touches no other entry.
// A file that a running remover still holds is left alone. One that is still empty and open
// nowhere is removed; one with content, or held open, is never unlinked: it gets its name
// back when the name is free, or when it holds only an empty file that nobody has open. One
// that another program holds open gets it back only by a rename that keeps it that program's
// file, and otherwise waits under its private name until it is let go.
Recovery recoverInterruptedRemovals(int dirFd, bool (*removable)(std::string_view name));

} // namespace morlaken::removal
