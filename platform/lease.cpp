/*
 * Sets SIGIO to ignored, once per process and only while its default action is in place, so a
 * handler installed earlier keeps receiving the signal.
 */
#include "platform/lease.h"

#include <csignal>
#include <mutex>

namespace morlaken::platform {

void ignoreLeaseBreakSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGIO, &ignore, nullptr);
        }
    });
}

} // namespace morlaken::platform
