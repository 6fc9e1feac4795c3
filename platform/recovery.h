#pragma once

// Recovering what removals that were interrupted (the remover was killed) left behind under
// their private names.

#include <cstddef>
#include <string_view>

namespace morlaken::platform {

// What recoverInterruptedRemovals() did with the private files it found.
struct Recovery {
    std::size_t removed = 0;  // still empty, nobody had them open: removed as meant
    std::size_t restored = 0; // given their name back
    std::size_t left = 0;     // in use by a running remover, or their name is taken
};

// Finds the private files of removals that were interrupted (the remover was killed) in the
// directory `dirFd`, of the names that `removable` accepts, and touches no other entry. A
// file that a running remover still holds is left alone. One that is still empty and open
// nowhere is removed; one with content, or held open, is never unlinked: it gets its name
// back when the name is free, or when it holds only an empty file that nobody has open.
Recovery recoverInterruptedRemovals(int dirFd, bool (*removable)(std::string_view name));

} // namespace morlaken::platform
