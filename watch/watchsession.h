#pragma once

// Watching one directory on a thread of its own, so that nothing the watching does (the
// inotify watch walks the path; the poll of a share lists it) can hold the caller: a share
// that stops answering holds only this thread.

#include "platform/fs.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace morlaken::watch {

class WatchSession {
public:
    using Clock = std::chrono::steady_clock;
    // Called on the session's thread whenever file names of the directory changed.
    using Report = std::function<void()>;

    // Starts watching `dir` with inotify, and where inotify cannot see everything
    // (isOnShare()) by polling it every `pollInterval` as well. A change that the poll
    // finds is not reported while an earlier report still waits for its listing (see
    // listed()), so that one change gives one report; ReportSchedule holds these rules. The
    // sessions of one `owner` run one after the other on a file system (see
    // work/workers.h): the next one starts once the stopped one has ended. Started while
    // the process has no descriptor left, it makes its descriptors as soon as it can (trying a
    // few times a second), follows the directory from then on, and stops when asked all the same.
    static std::shared_ptr<WatchSession> start(std::string dir, Report report,
                                               std::chrono::milliseconds pollInterval,
                                               std::uintptr_t owner = 0);
    ~WatchSession();
    WatchSession(const WatchSession&) = delete;
    WatchSession& operator=(const WatchSession&) = delete;

    // Asks the thread to end. Never waits for it: a thread held by a share ends when the
    // share answers, or with the process.
    void stop();
    // Asks the thread to watch the directory again where that had lapsed, and to decide anew
    // whether to poll: the directory may be back, or another file system mounted there.
    void rearm();
    // A listing of the directory that began at `startedAt`: it answers every report made
    // before, and the poll compares with it from now on.
    void listed(platform::NameSnapshot names, Clock::time_point startedAt);
    // A run in the directory has begun (true) or ended (false): the poll does not look
    // meanwhile (see ReportSchedule). Inotify's reports go on.
    void holdPoll(bool held);

    bool watching() const;
    bool polling() const;
    // How many times the poll has listed the directory's names; for tests and benchmarks.
    std::size_t pollListings() const;
    // Waits until the thread has set up its watch (or found that the directory cannot be
    // watched), at most `limit`. A listing made after that misses no change: whatever comes
    // later is reported. True when set up. Any thread may wait.
    bool waitUntilSetUp(std::chrono::milliseconds limit) const;

    struct State;

private:
    explicit WatchSession(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

} // namespace morlaken::watch
