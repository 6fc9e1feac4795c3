// Create and delete runs of 10,000 dummy files through the program's core, each timed against
// a plain loop of the same system calls on the same directory in the same run. The counter
// "ratio" is program time / plain loop time.

#include "dummies/dummies.h"
#include "bench/benchclock.h"
#include "support/tempdir.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using morlaken::dummyFileName;
using morlaken::joinToBaseDir;
using morlaken::test::TempDir;
using morlaken::bench::Clock;
using morlaken::bench::kCount;
using morlaken::bench::seconds;

namespace {

void plainCreate(const std::string& dir) {
    for (int n = 0; n < kCount; ++n) {
        const std::string path = joinToBaseDir(dir, dummyFileName(n));
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0)
            continue;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            ::close(fd);
    }
}

void plainDelete(const std::string& dir) {
    for (int n = 0; n < kCount; ++n) {
        const std::string path = joinToBaseDir(dir, dummyFileName(n));
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && st.st_size == 0)
            ::unlink(path.c_str());
    }
}

void programCreate(const std::string& dir) {
    for (int n = 0; n < kCount; ++n)
        morlaken::createDummyFile(dir, n);
}

void programDelete(const std::string& dir) {
    morlaken::DummyDeleteRun run(dir);
    for (int n = 0; n < kCount; ++n)
        run.deleteDummyFile(n);
    run.finish();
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
        programCreate(dir.path());
        auto t3 = Clock::now();
        plainDelete(dir.path());
        plainTotal += seconds(t0, t1);
        programTotal += seconds(t2, t3);
        state.SetIterationTime(seconds(t2, t3));
    }
    state.counters["plain_ms"] = benchmark::Counter(plainTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = programTotal / plainTotal;
}

void BM_DeleteRun(benchmark::State& state) {
    TempDir dir;
    double plainTotal = 0, programTotal = 0;
    for (auto _ : state) {
        plainCreate(dir.path());
        auto t0 = Clock::now();
        plainDelete(dir.path());
        auto t1 = Clock::now();
        plainCreate(dir.path());
        auto t2 = Clock::now();
        programDelete(dir.path());
        auto t3 = Clock::now();
        plainTotal += seconds(t0, t1);
        programTotal += seconds(t2, t3);
        state.SetIterationTime(seconds(t2, t3));
    }
    state.counters["plain_ms"] = benchmark::Counter(plainTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = programTotal / plainTotal;
}

} // namespace

BENCHMARK(BM_CreateRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DeleteRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_MAIN();
