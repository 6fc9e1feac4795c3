// When the next refill may start after the last one: listings of made-up times on a share and on
// a local disk, and when a refill asked for at a given time starts.

#include "watch/listingpace.h"

#include <gtest/gtest.h>
#include <ostream>

using morlaken::watch::ListingPace;
using Ms = std::chrono::milliseconds;

namespace {

// Times in milliseconds.
struct Case {
    const char* name;
    bool onShare;
    int startedAt; // the last listing
    int endedAt;
    int askedAt;  // the next one asked for
    int startsAt; // expected
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

const ListingPace::TimePoint t0 = ListingPace::TimePoint{} + std::chrono::hours(1);

ListingPace::TimePoint at(int ms) {
    return t0 + Ms(ms);
}

int msOf(ListingPace::TimePoint t) {
    return static_cast<int>(std::chrono::duration_cast<Ms>(t - t0).count());
}

class Pace : public testing::TestWithParam<Case> {};

TEST_P(Pace, NextListingStartsWhenThePaceLetsIt) {
    const Case& c = GetParam();
    ListingPace pace;
    pace.listed(at(c.startedAt), at(c.endedAt), c.onShare);
    EXPECT_EQ(msOf(pace.nextStart(at(c.askedAt))), c.startsAt);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, Pace,
    testing::Values(
        Case{"LocalDiskNeverWaits", false, 0, 900, 900, 900},
        Case{"QuickShareListingWaitsHalfASecond", true, 0, 50, 50, 550},
        Case{"ShareListingWaitsFourTimesItsTime", true, 1000, 1200, 1200, 2000},
        Case{"AskedDuringTheWaitStartsAtItsEnd", true, 1000, 1200, 1700, 2000},
        Case{"AskedAfterTheWaitStartsAtOnce", true, 1000, 1200, 2500, 2500},
        Case{"WaitIsNeverLongerThanThePollsWaitForCaches", true, 0, 400, 400, 1500},
        // 800 ms of listing under way, the wait and 800 ms more: 2,500 ms after the report.
        Case{"SlowListingLeavesRoomForTheOneUnderWayAndTheNext", true, 0, 800, 800, 1700},
        Case{"ListingLongerThanHalfTheBoundIsFollowedAtOnce", true, 0, 1300, 1300, 1300},
        Case{"ClockThatWentBackwardsCountsAsAnInstantListing", true, 500, 400, 400, 900}));

TEST(Pace, NothingListedYetStartsAtOnce) {
    const ListingPace pace;
    EXPECT_EQ(msOf(pace.nextStart(at(5))), 5);
}

TEST(Pace, ForgottenOrLocalListingAfterAShareListingStartsAtOnce) {
    ListingPace pace;
    pace.listed(at(0), at(200), true);
    pace.forget();
    EXPECT_EQ(msOf(pace.nextStart(at(200))), 200);
    pace.listed(at(0), at(200), true);
    pace.listed(at(300), at(310), false);
    EXPECT_EQ(msOf(pace.nextStart(at(310))), 310);
}

// Whatever a listing took, a change reported just after it began is shown within the bound
// (the rest of that listing, the wait, one more listing as long), unless the listings alone
// take longer; and the wait never exceeds the longest one.
TEST(Pace, ChangeReportedDuringAListingIsShownWithinTheBound) {
    for (int took = 0; took <= 3000; took += 10) {
        ListingPace pace;
        pace.listed(at(0), at(took), true);
        const int wait = msOf(pace.nextStart(at(took))) - took;
        EXPECT_LE(wait, ListingPace::kLongestWait.count()) << took;
        EXPECT_GE(wait, 0) << took;
        if (wait > 0) {
            EXPECT_LE(took + wait + took, ListingPace::kChangeShown.count()) << took;
        }
    }
}

} // namespace
