// Create and delete runs of 10,000 dummy files as the window makes them (createDummyRange and
// deleteDummyRange, with the window's progress check after every file), each timed against a
// plain loop of the same system calls through one directory descriptor in the same run, and
// the delete run once more on a FUSE mount (bindfs, where the run has several calls in
// flight), against the same loops there. The counter "ratio" is program time / plain loop
// time.

#include "bench/benchclock.h"
#include "dummies/dummies.h"
#include "dummies/rangerun.h"
#include "support/mounts.h"
#include "support/tempdir.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using morlaken::dummyFileName;
using morlaken::joinToBaseDir;
using morlaken::bench::Clock;
using morlaken::bench::kCount;
using morlaken::bench::seconds;
using morlaken::test::TempDir;

namespace {

// The cheapest loops of the same system calls, through one descriptor of the directory.
void plainCreate(const std::string& dir) {
    const int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int n = 0; n < kCount; ++n) {
        const std::string name = dummyFileName(n);
        struct stat st {};
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        const int fd =
            ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0)
            ::close(fd);
    }
    ::close(dfd);
}

void plainDelete(const std::string& dir) {
    const int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int n = 0; n < kCount; ++n) {
        const std::string name = dummyFileName(n);
        struct stat st {};
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size == 0)
            ::unlinkat(dfd, name.c_str(), 0);
    }
    ::close(dfd);
}

// The move aside: without the no-replace flag (FUSE refuses it), a check that the name is free
// and a plain rename.
bool moveAside(int dfd, const std::string& name, const std::string& aside) {
    if (::renameat2(dfd, name.c_str(), dfd, aside.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    struct stat st {};
    return errno == EINVAL && ::fstatat(dfd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
           ::renameat(dfd, name.c_str(), dfd, aside.c_str()) == 0;
}

// The calls that keeping a file another program holds open needs, without anything else:
// open, check, lease, mark, move aside; later check, ask the lease, unlink, close.
void protectedDelete(const std::string& dir) {
    const int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::signal(SIGIO, SIG_IGN);
    for (int n = 0; n < kCount; ++n) {
        const std::string name = dummyFileName(n);
        const std::string aside = "." + name + ".1.deleting";
        const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size != 0 ||
            ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0 || ::flock(fd, LOCK_SH | LOCK_NB) != 0 ||
            !moveAside(dfd, name, aside)) {
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        if (::fstatat(dfd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            ::fcntl(fd, F_GETLEASE) == F_WRLCK)
            ::unlinkat(dfd, aside.c_str(), 0);
        ::close(fd);
    }
    ::close(dfd);
}

// The window's progress hand-over without the window: a look at the clock after every file,
// and the numbers handed on at most every 50 ms.
class WindowProgress {
public:
    morlaken::RangeProgress callback() {
        return [this](int done, int total) {
            const auto now = Clock::now();
            if (done == total || now - last_ >= std::chrono::milliseconds(50)) {
                last_ = now;
                handed_.store(done, std::memory_order_relaxed);
            }
        };
    }
    int handed() const { return handed_.load(std::memory_order_relaxed); }

private:
    Clock::time_point last_ = Clock::now();
    std::atomic<int> handed_{0};
};

bool programCreate(const std::string& dir) {
    WindowProgress progress;
    const morlaken::CreateOutcome outcome =
        morlaken::createDummyRange(dir, 0, kCount - 1, {}, progress.callback());
    return !outcome.error && !outcome.stopped && outcome.done == kCount &&
           progress.handed() == kCount;
}

bool programDelete(const std::string& dir) {
    WindowProgress progress;
    const morlaken::DeleteOutcome outcome =
        morlaken::deleteDummyRange(dir, 0, kCount - 1, {}, progress.callback());
    return !outcome.stopped && outcome.deleted == static_cast<std::size_t>(kCount) &&
           progress.handed() == kCount;
}

void BM_CreateRun(benchmark::State& state) {
    TempDir dir;
    double plainTotal = 0, programTotal = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        plainCreate(dir.path());
        auto t1 = Clock::now();
        plainDelete(dir.path());
        auto t2 = Clock::now();
        const bool made = programCreate(dir.path());
        auto t3 = Clock::now();
        plainDelete(dir.path());
        if (!made) {
            state.SkipWithError("the create run did not make every file");
            return;
        }
        plainTotal += seconds(t0, t1);
        programTotal += seconds(t2, t3);
        state.SetIterationTime(seconds(t2, t3));
    }
    state.counters["plain_ms"] =
        benchmark::Counter(plainTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = programTotal / plainTotal;
}

void deleteRuns(benchmark::State& state, const std::string& path) {
    double plainTotal = 0, protectedTotal = 0, programTotal = 0;
    for (auto _ : state) {
        plainCreate(path);
        auto t0 = Clock::now();
        plainDelete(path);
        auto t1 = Clock::now();
        plainCreate(path);
        auto t2 = Clock::now();
        protectedDelete(path);
        auto t3 = Clock::now();
        plainCreate(path);
        auto t4 = Clock::now();
        const bool deleted = programDelete(path);
        auto t5 = Clock::now();
        if (!deleted) {
            state.SkipWithError("the delete run did not delete every file");
            return;
        }
        plainTotal += seconds(t0, t1);
        protectedTotal += seconds(t2, t3);
        programTotal += seconds(t4, t5);
        state.SetIterationTime(seconds(t4, t5));
    }
    state.counters["plain_ms"] =
        benchmark::Counter(plainTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["protected_ms"] =
        benchmark::Counter(protectedTotal * 1e3, benchmark::Counter::kAvgIterations);
    // Over the bare fstatat + unlinkat loop, and over the loop of the calls the protection needs.
    state.counters["ratio"] = programTotal / plainTotal;
    state.counters["ratio_protected"] = programTotal / protectedTotal;
}

void BM_DeleteRun(benchmark::State& state) {
    TempDir dir;
    deleteRuns(state, dir.path());
}

void BM_DeleteRunOnFuse(benchmark::State& state) {
    morlaken::test::TestMount mount(morlaken::test::FsKind::bindfs);
    if (!mount.mounted()) {
        state.SkipWithError(("cannot mount bindfs: missing " + mount.missing()).c_str());
        return;
    }
    deleteRuns(state, mount.path());
}

} // namespace

BENCHMARK(BM_CreateRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DeleteRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DeleteRunOnFuse)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
