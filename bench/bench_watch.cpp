// What watching costs while nothing happens: 20 s of an idle event loop with the directory
// watcher on 10,000 entries, once on a local directory (nothing may poll: no wakeups) and once
// on a share stand-in, a bindfs mount (the poll's stat once a second). Counters: cpu_percent
// of one core used by this process, wakeups (voluntary context switches of the process: each
// one a return from waiting, on the share also each stat answered by the FUSE daemon),
// polling, and reports (none, since nothing changes).

#include "app/changenotifier.h"
#include "bench/benchclock.h"
#include "dummies/dummies.h"
#include "support/mounts.h"
#include "support/tempdir.h"

#include <QCoreApplication>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using morlaken::ChangeNotifier;
using morlaken::bench::kCount;
using morlaken::test::FsKind;
using morlaken::test::TempDir;
using morlaken::test::TestMount;

namespace {

constexpr int kIdleSeconds = 20;

void fill(const std::string& dir) {
    for (int n = 0; n < kCount; ++n) {
        const int fd = ::open((dir + "/" + morlaken::dummyFileName(n)).c_str(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        ::close(fd);
    }
}

double cpuSeconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

void idle(benchmark::State& state, const std::string& dir) {
    for (auto _ : state) {
        ChangeNotifier notifier(nullptr);
        int reports = 0;
        QObject::connect(&notifier, &ChangeNotifier::change, [&reports] { ++reports; });
        notifier.setRoot(QString::fromStdString(dir));
        QCoreApplication::processEvents();
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        QTimer::singleShot(kIdleSeconds * 1000, QCoreApplication::instance(),
                           &QCoreApplication::quit);
        QCoreApplication::exec();
        ::getrusage(RUSAGE_SELF, &after);
        state.counters["cpu_percent"] =
            100.0 * (cpuSeconds(after) - cpuSeconds(before)) / kIdleSeconds;
        // One of them is the end of the wait for the single shot that ends the run.
        state.counters["wakeups"] = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw);
        state.counters["polling"] = notifier.polling() ? 1 : 0;
        state.counters["reports"] = reports;
    }
}

void BM_IdleLocal(benchmark::State& state) {
    TempDir dir;
    fill(dir.path());
    idle(state, dir.path());
}

void BM_IdleShare(benchmark::State& state) {
    TestMount share(FsKind::bindfs);
    if (!share.mounted()) {
        state.SkipWithError(("cannot mount bindfs: missing " + share.missing()).c_str());
        return;
    }
    fill(share.backing());
    idle(state, share.path());
}

} // namespace

BENCHMARK(BM_IdleLocal)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_IdleShare)->Unit(benchmark::kSecond)->Iterations(1);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
