#pragma once

// Several calls in flight at once: one worker on a number of threads, this one among them.

#include <thread>
#include <vector>

namespace morlaken::platform {

// Runs `worker` on `width` threads (the calling thread is one of them) and returns when every
// one has returned. The workers share their work among themselves, by an atomic counter say.
template <class F> void runOnThreads(int width, F worker) {
    {
        std::vector<std::jthread> threads;
        for (int i = 1; i < width; ++i)
            threads.emplace_back(worker);
        worker();
    }
}

} // namespace morlaken::platform
