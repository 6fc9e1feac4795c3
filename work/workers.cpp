#include "work/workers.h"

#include "platform/exception.h"
#include "platform/filesystemkind.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

namespace morlaken::work {

namespace {

// The liveness of the job that runs on this thread.
thread_local Liveness* tCurrent = nullptr;

// One call of shareAmong(): what its helpers run and how many are still at it.
struct Group {
    const std::function<void()>* work = nullptr;
    Liveness* liveness = nullptr;
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
    std::exception_ptr first;

    void runOne() {
        tCurrent = liveness;
        std::exception_ptr failure;
        try {
            (*work)();
        } catch (...) {
            failure = std::current_exception();
        }
        tCurrent = nullptr;
        const std::lock_guard lock(mutex);
        if (failure && !first)
            first = failure;
        if (--running == 0)
            done.notify_all();
    }
};

struct LaneKey {
    Lane kind;
    std::string mount;
    std::uintptr_t owner;
    bool operator<(const LaneKey& o) const {
        return std::tie(kind, mount, owner) < std::tie(o.kind, o.mount, o.owner);
    }
};

struct LaneState {
    std::deque<Workers::Job> queue;
    std::condition_variable wake;
};

} // namespace

void signOfLife() {
    if (tCurrent)
        tCurrent->beat();
}

void waitOnPurpose(Liveness::Clock::time_point until) {
    Liveness* const l = tCurrent;
    if (l)
        ++l->onPurpose_;
    std::this_thread::sleep_until(until);
    if (l) {
        l->beat();
        --l->onPurpose_;
    }
}

Failure currentFailure() {
    try {
        throw;
    } catch (const Exception& e) {
        return {Failure::Kind::error, e.what()};
    } catch (const std::bad_alloc&) {
        return {Failure::Kind::outOfMemory, {}};
    } catch (const std::exception& e) {
        return {Failure::Kind::unexpected, e.what()};
    } catch (...) {
        return {Failure::Kind::unexpected, {}};
    }
}

struct Workers::State {
    mutable std::mutex mutex; // guards everything below
    std::map<LaneKey, std::shared_ptr<LaneState>> lanes;
    std::vector<std::shared_ptr<Liveness>> settling; // of the settling jobs under way
    std::vector<std::shared_ptr<const std::atomic<bool>>>
        stoppable; // of the jobs under way that can be stopped
    int busyJobs = 0;
    // Fan-out helpers.
    std::deque<Group*> helperWork;
    std::condition_variable helperWake;
    int idleHelpers = 0;
    int busyHelpers = 0;

    // The jobs under way that have not been stopped.
    int busyJobsNow() const {
        return busyJobs -
               static_cast<int>(std::count_if(stoppable.begin(), stoppable.end(),
                                              [](const auto& stopped) { return stopped->load(); }));
    }

