#pragma once

// What every benchmark here shares: 10,000 files a run, wall-clock seconds.

#include <chrono>

namespace morlaken::bench {

constexpr int kCount = 10000;
using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

} // namespace morlaken::bench
