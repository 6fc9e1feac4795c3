#include "watch/watchsession.h"

#include "platform/descriptor.h"
#include "platform/filesystemkind.h"
#include "watch/dirpoll.h"
#include "watch/namechangewatch.h"
#include "watch/reportschedule.h"
#include "work/workers.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace morlaken::watch {

struct WatchSession::State {
    std::string dir;
    Report report;
    std::chrono::milliseconds interval;
    // eventfd: stop, rearm or a listing arrived. -1 while this process had no descriptor to
    // give; the thread then makes it later (see kRetryDescriptors).
    std::atomic<int> wake{-1};

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> rearmRequested{false};
    std::atomic<bool> pollHeld{false};
    std::atomic<std::size_t> pollListings{0};
    std::atomic<bool> watching{false};
    std::atomic<bool> polling{false};

    std::mutex mutex; // guards what follows
    std::optional<std::pair<platform::NameSnapshot, Clock::time_point>> listing;
    bool setUp = false;
    std::condition_variable setUpChanged;

    ~State() {
        if (wake >= 0)
            ::close(wake);
    }
    void wakeUp() const {
        const std::uint64_t one = 1;
        if (const int fd = wake; fd >= 0)
            (void)!::write(fd, &one, sizeof one);
    }
    void run();
};

namespace {

// How often a watch that lacks one of its descriptors (the process had none left when it
// began) tries to make it again. Until then it looks at its stop request this often instead of
// being woken, and a change that it cannot see yet is reported once it can.
constexpr std::chrono::milliseconds kRetryDescriptors{250};

// True when the call that just failed wanted a descriptor that the process or the system had
// not left (errno): one that is worth asking for again.
bool lackOfDescriptors() {
    return errno == EMFILE || errno == ENFILE || errno == ENOMEM;
}

int openMountTable() {
    return ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
}

// What the root's name stands for: the device and inode of the directory, or an error.
struct Identity {
    int error = 0;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
};

Identity identityOf(const std::string& dir) {
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0)
        return {dir.empty() ? ENOENT : errno, 0, 0};
    return {0, st.st_dev, st.st_ino};
}

} // namespace

void WatchSession::State::run() {
    std::optional<NameChangeWatch> watch(std::in_place);
    bool watchLacking = watch->descriptor() < 0 && lackOfDescriptors();
    DirectoryPoll poll;
    watch->watch(dir);
    watching = watch->watching();
    // A listing that began before this may have missed a change (see ReportSchedule).
    const Clock::time_point watchedSince = Clock::now();
    {
        const std::lock_guard lock(mutex);
        setUp = true;
    }
    setUpChanged.notify_all();
    auto decidePolling = [&] {
        const bool wanted = !dir.empty() && platform::isOnShare(dir);
        if (wanted && !polling)
            poll.watch(dir);
        polling = wanted;
    };
    decidePolling();

    // A share mounted over the root, unmounted from it or mounted anew after its daemon died
    // changes what the root's name stands for without any event in the directory: the mount
    // table says so, and the root's identity tells whether it concerns the root.
    std::optional<platform::Fd> mounts(std::in_place, openMountTable());
    bool mountsLacking = mounts->get() < 0 && lackOfDescriptors();
    Identity identity = identityOf(dir);

    ReportSchedule schedule(watchedSince, Clock::now(), interval);
    while (!stopRequested) {
        // The descriptors that the process had none left for: made now where it can. What
        // they would have shown meanwhile went unseen, and is looked at once.
        bool mountsChanged = false;
        bool watchMade = false;
        if (wake < 0)
            wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (mountsLacking) {
            mounts.emplace(openMountTable());
            mountsLacking = mounts->get() < 0 && lackOfDescriptors();
            mountsChanged = mounts->get() >= 0;
        }
        if (watchLacking) {
            watch.emplace();
            watchLacking = watch->descriptor() < 0 && lackOfDescriptors();
            watch->watch(dir);
            watchMade = watch->descriptor() >= 0;
            if (watchMade)
                schedule.changed();
        }

        pollfd fds[3] = {
            {wake, POLLIN, 0}, {mounts->get(), POLLPRI, 0}, {watch->descriptor(), POLLIN, 0}};
        int timeout = wake < 0 || mountsLacking || watchLacking
                          ? static_cast<int>(kRetryDescriptors.count())
                          : -1;
        if (const auto deadline = schedule.nextDeadline(polling)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            const int untilDeadline =
                static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
            timeout = timeout < 0 ? untilDeadline : std::min(timeout, untilDeadline);
        }
        if (mountsChanged || watchMade)
            timeout = 0; // looked at, or reported, at once: no event may ever come

        const int n = ::poll(fds, 3, timeout);
        if (stopRequested)
            break;
        if (n < 0 && errno != EINTR)
            break;
        if (mountsChanged || (mounts->get() >= 0 && (fds[1].revents & (POLLPRI | POLLERR)))) {
            const Identity now = identityOf(dir);
            if (now != identity) {
                identity = now;
                watch->watch(dir);
                polling = false; // decided anew below, with a fresh first look
                decidePolling();
                schedule.changed();
            }
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(wake, &count, sizeof count);
        }
        if (rearmRequested.exchange(false)) {
            watch->rearm();
            decidePolling();
        }
        {
            std::optional<std::pair<platform::NameSnapshot, Clock::time_point>> got;
            {
                const std::lock_guard lock(mutex);
                got.swap(listing);
            }
            if (got) {
                schedule.listed(got->second);
                if (polling)
                    poll.rebase(std::move(got->first));
            }
        }
        if (watch->descriptor() >= 0 && (fds[2].revents & POLLIN) && watch->drain())
            schedule.changed();
        watching = watch->watching();
        schedule.holdPoll(pollHeld);
        if (polling && schedule.pollMayLook(Clock::now()) && poll.poll())
            schedule.pollFound(Clock::now());
        pollListings = poll.listings();
        if (!stopRequested && schedule.reportDue(Clock::now()))
            report();
    }
}

