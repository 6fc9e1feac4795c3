#pragma once

// Whether an open by another thread or program is waiting for a lease on one file, as the
// kernel's lock table shows it. Only that file's lines count: other tests of the suite break
// leases of their own at the same moment.

#include <fstream>
#include <string>
#include <sys/stat.h>

namespace morlaken::test {

inline bool leaseBreakingOn(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if ((line.find("BREAKING") != std::string::npos || line.find("->") != std::string::npos) &&
            line.find(inode) != std::string::npos)
            return true;
    return false;
}

} // namespace morlaken::test
