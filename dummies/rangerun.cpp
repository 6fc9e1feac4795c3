#include "dummies/rangerun.h"

#include "platform/filesystemkind.h"
#include "removal/remover.h"
#include "work/workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

namespace morlaken {

namespace {

// The fewest files a thread of a delete run is started for.
constexpr int kFilesPerThread = 8;

int widthFor(int inFlight, int total) {
    return std::clamp(inFlight, 1, std::max(total, 1));
}

platform::FileSystem fileSystemOfBaseDir(const std::string& baseDir) {
    return platform::fileSystemOf(joinToBaseDir(baseDir, ""));
}

// The progress of a run whose files are done by several threads.
class Counter {
public:
    Counter(int total, const RangeProgress& progress) : total_(total), progress_(progress) {}
    void oneMore() {
        work::signOfLife();
        const std::lock_guard lock(mutex_);
        ++done_;
        if (progress_)
            progress_(done_, total_);
    }

private:
    std::mutex mutex_;
    int done_ = 0;
    int total_;
    const RangeProgress& progress_;
};

} // namespace

CreateOutcome createDummyRange(const std::string& baseDir, int from, int to, std::stop_token stop,
                               const RangeProgress& progress, int inFlight) {
    CreateOutcome out;
    if (to < from)
        return out;
    const int total = to - from + 1;
    DummyCreateRun run(baseDir);
    const int width =
        widthFor(inFlight > 0 ? inFlight : fileSystemOfBaseDir(baseDir).callsInFlight, total);
    if (width == 1) {
        for (int n = from; n <= to; ++n) {
            if (stop.stop_requested()) {
                out.stopped = true;
                break;
            }
            try {
                run.createDummyFile(n);
            } catch (const EInOutError& e) {
                out.error = e;
                break;
            }
            ++out.done;
            work::signOfLife();
            if (progress)
                progress(out.done, total);
        }
        return out;
    }

    // The numbers are handed out in order; a failure closes the range above it, so that no
    // number after the first failure is started from then on.
    std::atomic<int> next{from};
    std::atomic<int> last{to};
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    int failedAt = INT_MAX;
    std::vector<int> created;
    Counter counter(total, progress);
    work::workers().shareAmong(width, [&] {
        for (;;) {
            if (stop.stop_requested()) {
                stopped = true;
                return;
            }
            const int n = next.fetch_add(1);
            if (n > last.load())
                return;
            bool made = false;
            try {
                made = run.createDummyFile(n);
            } catch (const EInOutError& e) {
                const std::lock_guard lock(mutex);
                if (n < failedAt) {
                    failedAt = n;
                    out.error = e;
                }
                for (int l = last.load(); l > n - 1 && !last.compare_exchange_weak(l, n - 1);) {
                }
                return;
            }
            if (made) {
                const std::lock_guard lock(mutex);
                created.push_back(n);
            }
            counter.oneMore();
        }
    });
    if (out.error) {
        // Files made for numbers after the failure, by calls that were already under way: the
        // run one number after the other would not have made them.
        removal::EmptyFileRemover remover(run.dirFd());
        for (const int n : created)
            if (n > failedAt)
                remover.remove(dummyFileName(n));
        remover.finish();
        out.done = failedAt - from;
    } else {
        out.done = std::min(next.load(), to + 1) - from;
        out.stopped = stopped && out.done < total;
    }
    return out;
}

namespace {

// Waits until `settled` answers true, or until `stop` is requested, looking again every 20 ms.
template <typename Settled>
void waitUntilSettled(const Settled& settled, const std::stop_token& stop) {
    while (!settled() && !stop.stop_requested())
        work::waitOnPurpose(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
}

} // namespace

DeleteOutcome deleteDummyRange(const std::string& baseDir, int from, int to, std::stop_token stop,
                               const RangeProgress& progress, int inFlight,
                               const DeleteEnded& ended) {
    DeleteOutcome out;
    const int total = std::max(to - from + 1, 0);
    // On a share each thread moves its files into a private subdirectory, which costs a
    // mkdir and an rmdir in the base directory: a small range takes fewer threads.
    // The file system decides the calls in flight and how the run moves its dummies aside.
    const platform::FileSystem fs = fileSystemOfBaseDir(baseDir);
    const int width =
        inFlight > 0
            ? widthFor(inFlight, total)
            : std::max(1, std::min(widthFor(fs.callsInFlight, total), total / kFilesPerThread));
    // Recovery of what an interrupted run left comes first, even for an empty range.
    DummyDeleteRun run(baseDir, fs, stop);
    if (total == 0)
        return out;
    if (width == 1) {
        for (int n = from; n <= to; ++n) {
            if (stop.stop_requested()) {
                out.stopped = true;
                break;
            }
            run.deleteDummyFile(n);
            ++out.done;
            work::signOfLife();
            if (progress)
                progress(out.done, total);
        }
        if (ended) {
            run.completeAll();
            run.passTurn();
            ended(out);
            waitUntilSettled([&] { return run.settleOnce(); }, stop);
        }
        out.deleted = run.finish(!ended);
        return out;
    }

    std::atomic<int> next{from};
    std::atomic<std::size_t> deleted{0};
    std::atomic<bool> lookingAhead{false};
    std::mutex toFinishMutex;
    std::vector<std::unique_ptr<DummyDeleteRun::ThreadPart>> toFinish;
    Counter counter(total, progress);
    work::workers().shareAmong(width, [&] {
        // One thread looks the range's names up first, while the others make their private
        // subdirectories and their first moves wait for them.
        if (!lookingAhead.exchange(true))
            run.lookUpNamesAhead(from, to, next, stop);
        // Each thread keeps its own pending removals, fewer of them than a single run would.
        auto part = std::make_unique<DummyDeleteRun::ThreadPart>(run, 8);
        for (;;) {
            if (stop.stop_requested())
                break;
            const int n = next.fetch_add(1);
            if (n > to)
                break;
            part->deleteDummyFile(n);
            counter.oneMore();
        }
        part->completeAll();
        if (ended) {
            // Files that other programs hold: the run waits for them once it has been told
            // done. So does the removal of the thread's private subdirectory, empty by now: on
            // a share those removals wait for each other, a round trip each.
            const std::lock_guard lock(toFinishMutex);
            toFinish.push_back(std::move(part));
            return;
        }
        deleted += part->finish(true);
    });
    out.done = std::min(next.load(), to + 1) - from;
    out.stopped = out.done < total;
    if (ended) {
        run.completeAll();
        run.passTurn();
        ended(out);
        waitUntilSettled(
            [&] {
                bool all = run.settleOnce();
                for (const auto& part : toFinish)
                    all = part->settleOnce() && all;
                return all;
            },
            stop);
    }
    for (const auto& part : toFinish)
        deleted += part->finish(false);
    out.deleted = deleted + run.finish(!ended);
    return out;
}

} // namespace morlaken
