#pragma once

// The create and delete runs over a range of numbers, as the window starts them: stoppable
// between two files, with their progress, and on a share with several calls in flight at once
// so that the round trips overlap. The outcome is that of the same run made one number after
// the other. The window runs both on the run lane's thread (work/workers.h), never on its
// own: they wait for the directory.

#include "dummies/dummies.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace morlaken {

// Called with the numbers done so far and the numbers of the whole range; from the run's own
// threads, one call at a time.
using RangeProgress = std::function<void(int done, int total)>;

struct CreateOutcome {
    int done = 0;                     // numbers processed, in order from the range's start
    std::optional<EInOutError> error; // the first failure, by number (see createDummyRange())
    bool stopped = false;             // stopped on request before the range's end
};

// Creates the missing dummy files of from..to (nothing when to < from). Stops at the first
// number whose file cannot be created: the numbers after it are not created (a file that a
// parallel call created for one of them is taken away again, unless another program has it
// open by then). A stop request ends the run between two files; what was done stays.
// `inFlight` 0 takes platform::callsInFlight() of the base directory.
CreateOutcome createDummyRange(const std::string& baseDir, int from, int to,
                               std::stop_token stop = {}, const RangeProgress& progress = {},
                               int inFlight = 0);

struct DeleteOutcome {
    int done = 0;
    std::size_t deleted = 0;
    bool stopped = false;
};

// Called once every file of a delete run is done, before the run waits for other programs to
// let go of the dummies they opened meanwhile.
using DeleteEnded = std::function<void(const DeleteOutcome&)>;

// Deletes the still-empty dummy files of from..to that no other program holds open, after
// recovering what an interrupted run left behind. Never reports a failure. What other programs
// opened while its removal was under way is settled once they let go: without `ended`, for a few
// seconds at most; with it, after `ended` has been told, until `stop` is requested (then what is
// still held is left to the next run's recovery).
DeleteOutcome deleteDummyRange(const std::string& baseDir, int from, int to,
                               std::stop_token stop = {}, const RangeProgress& progress = {},
                               int inFlight = 0, const DeleteEnded& ended = {});

} // namespace morlaken
