#pragma once

// When the watching of one directory reports a change, and when its poll may look. Plain
// bookkeeping: the watching loop tells it what happened and when, and asks it what to do; it
// neither waits nor reads the clock, so that every rule can be tried with made-up times.
//
// The rules:
// - One change, one report. A change that inotify or the mount table shows is reported at
//   once, and everything that happened since the last look goes into that one report.
// - While a report waits for its listing, the poll does not look: that listing shows what the
//   poll would find, so looking would only report the same change twice. A report is answered
//   by the first listing that began at or after it; one whose listing never comes (the window
//   refilled from another text meanwhile) holds the poll for 30 s at most.
// - A change that the poll finds is reported only 1.1 s later, once the kernel's caches of a
//   FUSE file system's names and sizes can have caught up, so that the refill sees the new
//   files. Further findings meanwhile go into that report; a report that inotify makes
//   meanwhile does not, since its listing may come before the caches have caught up.
// - A listing that began before the watch was set up may have missed a change made meanwhile:
//   it is answered with one more report.
// - While the window's run changes the directory (held), the poll does not look at all, for
//   as long as the run takes: the run's own refill at its end shows what the poll would find,
//   and on a share a listing in the middle of the run holds the directory's lock against the
//   run's calls, one round trip after the other.

#include <chrono>
#include <optional>

namespace morlaken::watch {

class ReportSchedule {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    // How long the kernel may show a FUSE file system's names and sizes from its caches.
    static constexpr std::chrono::milliseconds kCachesCatchUp{1100};
    // How long at most a report waits for its listing before the poll looks again.
    static constexpr std::chrono::seconds kReportAnswered{30};

    // The watch was set up at `watchedSince`; the poll, if there is one, first looks one
    // `pollInterval` after `now`.
    ReportSchedule(TimePoint watchedSince, TimePoint now, std::chrono::milliseconds pollInterval);

    // Something showed a change at once: an inotify event, or another file system under the
    // directory's name.
    void changed();
    // A listing of the directory that began at `startedAt` has arrived.
    void listed(TimePoint startedAt);
    // Asked by a loop that polls: true when the poll's turn has come at `now` and it may look.
    // A turn that has come is taken, whether the poll may look or not; the next one comes an
    // interval later.
    bool pollMayLook(TimePoint now);
    // A run in the directory has begun (true) or ended (false): see the rules above.
    void holdPoll(bool held) { held_ = held; }
    // The poll's look at `now` found a change.
    void pollFound(TimePoint now);
    // True when a report is due at `now`; the caller then reports, and the report waits for
    // its listing from `now` on.
    bool reportDue(TimePoint now);
    // When the loop must ask again at the latest, whatever else happens: the poll's next turn
    // (while `polling`) or the report of a finding. None: only an event can change anything.
    std::optional<TimePoint> nextDeadline(bool polling) const;

private:
    TimePoint watchedSince_;
    std::chrono::milliseconds interval_;
    TimePoint nextTurn_;
    bool due_ = false;  // a report is to be made at the next question
    bool held_ = false; // a run changes the directory: the poll does not look
    // A report not yet answered by a listing that began after it, and when it was made.
    bool unanswered_ = false;
    TimePoint reportedAt_{};
    // A change the poll found, reported at findingDue_.
    bool finding_ = false;
    TimePoint findingDue_{};
};

} // namespace morlaken::watch
