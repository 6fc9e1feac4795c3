#pragma once

// Finding the daemon behind a FUSE mount, to stop, slow or kill it as a share that fails.

#include "support/tempdir.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <exception>
#include <string>
#include <sys/types.h>
#include <vector>

namespace morlaken::test {

// The process id of the FUSE daemon that serves `mountPoint`, found by its command line.
inline pid_t daemonOf(const std::string& command, const std::string& mountPoint) {
    DIR* proc = ::opendir("/proc");
    pid_t found = -1;
    while (const dirent* e = proc ? ::readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::string cmdline;
        try {
            cmdline = readFile("/proc/" + std::string(e->d_name) + "/cmdline");
        } catch (const std::exception&) {
            continue; // the process ended while it was read (ESRCH)
        }
        std::vector<std::string> args;
        for (std::size_t at = 0; at < cmdline.size();) {
            const std::size_t end = cmdline.find('\0', at);
            args.push_back(cmdline.substr(at, end - at));
            at = end == std::string::npos ? cmdline.size() : end + 1;
        }
        if (!args.empty() && args.front().find(command) != std::string::npos &&
            std::find(args.begin(), args.end(), mountPoint) != args.end())
            found = pid;
    }
    if (proc)
        ::closedir(proc);
    return found;
}

} // namespace morlaken::test
