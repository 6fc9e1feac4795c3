// The list refill of 10,000 entries, rows in the view, against a plain readdir + stat + sort of
// the same directory; and a burst of 10,000 new files from another process until the list
// holds all of them. The counter "ratio" is program time / plain time.

#include "app/application.h"
#include "app/filelist.h"
#include "app/form1.h"
#include "dummies/dummies.h"
#include "bench/benchclock.h"
#include "support/tempdir.h"

#include <QApplication>
#include <QTreeView>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using morlaken::TForm1;
using morlaken::test::TempDir;
using morlaken::bench::Clock;
using morlaken::bench::kCount;
using morlaken::bench::seconds;

namespace {

void fill(const TempDir& dir, const char* prefix) {
    for (int n = 0; n < kCount; ++n) {
        const std::string path = dir.file(prefix + morlaken::dummyFileName(n));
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
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries.size();
}

std::string programDirFor(const TempDir& base, const TempDir& program) {
    program.write("Morlaken.prp", "[Settings]\nBaseDir=" + base.path() + "\n");
    return program.slash();
}

void BM_ReloadList(benchmark::State& state) {
    TempDir base, program;
    fill(base, "");
    TForm1 form(programDirFor(base, program));
    form.show();
    QCoreApplication::processEvents();
    double plainTotal = 0, programTotal = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(plainListing(base.path()));
        auto t1 = Clock::now();
        form.ReloadList();
        form.TheList->viewport()->repaint();
        auto t2 = Clock::now();
        plainTotal += seconds(t0, t1);
        programTotal += seconds(t1, t2);
        state.SetIterationTime(seconds(t1, t2));
    }
    if (form.listModel().rowCount() != kCount)
        state.SkipWithError("rows missing");
    state.counters["plain_ms"] = benchmark::Counter(plainTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = programTotal / plainTotal;
}

// Another process creates 10,000 files in one burst; the window refills on its reports.
// Measured: from the burst's last file until the list holds all of them, against one refill.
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
        Clock::rep end = 0;
        (void)!::read(pipeFd[0], &end, sizeof end);
        ::waitpid(child, nullptr, 0);
        ::close(pipeFd[0]);
        ::close(pipeFd[1]);
        const double late = std::max(0.0, seconds(Clock::time_point(Clock::duration(end)), done));
        auto t0 = Clock::now();
        form.ReloadList();
        const double reload = seconds(t0, Clock::now());
        lateTotal += late;
        reloadTotal += reload;
        refillsTotal += refills;
        state.SetIterationTime(late);
    }
    state.counters["one_reload_ms"] = benchmark::Counter(reloadTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["refills"] = benchmark::Counter(refillsTotal, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = lateTotal / reloadTotal;
}

} // namespace

BENCHMARK(BM_ReloadList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_BurstFromAnotherProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    morlaken::initApplication();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
