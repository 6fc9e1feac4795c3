// Create and delete runs of 10,000 dummy files as the window makes them (createDummyRange and
// deleteDummyRange, with the window's progress check after every file), each timed against a
// plain loop of the same system calls through one directory descriptor in the same run, and
// the delete run once more on a FUSE mount (bindfs, where the run has several calls in
// flight), against the same loops there. The counter "ratio" is program time / plain loop
// time.
//
// BM_EndAfterLastFile: how long a delete run of 1,000 dummies (200 on FAT, where fusefat looks
// through the whole directory for each name), as the window makes it, goes on after its last
// file when no other program holds one, on a local disk and on each of the suite's FUSE
// mounts: "told_ms" until the window is told the run has ended, "end_ms" until the run has
// returned with every private name and directory gone (the aim is at most 500 ms).
// "floor_ms" is a mkdir and an rmdir, on the same mount in the same iteration, for each private
// directory the run still had when it told its end (none on a local disk or on FAT): the least it
// has left to do after its last file; "ratio" is end_ms / floor_ms (0 without directories).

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
#include <filesystem>
#include <memory>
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

void BM_EndAfterLastFile(benchmark::State& state) {
    using morlaken::test::FsKind;
    std::unique_ptr<morlaken::test::TestMount> mount;
    TempDir local;
    if (state.range(0) >= 0) {
        const auto kind = static_cast<FsKind>(state.range(0));
        mount = std::make_unique<morlaken::test::TestMount>(kind);
        if (!mount->mounted()) {
            state.SkipWithError((std::string("cannot mount ") + morlaken::test::fsName(kind) +
                                 ": missing " + mount->missing())
                                    .c_str());
            return;
        }
        state.SetLabel(morlaken::test::fsName(kind));
    } else {
        state.SetLabel("local disk");
    }
    const std::string root = mount ? mount->path() : local.path();
    const int kDummies =
        state.range(0) == static_cast<int>(morlaken::test::FsKind::fat) ? 200 : 1000;
    double toldTotal = 0, endTotal = 0, floorTotal = 0;
    int directoriesTotal = 0;
    int iteration = 0;
    for (auto _ : state) {
        const std::string dir = root + "/run" + std::to_string(iteration++);
        ::mkdir(dir.c_str(), 0755);
        if (morlaken::createDummyRange(dir, 0, kDummies - 1).error) {
            state.SkipWithError("the dummies could not be made");
            return;
        }
        // The private directories the run still has once it has told its end: the least it has
        // left to do is to remove them.
        int directories = 0;
        Clock::time_point last{}, told{};
        const morlaken::DeleteOutcome outcome = morlaken::deleteDummyRange(
            dir, 0, kDummies - 1, {},
            [&](int done, int total) {
                if (done == total)
                    last = Clock::now();
            },
            0,
            [&](const morlaken::DeleteOutcome&) {
                told = Clock::now();
                std::error_code ec;
                for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
                     it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
                    directories += it->is_directory() ? 1 : 0;
            });
        const auto end = Clock::now();
        if (outcome.deleted != static_cast<std::size_t>(kDummies) || last == Clock::time_point{}) {
            state.SkipWithError("the delete run did not delete every file");
            return;
        }
        const auto f0 = Clock::now();
        for (int d = 0; d < directories; ++d) {
            const std::string probe = dir + "/.probe" + std::to_string(d);
            ::mkdir(probe.c_str(), 0700);
            ::rmdir(probe.c_str());
        }
        const auto f1 = Clock::now();
        toldTotal += seconds(last, told);
        endTotal += seconds(last, end);
        floorTotal += seconds(f0, f1);
        directoriesTotal += directories;
        state.SetIterationTime(seconds(last, end));
        ::rmdir(dir.c_str());
    }
    state.counters["told_ms"] =
        benchmark::Counter(toldTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["end_ms"] =
        benchmark::Counter(endTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["floor_ms"] =
        benchmark::Counter(floorTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = directoriesTotal > 0 ? endTotal / floorTotal : 0;
    state.counters["directories"] =
        benchmark::Counter(directoriesTotal, benchmark::Counter::kAvgIterations);
}

} // namespace

BENCHMARK(BM_CreateRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DeleteRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DeleteRunOnFuse)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
// -1: the local disk; else a morlaken::test::FsKind.
BENCHMARK(BM_EndAfterLastFile)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Arg(-1)
    ->Arg(static_cast<int>(morlaken::test::FsKind::ntfs))
    ->Arg(static_cast<int>(morlaken::test::FsKind::exfat))
    ->Arg(static_cast<int>(morlaken::test::FsKind::fat))
    ->Arg(static_cast<int>(morlaken::test::FsKind::bindfs))
    ->Arg(static_cast<int>(morlaken::test::FsKind::sshfs));
BENCHMARK_MAIN();
