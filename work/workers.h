#pragma once

// Every thread of the program other than the user-interface thread belongs to the one owner
// declared here. What runs where:
//
// clang-format off
// | thread                | runs                                        | started by            | ends                                   | exit waits |
// |-----------------------|---------------------------------------------|-----------------------|----------------------------------------|------------|
// | user interface (main) | the window, every Qt object                 | main()                | when the event loop returns            | -          |
// | lane worker           | the jobs of one lane, one after the other:  | post(), on the first  | 10 s after its lane's last job; a job  | while a    |
// |                       | listings and recoveries (Lane::listing),    | job of an idle lane   | held by a share that does not answer   | settling   |
// |                       | create and delete runs (Lane::run), looks   |                       | holds it until the share answers       | job still  |
// |                       | at a folder (Lane::look), the watching of   |                       |                                        | answers    |
// |                       | one root (Lane::watch, until stopped; from  |                       |                                        |            |
// |                       | the stop on, no longer busy)                |                       |                                        |            |
// | fan-out helper        | its part of one shareAmong() call (the      | shareAmong(), when no | after a call, when kIdleHelpers others | with the   |
// |                       | calls in flight of a run or listing), with  | helper waits idle     | wait idle already; else it waits idle  | job that   |
// |                       | the calling job's liveness                  |                       | for the next call                      | called it  |
// clang-format on
//
// A lane is a kind of work on one mounted file system (fileSystemOf(), which follows links on
// local disks and never asks a share), for one owner (Job::owner). Its jobs run one after the
// other on one thread, so a share that stops answering holds one thread per lane however often
// it is asked: what is asked of it meanwhile waits in the lane, and only the newest of the
// waiting jobs that may be replaced runs once the share answers. Work on other file systems
// goes on in lanes of their own.
//
// Nothing is ever joined: a thread held by a share that does not answer is left to the end of
// the process. No exception ever ends a thread: a job's is handed to its `failed`, a helper's
// is thrown again by shareAmong() to its caller. main() asks waitWhileSettling() before it
// decides to end the process without waiting for what is still busy.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace morlaken::work {

// The signs of life of one job: when the file system last answered it, and whether it is
// waiting on purpose just now (for a share's sizes to settle, say).
class Liveness {
public:
    using Clock = std::chrono::steady_clock;
    Liveness() { beat(); }

    void beat() { last_ = Clock::now().time_since_epoch().count(); }
    Clock::time_point lastSign() const { return Clock::time_point(Clock::duration(last_.load())); }
    bool waitingOnPurpose() const { return onPurpose_ > 0; }
    bool ended() const { return ended_; }
    // True while the job goes on answering: it has ended, waits on purpose, or showed a sign of
    // life within `patience`.
    bool answering(Clock::duration patience) const {
        return ended() || waitingOnPurpose() || Clock::now() - lastSign() <= patience;
    }

private:
    friend class Workers;
    friend void waitOnPurpose(Clock::time_point until);
    std::atomic<Clock::rep> last_{0};
    std::atomic<int> onPurpose_{0};
    std::atomic<bool> ended_{false};
};

// The job on this thread, or the job whose shareAmong() this helper serves, showed a sign of
// life: a call to the file system returned. Nothing where the thread runs no job with a
// liveness.
void signOfLife();
// Sleeps until `until`, counted as waiting on purpose for the job on this thread.
void waitOnPurpose(Liveness::Clock::time_point until);

// The exception that ended a job, as a job's `failed` gets it.
struct Failure {
    enum class Kind {
        error,       // the program's own error, with its message
        outOfMemory, // std::bad_alloc
        unexpected,  // any other exception; `what` is the library's own text
    };
    Kind kind = Kind::unexpected;
    std::string what;
};
// The failure that the exception under way stands for; called inside a catch block.
Failure currentFailure();

enum class Lane { listing, run, look, watch };

class Workers {
public:
    struct Job {
        std::function<void()> work;
        // Called on the lane's thread when `work` throws, maybe after `work` handed on its
        // result (a delete run that fails while it settles): the caller drops a late one.
        // Called in place of `work`, inside post(), when no thread can be made for a new
        // lane. An exception from it is dropped.
        std::function<void(const Failure&)> failed;
        // A newer replaceable job of the same lane takes the place of this one while it waits;
        // neither `work` nor `failed` of the replaced job is called.
        bool replaceable = false;
        // The job's signs of life, for those who wait for it.
        std::shared_ptr<Liveness> liveness;
        // The job finishes on purpose what it began (a delete run resolves its private names):
        // the exit waits for it while it answers.
        bool settles = false;
        // Lanes of different owners (two watched roots) never share a thread.
        std::uintptr_t owner = 0;
        // Set once the job has been asked to stop, when all it has left to do is to return,
        // touching nothing but what it holds itself (a stopped watch): from then on it is not
        // busy, though its thread may still be on its way out.
        std::shared_ptr<const std::atomic<bool>> stopped;
    };

    // Runs `job` in the lane of `kind` for the file system that `path` lies on.
    void post(Lane kind, const std::string& path, Job job);

    // Runs `takeWork` on up to `width` threads at once, this one among them, and returns when
    // every one has returned from it. The calls share their work among themselves (an atomic
    // counter, say). A helper that cannot be made means fewer calls in flight. The first
    // exception of any call is thrown here once all have returned.
    void shareAmong(int width, const std::function<void()>& takeWork);

    // True while any lane or helper runs something, other than a job that has been stopped.
    bool busy() const;
    // Waits while a settling job is under way and answering within `patience`. Returns true
    // when nothing is busy any more.
    bool waitWhileSettling(Liveness::Clock::duration patience);

    static constexpr std::chrono::seconds kLaneIdle{10};
    static constexpr int kIdleHelpers = 12;

    struct State;
    Workers(); // one, made by workers() and never destroyed

private:
    std::shared_ptr<State> state_;
};

// The one owner.
Workers& workers();

} // namespace morlaken::work
