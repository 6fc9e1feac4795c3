#include "watch/listingpace.h"

#include <algorithm>

namespace morlaken::watch {

void ListingPace::listed(TimePoint startedAt, TimePoint endedAt, bool onShare) {
    last_ = onShare;
    if (!onShare)
        return;
    const Clock::duration took = std::max(endedAt - startedAt, Clock::duration::zero());
    // What is left of the bound once the rest of a listing under way and one more are counted.
    const Clock::duration room =
        std::max(Clock::duration(kChangeShown) - 2 * took, Clock::duration::zero());
    const Clock::duration wanted =
        std::clamp<Clock::duration>(kWaitPerListingTime * took, kShortestWait, kLongestWait);
    endedAt_ = endedAt;
    wait_ = std::min(wanted, room);
}

ListingPace::TimePoint ListingPace::nextStart(TimePoint now) const {
    if (!last_)
        return now;
    return std::max(now, endedAt_ + wait_);
}

} // namespace morlaken::watch
