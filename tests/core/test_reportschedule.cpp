// When the watching reports a change: sequences of events with made-up times, fed to the
// schedule as the watching loop feeds it, and the reports they give.

#include "watch/reportschedule.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using morlaken::watch::ReportSchedule;
using Ms = std::chrono::milliseconds;

namespace {

// Times in milliseconds after the watch was set up.
struct Listing {
    int startedAt;
    int arrivesAt;
};

struct Sequence {
    const char* name;
    bool polling;                   // on a share, where the poll looks every second
    std::vector<int> changes;       // changes inotify shows (the poll sees them too)
    std::vector<int> behindTheBack; // changes only the poll can see: another machine's
    std::vector<Listing> listings;  // the window's refills
    std::vector<int> reports;       // expected
};

void PrintTo(const Sequence& s, std::ostream* out) {
    *out << s.name;
}

constexpr int kPollInterval = 1000;
constexpr int kEnd = 60000;

// The watching loop, with a directory and a poll of made-up times: it wakes for each event and
// at each deadline the schedule names, and asks the schedule in the loop's order.
std::vector<int> reportsOf(const Sequence& s) {
    const ReportSchedule::TimePoint t0 = ReportSchedule::TimePoint{} + std::chrono::hours(1);
    auto at = [t0](int ms) { return t0 + Ms(ms); };
    ReportSchedule schedule(t0, t0, Ms(kPollInterval));
    int pollSaw = 0; // the poll's last look shows the directory as it was then
    auto pollFinds = [&](int now) {
        auto since = [&](int change) { return change > pollSaw && change <= now; };
        return std::any_of(s.changes.begin(), s.changes.end(), since) ||
               std::any_of(s.behindTheBack.begin(), s.behindTheBack.end(), since);
    };

    std::vector<int> wakes = s.changes;
    for (const Listing& l : s.listings)
        wakes.push_back(l.arrivesAt);
    std::sort(wakes.begin(), wakes.end());

    std::vector<int> reports;
    int last = -1;
    for (;;) {
        std::optional<int> next;
        const auto event = std::upper_bound(wakes.begin(), wakes.end(), last);
        if (event != wakes.end())
            next = *event;
        if (const auto deadline = schedule.nextDeadline(s.polling)) {
            const int ms = static_cast<int>(std::chrono::duration_cast<Ms>(*deadline - t0).count());
            next = next ? std::min(*next, ms) : ms;
        }
        if (!next || *next > kEnd)
            break;
        const int now = last = *next;
        for (const Listing& l : s.listings) {
            if (l.arrivesAt != now)
                continue;
            schedule.listed(at(l.startedAt));
            if (s.polling)
                pollSaw = l.startedAt;
        }
        if (std::count(s.changes.begin(), s.changes.end(), now) > 0)
            schedule.changed();
        if (s.polling && schedule.pollMayLook(at(now))) {
            const bool found = pollFinds(now);
            pollSaw = now;
            if (found)
                schedule.pollFound(at(now));
        }
        if (schedule.reportDue(at(now)))
            reports.push_back(now);
    }
    return reports;
}

class Reports : public ::testing::TestWithParam<Sequence> {};

TEST_P(Reports, AsTheRulesGive) {
    EXPECT_EQ(reportsOf(GetParam()), GetParam().reports);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Reports,
    ::testing::Values(
        // One change, one report.
        Sequence{"ChangeOnALocalDiskIsReportedAtOnce", false, {500}, {}, {}, {500}},
        Sequence{"EveryChangeInotifyShowsIsReportedTheWindowMergesThem",
                 false,
                 {500, 700},
                 {},
                 {},
                 {500, 700}},
        Sequence{"ChangeOnAShareAnsweredByAListingThatBeganAfterItIsOneReport",
                 true,
                 {0},
                 {},
                 {{100, 400}},
                 {0}},
        // The poll does not look while a report waits for its listing.
        Sequence{"ListingThatBeganBeforeTheReportDoesNotAnswerItThePollLooksAfter30s",
                 true,
                 {500},
                 {},
                 {{400, 800}},
                 {500, 32100}},
        Sequence{"PollWaitsForTheListingAndThenFindsWhatItDidNotShow",
                 true,
                 {},
                 {500, 2500},
                 {{2200, 6000}},
                 {2100, 7100}},
        Sequence{"ReportWhoseListingNeverComesHoldsThePollFor30s",
                 true,
                 {},
                 {500, 5000},
                 {},
                 {2100, 34100}},
        // A poll's finding is reported 1.1 s later.
        Sequence{
            "PollsFindingIsReportedOnceTheCachesCaughtUp", true, {}, {500}, {{2150, 2300}}, {2100}},
        Sequence{"FindingsWhileOneWaitsForTheCachesAreOneReport",
                 true,
                 {},
                 {500, 1500},
                 {{2200, 2400}},
                 {2100}},
        Sequence{"ReportInotifyMakesMeanwhileLeavesTheFindingItsOwnReport",
                 true,
                 {1500},
                 {500},
                 {{1600, 1700}, {2200, 2400}},
                 {1500, 2100}},
        Sequence{
            "WithoutAPollNoDeadlineAndNothingFoundBehindInotifysBack", false, {}, {500}, {}, {}},
        // A listing that began before the watch was set up is answered with one more report.
        Sequence{"ListingThatBeganBeforeTheWatchWasSetUpGivesOneMoreReport",
                 false,
                 {},
                 {},
                 {{-100, 300}},
                 {300}},
        Sequence{"ListingThatBeganAsTheWatchWasSetUpGivesNone", false, {}, {}, {{0, 300}}, {}},
        Sequence{"ListingFromBeforeTheWatchOnAShareIsOneReportAndAnsweredByTheNext",
                 true,
                 {},
                 {},
                 {{-100, 300}, {400, 600}},
                 {300}}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace

namespace {

// A run in the directory from 1 s to 45 s (longer than a report waits for its listing) on a
// share: its own first change is reported at once, and the poll takes no look until the run
// has ended; then it looks again, and the run's refill answers the report.
TEST(ReportSchedule, PollTakesNoLookWhileARunChangesTheDirectory) {
    const ReportSchedule::TimePoint t0 = ReportSchedule::TimePoint{} + std::chrono::hours(1);
    auto at = [t0](int ms) { return t0 + Ms(ms); };
    ReportSchedule schedule(t0, t0, Ms(kPollInterval));
    std::vector<int> looks, reports;
    for (int now = 0; now <= kEnd; now += 100) {
        if (now == 1000)
            schedule.holdPoll(true);
        if (now == 1200)
            schedule.changed();
        if (now == 45000)
            schedule.holdPoll(false);
        if (now == 46000)
            schedule.listed(at(45000));
        if (schedule.pollMayLook(at(now)))
            looks.push_back(now);
        if (schedule.reportDue(at(now)))
            reports.push_back(now);
    }
    EXPECT_EQ(reports, std::vector<int>{1200});
    EXPECT_TRUE(std::none_of(looks.begin(), looks.end(), [](int t) {
        return t >= 1000 && t < 45000;
    })) << "the poll looked during the run";
    EXPECT_FALSE(looks.empty());
    EXPECT_GE(looks.back(), 46000) << "the poll did not look again after the run";
}

} // namespace
