#pragma once

// When the next refill of a directory on a share may start after the last one. Plain
// bookkeeping: the caller tells it when a listing began and ended, and asks it when the next may
// begin; it neither waits nor reads the clock, so that every rule can be tried with made-up
// times.
//
// On a share each listing is a burst of round trips (12 calls in flight) that other programs
// on the same mount wait behind, and a whole listing's worth of traffic. While another program
// changes the directory there, the watcher reports nearly every change, and one listing would
// follow the other without end. The rules:
// - After a listing on a share, the next one waits for four times as long as that listing took
//   (the listings take at most a fifth of the share's time), and for half a second at least
//   (the traffic of a listing does not shrink with its time).
// - The wait never makes the list late: a change reported just after a listing began is in the
//   list within kChangeShown (the rest of that listing, the wait, and one more listing as long
//   as it), and the wait is never longer than the poll's own wait for a share's caches
//   (ReportSchedule::kCachesCatchUp), so that a change the poll finds waits for nothing more.
//   A listing that takes longer than half of kChangeShown is followed at once, as everywhere.
// - On a local disk, where a listing costs milliseconds and nobody waits behind it, the next
//   listing never waits.

#include <chrono>

namespace morlaken::watch {

class ListingPace {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    static constexpr int kWaitPerListingTime = 4;
    static constexpr std::chrono::milliseconds kShortestWait{500};
    static constexpr std::chrono::milliseconds kLongestWait{1100};
    static constexpr std::chrono::milliseconds kChangeShown{2500};

    // A listing began at `startedAt` and ended at `endedAt`; `onShare`: on a file system where
    // other programs wait behind it (isOnShare()).
    void listed(TimePoint startedAt, TimePoint endedAt, bool onShare);
    // Forgets the last listing: the next one may start at once (another directory, say).
    void forget() { last_ = false; }
    // When a listing asked for at `now` may start: `now`, or later.
    TimePoint nextStart(TimePoint now) const;

private:
    bool last_ = false; // a listing on a share is known
    TimePoint endedAt_{};
    Clock::duration wait_{};
};

} // namespace morlaken::watch