    static void laneLoop(const std::shared_ptr<State>& self, const LaneKey& key,
                         const std::shared_ptr<LaneState>& lane);
    static void helperLoop(const std::shared_ptr<State>& self, Group* first);
    bool handToHelper(const std::shared_ptr<State>& self, Group* group);
};

// Runs on the lane's own thread only, until the lane has been idle for kLaneIdle.
void Workers::State::laneLoop(const std::shared_ptr<State>& self, const LaneKey& key,
                              const std::shared_ptr<LaneState>& lane) {
    std::unique_lock lock(self->mutex);
    for (;;) {
        if (lane->queue.empty() &&
            !lane->wake.wait_for(lock, kLaneIdle, [&] { return !lane->queue.empty(); })) {
            const auto it = self->lanes.find(key);
            if (it != self->lanes.end() && it->second == lane)
                self->lanes.erase(it);
            return;
        }
        Job job = std::move(lane->queue.front());
        lane->queue.pop_front();
        ++self->busyJobs;
        if (job.settles && job.liveness)
            self->settling.push_back(job.liveness);
        if (job.stopped)
            self->stoppable.push_back(job.stopped);
        lock.unlock();

        tCurrent = job.liveness.get();
        try {
            if (job.work)
                job.work();
        } catch (...) {
            const Failure failure = currentFailure();
            try {
                if (job.failed)
                    job.failed(failure);
            } catch (...) { // a failure in handing the failure back has nowhere to go
            }
        }
        tCurrent = nullptr;
        if (job.liveness)
            job.liveness->ended_ = true;

        lock.lock();
        --self->busyJobs;
        if (job.settles && job.liveness)
            std::erase(self->settling, job.liveness);
        if (job.stopped)
            std::erase(self->stoppable, job.stopped);
        lock.unlock();
        job = Job{}; // what the job holds goes on this thread, outside the lock
        lock.lock();
    }
}

// Runs on a helper thread only: one group's part, then idle for the next group, unless
// kIdleHelpers others wait idle already.
void Workers::State::helperLoop(const std::shared_ptr<State>& self, Group* first) {
    Group* group = first;
    for (;;) {
        group->runOne(); // the group may be gone once this returns
        std::unique_lock lock(self->mutex);
        --self->busyHelpers;
        if (self->idleHelpers >= kIdleHelpers)
            return;
        ++self->idleHelpers;
        self->helperWake.wait(lock, [&] { return !self->helperWork.empty(); });
        group = self->helperWork.front();
        self->helperWork.pop_front();
    }
}

bool Workers::State::handToHelper(const std::shared_ptr<State>& self, Group* group) {
    {
        const std::lock_guard lock(mutex);
        ++busyHelpers;
        if (idleHelpers > 0) {
            --idleHelpers;
            helperWork.push_back(group);
            helperWake.notify_one();
            return true;
        }
    }
    try {
        std::thread([self, group] { helperLoop(self, group); }).detach();
        return true;
    } catch (
        ...) { // no thread to be had (std::system_error, std::bad_alloc): fewer calls in flight
        const std::lock_guard lock(mutex);
        --busyHelpers;
        return false;
    }
}

Workers::Workers() : state_(std::make_shared<State>()) {}

void Workers::post(Lane kind, const std::string& path, Job job) {
    const LaneKey key{kind, platform::fileSystemOf(path).mountPoint, job.owner};
    std::shared_ptr<LaneState> lane;
    {
        const std::lock_guard lock(state_->mutex);
        auto& slot = state_->lanes[key];
        const bool idle = !slot;
        if (idle)
            slot = std::make_shared<LaneState>();
        lane = slot;
        if (job.replaceable)
            std::erase_if(lane->queue, [](const Job& j) { return j.replaceable; });
        lane->queue.push_back(std::move(job));
        if (!idle) {
            lane->wake.notify_one();
            return;
        }
    }
    try {
        std::thread([self = state_, key, lane] { State::laneLoop(self, key, lane); }).detach();
    } catch (...) {
        // No thread for the new lane: every job waiting in it fails here, on this thread.
        const Failure failure = currentFailure();
        std::deque<Job> refused;
        {
            const std::lock_guard lock(state_->mutex);
            refused.swap(lane->queue);
            const auto it = state_->lanes.find(key);
            if (it != state_->lanes.end() && it->second == lane)
                state_->lanes.erase(it);
        }
        for (Job& j : refused) {
            try {
                if (j.failed)
                    j.failed(failure);
            } catch (...) {
            }
        }
    }
}

void Workers::shareAmong(int width, const std::function<void()>& takeWork) {
    Group group;
    group.work = &takeWork;
    group.liveness = tCurrent;
    group.running = 1; // this thread
    for (int i = 1; i < width; ++i) {
        {
            const std::lock_guard lock(group.mutex);
            ++group.running;
        }
        if (!state_->handToHelper(state_, &group)) {
            const std::lock_guard lock(group.mutex);
            --group.running;
            break;
        }
    }
    // This thread takes its part too; its helpers beat the same liveness.
    Liveness* const own = tCurrent;
    group.runOne();
    tCurrent = own;
    std::unique_lock lock(group.mutex);
    group.done.wait(lock, [&] { return group.running == 0; });
    if (group.first)
        std::rethrow_exception(group.first);
}

bool Workers::busy() const {
    const std::lock_guard lock(state_->mutex);
    return state_->busyJobsNow() > 0 || state_->busyHelpers > 0;
}

bool Workers::waitWhileSettling(Liveness::Clock::duration patience) {
    for (;;) {
        {
            const std::lock_guard lock(state_->mutex);
            const auto answers = [&](const std::shared_ptr<Liveness>& l) {
                return l && !l->ended() && l->answering(patience);
            };
            bool answering = std::any_of(state_->settling.begin(), state_->settling.end(), answers);
            // A settling job still queued behind another counts too: its lane may start it any
            // moment (it went silent once its lane is held past the patience).
            for (const auto& [key, lane] : state_->lanes)
                for (const Job& queued : lane->queue)
                    answering = answering || (queued.settles && answers(queued.liveness));
            if (!answering)
                return state_->busyJobsNow() == 0 && state_->busyHelpers == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Workers& workers() {
    static Workers* const owner = new Workers; // never destroyed: its threads may outlive main()
    return *owner;
}

} // namespace morlaken::work
