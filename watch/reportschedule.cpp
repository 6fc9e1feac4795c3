/*
 * Turns what the caller says happened, and when, into single reports and turns for the poll.
 * Changes seen at once, listings older than the watch and findings whose delay has run out all set
 * due_. reportDue() clears it and holds the poll until listed() or the time limit lets go.
 */
#include "watch/reportschedule.h"

#include <algorithm>

namespace morlaken::watch {

ReportSchedule::ReportSchedule(TimePoint watchedSince, TimePoint now,
                               std::chrono::milliseconds pollInterval)
    : watchedSince_(watchedSince), interval_(pollInterval), nextTurn_(now + pollInterval) {}

void ReportSchedule::changed() {
    due_ = true;
}

void ReportSchedule::listed(TimePoint startedAt) {
    if (unanswered_ && startedAt >= reportedAt_)
        unanswered_ = false;
    if (startedAt < watchedSince_)
        due_ = true;
}

bool ReportSchedule::pollMayLook(TimePoint now) {
    if (now < nextTurn_)
        return false;
    nextTurn_ = now + interval_;
    if (held_)
        return false;
    if (unanswered_ && now - reportedAt_ > kReportAnswered)
        unanswered_ = false;
    return !unanswered_;
}

void ReportSchedule::pollFound(TimePoint now) {
    // Later findings keep the first deadline: found at 0 and 900 ms, they are reported at 1100 ms.
    // Moving it each time could put the report off forever.
    if (finding_)
        return;
    finding_ = true;
    findingDue_ = now + kCachesCatchUp;
}

bool ReportSchedule::reportDue(TimePoint now) {
    if (finding_ && now >= findingDue_) {
        finding_ = false;
        due_ = true;
    }
    if (!due_)
        return false;
    due_ = false;
    unanswered_ = true;
    reportedAt_ = now;
    return true;
}

std::optional<ReportSchedule::TimePoint> ReportSchedule::nextDeadline(bool polling) const {
    std::optional<TimePoint> deadline;
    if (polling)
        deadline = nextTurn_;
    if (finding_)
        deadline = deadline ? std::min(*deadline, findingDue_) : findingDue_;
    return deadline;
}

} // namespace morlaken::watch
