// The list refill of 10,000 entries, from the request until the rows are shown and painted,
// against a plain readdir + stat + sort of the same directory; a burst of 10,000 new files from
// another process until the list holds all of them; and the refill of 100,000 entries with the
// longest time the window's thread was held meanwhile ("ui_stall_ms": how late a 10 ms timer
// came, at worst, from the request until the rows were painted). The counter "ratio" is
// program time / plain time.

#include "app/application.h"
#include "app/filelist.h"
#include "app/form1.h"
#include "bench/benchclock.h"
#include "bench/qtmain.h"
#include "dummies/dummies.h"
#include "support/tempdir.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using morlaken::TForm1;
using morlaken::bench::Clock;
using morlaken::bench::kCount;
using morlaken::bench::seconds;
using morlaken::test::TempDir;

namespace {

// `count` files named like dummies, every third one with content (a picture); beyond the
// dummy numbers the names go on with more digits.
void fill(const TempDir& dir, const char* prefix, int count = kCount) {
    for (int n = 0; n < count; ++n) {
        const std::string path = dir.file(prefix + (n <= morlaken::kLastDummyNumber
                                                        ? morlaken::dummyFileName(n)
                                                        : "Image" + std::to_string(n) + ".jpg"));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (n % 3 == 0)
            (void)!::write(fd, "JFIF", 4);
        ::close(fd);
    }
}

std::size_t plainListing(const std::string& dir) {
    struct Entry {
        std::string name;
        off_t size;
    };
    std::vector<Entry> entries;
    DIR* d = ::opendir(dir.c_str());
    const int dfd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        const std::size_t len = std::strlen(e->d_name);
        if (len < 4 || std::strcmp(e->d_name + len - 4, ".jpg") != 0)
            continue;
        struct stat st {};
        ::fstatat(dfd, e->d_name, &st, 0);
        entries.push_back({e->d_name, st.st_size});
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries.size();
}

std::string programDirFor(const TempDir& base, const TempDir& program) {
    program.write("Morlaken.prp", "[Settings]\nBaseDir=" + base.path() + "\n");
    return program.slash();
}

// Runs the event loop until the window has shown the rows of a refill and has nothing under
// way any more; false after `limitMs` without that.
bool waitForRows(TForm1& form, int limitMs = 60000) {
    bool refilled = false;
    QEventLoop loop;
    const auto check = [&] {
        if (refilled && !form.isBusy())
            loop.quit();
    };
    const auto a = QObject::connect(&form, &TForm1::listRefilled, &loop, [&] {
        refilled = true;
        check();
    });
    const auto b = QObject::connect(&form, &TForm1::settled, &loop, check);
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(a);
    QObject::disconnect(b);
    return refilled && !form.isBusy();
}

// A refill as the user sees it: the request, the rows shown, the view painted.
bool reloadAndShow(TForm1& form) {
    form.ReloadList();
    const bool shown = waitForRows(form);
    form.TheList->viewport()->repaint();
    return shown;
}

// Runs the event loop until `done` holds; false after `limitMs` without that.
template <class Pred> bool waitUntil(Pred done, int limitMs = 60000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Until the window has the start-up listing of `rows` rows and nothing under way.
bool settle(TForm1& form, int rows) {
    return waitUntil([&] { return !form.isBusy() && form.listModel().rowCount() == rows; });
}

// Until the window has nothing under way and no refill has come for `quietMs`: the watcher
// has answered every change made so far.
bool settleQuietly(TForm1& form, int quietMs = 300) {
    int refills = 0;
    const auto c = QObject::connect(&form, &TForm1::listRefilled, [&refills] { ++refills; });
    int seen = -1;
    Clock::time_point calmSince = Clock::now();
    const bool ok = waitUntil([&] {
        if (form.isBusy() || refills != seen) {
            seen = refills;
            calmSince = Clock::now();
            return false;
        }
        return seconds(calmSince, Clock::now()) * 1e3 >= quietMs;
    });
    QObject::disconnect(c);
    return ok;
}

void BM_ReloadList(benchmark::State& state) {
    TempDir base, program;
    fill(base, "");
    TForm1 form(programDirFor(base, program));
    form.show();
    if (!settle(form, kCount)) {
        state.SkipWithError("the start-up listing did not come");
        return;
    }
    double plainTotal = 0, programTotal = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(plainListing(base.path()));
        auto t1 = Clock::now();
        const bool shown = reloadAndShow(form);
        auto t2 = Clock::now();
        if (!shown) {
            state.SkipWithError("the rows did not come");
            return;
        }
        plainTotal += seconds(t0, t1);
        programTotal += seconds(t1, t2);
        state.SetIterationTime(seconds(t1, t2));
    }
    if (form.listModel().rowCount() != kCount)
        state.SkipWithError("rows missing");
    state.counters["plain_ms"] =
        benchmark::Counter(plainTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = programTotal / plainTotal;
}

// How late a 10 ms timer of the window's thread comes: the worst lateness since start() is
// the longest time the thread was held by anything else.
class StallMeter {
public:
    static constexpr int kTickMs = 10;

    StallMeter() {
        tick_.setTimerType(Qt::PreciseTimer);
        tick_.setInterval(kTickMs);
        QObject::connect(&tick_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            worst_ = std::max(worst_, seconds(last_, now) * 1e3 - kTickMs);
            last_ = now;
            ++ticks_;
        });
    }
    void start() {
        worst_ = 0;
        tick_.start();
        last_ = Clock::now();
    }
    // Runs the event loop until the next tick, which tells how late it came after whatever
    // held the thread last, and stops.
    double stop() {
        const int before = ticks_;
        waitUntil([&] { return ticks_ != before; }, 1000);
        tick_.stop();
        return worst_;
    }

private:
    QTimer tick_;
    Clock::time_point last_;
    double worst_ = 0;
    int ticks_ = 0;
};

constexpr int kBigCount = 100000;

// The refill of 100,000 entries: from the request (posted, as a click comes) until its rows are
// shown and painted, against the plain listing, with the longest stall of the window's thread
// meanwhile; "idle_stall_ms" is the worst lateness of the same timer over as long a time with
// nothing to do, what the machine itself gives.
void BM_RefillStall100k(benchmark::State& state) {
    TempDir base, program;
    fill(base, "", kBigCount);
    TForm1 form(programDirFor(base, program));
    form.show();
    if (!settle(form, kBigCount)) {
        state.SkipWithError("the start-up listing did not come");
        return;
    }
    StallMeter meter;
    double plainTotal = 0, programTotal = 0, stallWorst = 0, stallSum = 0, idleWorst = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(plainListing(base.path()));
        auto t1 = Clock::now();
        meter.start();
        QTimer::singleShot(0, &form, [&form] { form.ReloadList(); });
        const bool shown = waitForRows(form);
        form.TheList->viewport()->repaint();
        auto t2 = Clock::now();
        const double stall = meter.stop();
        if (!shown || form.listModel().rowCount() != kBigCount) {
            state.SkipWithError("the rows did not come");
            return;
        }
        meter.start();
        waitUntil([&] { return false; }, static_cast<int>(seconds(t1, t2) * 1e3));
        idleWorst = std::max(idleWorst, meter.stop());
        plainTotal += seconds(t0, t1);
        programTotal += seconds(t1, t2);
        stallWorst = std::max(stallWorst, stall);
        stallSum += stall;
        state.SetIterationTime(seconds(t1, t2));
    }
    state.counters["plain_ms"] =
        benchmark::Counter(plainTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = programTotal / plainTotal;
    state.counters["ui_stall_ms"] =
        stallWorst; // the worst of all iterations; at most 50 is the aim
    state.counters["ui_stall_avg_ms"] =
        benchmark::Counter(stallSum, benchmark::Counter::kAvgIterations);
    state.counters["idle_stall_ms"] = idleWorst;
}

// Another process creates 10,000 files in one burst; the window refills on its reports.
// Measured: from the burst's last file until the list holds all of them, against one refill
// until its rows are shown. "refills": refills until the list held them all.
void BM_BurstFromAnotherProcess(benchmark::State& state) {
    double lateTotal = 0, reloadTotal = 0, refillsTotal = 0;
    for (auto _ : state) {
        TempDir base, program;
        TForm1 form(programDirFor(base, program));
        form.show();
        QCoreApplication::processEvents();
        int refills = 0;
        QObject::connect(&form, &TForm1::listRefilled, [&refills] { ++refills; });
        int pipeFd[2];
        if (::pipe(pipeFd) != 0)
            break;
        const pid_t child = ::fork();
        if (child == 0) {
            fill(base, "b");
            const auto end = Clock::now().time_since_epoch().count();
            (void)!::write(pipeFd[1], &end, sizeof end);
            ::_exit(0);
        }
        while (form.listModel().rowCount() < kCount)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        const auto done = Clock::now();
        const int refillsUntilDone = refills;
        Clock::rep end = 0;
        (void)!::read(pipeFd[0], &end, sizeof end);
        ::waitpid(child, nullptr, 0);
        ::close(pipeFd[0]);
        ::close(pipeFd[1]);
        const double late = std::max(0.0, seconds(Clock::time_point(Clock::duration(end)), done));
        // The one reload for comparison runs alone: after the reports of the burst have all
        // been answered.
        if (!settleQuietly(form)) {
            state.SkipWithError("the window did not settle after the burst");
            break;
        }
        auto t0 = Clock::now();
        const bool shown = reloadAndShow(form);
        const double reload = seconds(t0, Clock::now());
        if (!shown || form.listModel().rowCount() != kCount) {
            state.SkipWithError("the reload did not show the rows");
            break;
        }
        lateTotal += late;
        reloadTotal += reload;
        refillsTotal += refillsUntilDone;
        state.SetIterationTime(late);
    }
    state.counters["one_reload_ms"] =
        benchmark::Counter(reloadTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["refills"] =
        benchmark::Counter(refillsTotal, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = lateTotal / reloadTotal;
}

} // namespace

BENCHMARK(BM_ReloadList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_BurstFromAnotherProcess)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_RefillStall100k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
    return morlaken::bench::runWithApplication(argc, argv);
}