std::shared_ptr<WatchSession> WatchSession::start(std::string dir, Report report,
                                                  std::chrono::milliseconds pollInterval,
                                                  std::uintptr_t owner) {
    auto state = std::make_shared<State>();
    state->dir = std::move(dir);
    state->report = std::move(report);
    state->interval = pollInterval;
    state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The watch lane of this owner on the directory's file system: a share that holds an
    // earlier watch of the owner holds this one back instead of another thread.
    work::Workers::Job job;
    job.owner = owner;
    // Once stopped, the thread ends its turn and leaves, touching only this session.
    job.stopped = std::shared_ptr<const std::atomic<bool>>(state, &state->stopRequested);
    job.work = [state] {
        if (!state->stopRequested)
            state->run();
    };
    work::workers().post(work::Lane::watch, state->dir, std::move(job));
    return std::shared_ptr<WatchSession>(new WatchSession(state));
}

WatchSession::~WatchSession() {
    stop();
}

void WatchSession::stop() {
    {
        // Under the mutex: a listing that waits for the set-up sees the stop, or is woken.
        const std::lock_guard lock(state_->mutex);
        state_->stopRequested = true;
    }
    state_->setUpChanged.notify_all();
    state_->wakeUp();
}

void WatchSession::rearm() {
    state_->rearmRequested = true;
    state_->wakeUp();
}

void WatchSession::holdPoll(bool held) {
    state_->pollHeld = held;
    state_->wakeUp();
}

void WatchSession::listed(platform::NameSnapshot names, Clock::time_point startedAt) {
    {
        const std::lock_guard lock(state_->mutex);
        state_->listing.emplace(std::move(names), startedAt);
    }
    state_->wakeUp();
}

bool WatchSession::waitUntilSetUp(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // A session stopped before its thread set it up (the root changed again meanwhile) never
    // will be: nothing to wait for.
    state_->setUpChanged.wait_for(lock, limit,
                                  [this] { return state_->setUp || state_->stopRequested; });
    return state_->setUp;
}

bool WatchSession::watching() const {
    return state_->watching;
}

bool WatchSession::polling() const {
    return state_->polling;
}

std::size_t WatchSession::pollListings() const {
    return state_->pollListings;
}

} // namespace morlaken::watch
