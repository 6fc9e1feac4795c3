// The runs over a share with the latency of a network: sshfs to an sshd of the benchmark's own
// on 127.0.0.1, through morlaken_delayrelay holding every chunk back 5 ms each way, with 2,000
// entries. Each figure times the program's own run against the shell tool a user would take
// for the same job, on the same mount in the same run; the counter "ratio" is program time /
// tool time, "tool_ms" the tool's time, and "rtt_ms" the median time of one stat of a fresh
// name through the mount, the link's round trip, by which the other figures can be judged
// (BM_LinkRoundTrip gives it once more beside "direct_rtt_ms", the same link without the relay).
//
//   delete run of 0..1999, every tenth file a picture that stays: deleteDummyRange against
//       find DIR -maxdepth 1 -name 'Image*.jpg' -empty -delete
//   create run of 0..1999 into an empty directory: createDummyRange against
//       a loop of openat(O_CREAT | O_EXCL) + close, one file after the other
//   list refill on a mount with -o dir_cache=no: listJpgEntries against
//       ls -l DIR >/dev/null
//   round trips per deleted file, of a delete run of 0..499 and of find on the same mount with
//       sshfs's debug output on: "*_requests" counts every request that went to the share,
//       "*_serial" the run's time per file in round trips of the link, what the directory's
//       lock (and any other wait) let through one after the other; the breakdown of the run's
//       requests by kind is the label
//   another program's 300 exclusive creates of new names in a directory of 2,000 entries, with
//       the window watching the same directory through the same mount against the same creates
//       with the window closed; "mb_window" is what the share sent meanwhile beyond what it sent
//       for the creates alone, "listings" how often the window refilled its list meanwhile, and
//       "settle_ms" how long after the last create the list showed every new file
//
// Every timed run works in a directory of its own that the mount has not seen before, made
// behind the mount, so that no run finds what another one left in sshfs's cache. Also here:
// longestStallMs(), the longest wait of the user-interface thread while a window action runs,
// for figures of the window on the same share.

#include "app/application.h"
#include "app/changenotifier.h"
#include "app/filelist.h"
#include "app/form1.h"
#include "app/spinedit.h"
#include "bench/benchclock.h"
#include "bench/qtmain.h"
#include "bench/sharerun.h"
#include "dummies/dummies.h"
#include "dummies/listing.h"
#include "dummies/rangerun.h"
#include "platform/collate.h"
#include "support/mounts.h"
#include "support/tempdir.h"
#include "work/workers.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using morlaken::TForm1;
using morlaken::bench::Clock;
using morlaken::bench::seconds;
using morlaken::test::FsKind;
using morlaken::test::ShareLink;
using morlaken::test::TempDir;
using morlaken::test::TestMount;

namespace morlaken::bench {

// The interval of the timer whose lateness is a stall.
constexpr int kTickMs = 10;

// The longest time, in milliseconds, that the event loop of the running QApplication came late
// to a 10 ms timer while `action` ran on it (posted, as a click comes) and until `done` held:
// what a user of the window feels as the window hanging. Negative when `done` did not hold
// within `limit`.
double longestStallMs(const std::function<void()>& action, const std::function<bool()>& done,
                      std::chrono::milliseconds limit) {
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(kTickMs);
    Clock::time_point last = Clock::now();
    double worst = 0;
    const auto late = [&last](Clock::time_point now) { return seconds(last, now) * 1e3 - kTickMs; };
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        worst = std::max(worst, late(now));
        last = now;
    });
    tick.start();
    last = Clock::now();
    // Posted with the timer as its context: dropped, not run, should the wait give up first.
    bool ran = false;
    QTimer::singleShot(0, &tick, [&action, &ran] {
        action();
        ran = true;
    });
    const auto deadline = Clock::now() + limit;
    while (!ran || !done()) {
        if (Clock::now() > deadline)
            return -1;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    // A handler that did all of its work itself has only just returned: its time counts too.
    return std::max(worst, late(Clock::now()));
}

// The window's three actions on its base directory, each pressed once, with the longest stall
// of the user-interface thread until the window is idle again (longestStallMs()).
double createStallMs(TForm1& form, int from, int to, std::chrono::milliseconds limit) {
    form.sCreateFrom->setText(QString::number(from));
    form.sCreateTo->setText(QString::number(to));
    return longestStallMs([&form] { form.bCreateClick(); }, [&form] { return !form.isBusy(); },
                          limit);
}

double deleteStallMs(TForm1& form, int from, int to, std::chrono::milliseconds limit) {
    form.sDelFrom->setText(QString::number(from));
    form.sDelTo->setText(QString::number(to));
    return longestStallMs([&form] { form.bDeleteClick(); }, [&form] { return !form.isBusy(); },
                          limit);
}

double reloadStallMs(TForm1& form, std::chrono::milliseconds limit) {
    return longestStallMs([&form] { form.bReloadClick(); }, [&form] { return !form.isBusy(); },
                          limit);
}

} // namespace morlaken::bench

namespace {

constexpr int kEntries = 2000;
constexpr int kDelayMs = 5;
using morlaken::bench::census;
using morlaken::bench::Census;
using morlaken::bench::findDeletesEmptyDummies;
using morlaken::bench::freshDir;
using morlaken::bench::kPictureEvery;
using morlaken::bench::RunDir;
using morlaken::bench::runTool;

constexpr int kPictures = kEntries / kPictureEvery;

ShareLink slowLink(std::vector<std::string> options = {}) {
    return ShareLink{kDelayMs, std::move(options), MORLAKEN_DELAYRELAY};
}

// The share, or nothing with the benchmark skipped and the reason given.
std::unique_ptr<TestMount> mountShare(benchmark::State& state, ShareLink link) {
    auto share = std::make_unique<TestMount>(FsKind::sshfs, std::move(link));
    if (share->mounted())
        return share;
    state.SkipWithError(
        ("cannot mount sshfs through the delay relay: missing " + share->missing()).c_str());
    return nullptr;
}

// The dummies 0..count-1 behind the mount, the pictures among them with content.
void fill(const std::string& dir, int count = kEntries) {
    morlaken::bench::fill(dir, count);
}

// The census once the share has let go of the files this machine closed: a file unlinked while
// it is still open is kept as ".fuse_hidden..." until its release, which the kernel sends
// without waiting for it.
Census settledCensus(const std::string& dir) {
    Census c = census(dir);
    for (int i = 0; i < 100 && c.others > 0 && c.firstOther.starts_with(".fuse_hidden"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c = census(dir);
    }
    return c;
}

// The median time, in milliseconds, of a stat of a name the mount has never seen: one round
// trip of the link, with sshfs's own work on it.
double statRoundTripMs(const std::string& dir) {
    static int serial = 0;
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
        const std::string path = dir + "/probe" + std::to_string(++serial) + ".jpg";
        struct stat st {};
        const auto t0 = Clock::now();
        (void)::stat(path.c_str(), &st);
        times.push_back(seconds(t0, Clock::now()) * 1e3);
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

// A user's loop of exclusive creates of the dummies from..from+count-1, one after the other,
// through one directory descriptor.
int exclusiveCreates(const std::string& dir, int from = 0, int count = kEntries) {
    const int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int created = 0;
    for (int n = from; n < from + count; ++n) {
        const int fd = ::openat(dfd, morlaken::dummyFileName(n).c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            ::close(fd);
            ++created;
        }
    }
    ::close(dfd);
    return created;
}

void setCounters(benchmark::State& state, double programTotal, double toolTotal, double rttMs) {
    state.counters["tool_ms"] =
        benchmark::Counter(toolTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = toolTotal > 0 ? programTotal / toolTotal : 0;
    state.counters["rtt_ms"] = rttMs;
}

// The round trip of the link with the relay, and of the same link without it.
void BM_LinkRoundTrip(benchmark::State& state) {
    const auto slow = mountShare(state, slowLink());
    if (!slow)
        return;
    TestMount direct(FsKind::sshfs);
    if (!direct.mounted()) {
        state.SkipWithError(("cannot mount sshfs: missing " + direct.missing()).c_str());
        return;
    }
    for (auto _ : state) {
        const double rtt = statRoundTripMs(slow->path());
        state.counters["rtt_ms"] = rtt;
        state.counters["direct_rtt_ms"] = statRoundTripMs(direct.path());
        state.SetIterationTime(rtt / 1e3);
    }
}

void BM_DeleteRunOnSlowShare(benchmark::State& state) {
    const auto share = mountShare(state, slowLink());
    if (!share)
        return;
    const double rtt = statRoundTripMs(share->path());
    double programTotal = 0, toolTotal = 0;
    for (auto _ : state) {
        const RunDir a = freshDir(*share);
        fill(a.backing);
        auto t0 = Clock::now();
        const auto outcome = morlaken::deleteDummyRange(a.mounted, 0, kEntries - 1);
        auto t1 = Clock::now();
        const Census afterProgram = settledCensus(a.backing);

        const RunDir b = freshDir(*share);
        fill(b.backing);
        auto t2 = Clock::now();
        const bool toolOk = findDeletesEmptyDummies(b.mounted);
        auto t3 = Clock::now();
        const Census afterTool = settledCensus(b.backing);

        if (outcome.deleted != static_cast<std::size_t>(kEntries - kPictures) ||
            afterProgram.empty != 0 || afterProgram.pictures != kPictures ||
            afterProgram.others != 0) {
            state.SkipWithError(("the delete run deleted " + std::to_string(outcome.deleted) +
                                 " and left " + afterProgram.text())
                                    .c_str());
            break;
        }
        if (!toolOk || afterTool.empty != 0 || afterTool.pictures != kPictures) {
            state.SkipWithError(("find left " + afterTool.text()).c_str());
            break;
        }
        programTotal += seconds(t0, t1);
        toolTotal += seconds(t2, t3);
        state.SetIterationTime(seconds(t0, t1));
    }
    setCounters(state, programTotal, toolTotal, rtt);
}

// Löschen through the window, as a user meets it: the window open on a directory of the share
// and watching it, with kOtherPictures pictures beside `dummies` dummies that another machine
// made (behind the mount), Löschen pressed for 0..dummies-1 once the list shows them and the
// user has found the button (kUserFindsTheButton); timed from the press until the run has
// ended (its progress window gone). Against find deleting the same number of dummies in a
// directory of the same kind on the same mount, with the window closed. Counters: "ratio",
// "tool_ms", "run_ms", "refill_ms" (from the press until the list shows the run's outcome),
// "stall_ms" (the longest wait of the user-interface thread meanwhile), "rtt_ms", and
// "core_ratio": the same run without the window (deleteDummyRange in a third directory of the
// same kind), by which the window's own share of the time can be told.
constexpr int kOtherPictures = 1500;
constexpr auto kUserFindsTheButton = std::chrono::seconds(2);

// The dummies 0..dummies-1 and after them the other pictures, all behind the mount.
void fillWithPictures(const std::string& dir, int dummies) {
    for (int n = 0; n < dummies + kOtherPictures; ++n) {
        const int fd = ::open((dir + "/" + morlaken::dummyFileName(n)).c_str(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (n >= dummies)
            (void)!::write(fd, "JFIF", 4);
        ::close(fd);
    }
}

void BM_DeleteThroughWindowOnSlowShare(benchmark::State& state) {
    const int dummies = static_cast<int>(state.range(0));
    const auto share = mountShare(state, slowLink());
    if (!share)
        return;
    const double rtt = statRoundTripMs(share->path());
    TempDir program;
    const auto limit = std::chrono::minutes(10);
    double programTotal = 0, toolTotal = 0, refillTotal = 0, coreTotal = 0, stall = 0;
    for (auto _ : state) {
        const RunDir a = freshDir(*share);
        fillWithPictures(a.backing, dummies);
        program.write("Morlaken.prp", "[Settings]\nBaseDir=" + a.mounted + "\n");
        auto form = std::make_unique<TForm1>(program.slash());
        form->show();
        const int rows = dummies + kOtherPictures;
        const auto shown = [&form, rows] {
            return !form->isBusy() && form->MyWatcher->watching() &&
                   form->listModel().rowCount() == rows;
        };
        if (morlaken::bench::longestStallMs([] {}, shown, limit) < 0) {
            state.SkipWithError("the window did not list the directory");
            return;
        }
        morlaken::bench::longestStallMs(
            [] {}, [end = Clock::now() + kUserFindsTheButton] { return Clock::now() >= end; },
            limit);
        form->sDelFrom->setText(QString::number(0));
        form->sDelTo->setText(QString::number(dummies - 1));
        const auto t0 = Clock::now();
        Clock::time_point t1{};
        const double worst = morlaken::bench::longestStallMs(
            [&form] { form->bDeleteClick(); },
            [&] {
                if (t1 == Clock::time_point{} && !form->isRunning())
                    t1 = Clock::now();
                return t1 != Clock::time_point{} && form->listModel().rowCount() == kOtherPictures;
            },
            limit);
        const auto t2 = Clock::now();
        form.reset();
        // What the run still does once it has told its end (the removal of its private
        // directories, empty by then) ends before the directory is counted.
        morlaken::work::workers().waitWhileSettling(std::chrono::seconds(10));
        const Census afterProgram = settledCensus(a.backing);
        if (worst < 0 || afterProgram.empty != 0 || afterProgram.pictures != kOtherPictures ||
            afterProgram.others != 0) {
            state.SkipWithError(("Löschen through the window left " + afterProgram.text()).c_str());
            return;
        }

        const RunDir b = freshDir(*share);
        fillWithPictures(b.backing, dummies);
        const auto t3 = Clock::now();
        const bool toolOk = findDeletesEmptyDummies(b.mounted);
        const auto t4 = Clock::now();
        const Census afterTool = settledCensus(b.backing);
        if (!toolOk || afterTool.empty != 0 || afterTool.pictures != kOtherPictures) {
            state.SkipWithError(("find left " + afterTool.text()).c_str());
            return;
        }
        const RunDir c = freshDir(*share);
        fillWithPictures(c.backing, dummies);
        const auto t5 = Clock::now();
        const auto core = morlaken::deleteDummyRange(c.mounted, 0, dummies - 1);
        const auto t6 = Clock::now();
        if (core.deleted != static_cast<std::size_t>(dummies)) {
            state.SkipWithError("the run without the window left dummies behind");
            return;
        }
        programTotal += seconds(t0, t1);
        refillTotal += seconds(t0, t2);
        coreTotal += seconds(t5, t6);
        toolTotal += seconds(t3, t4);
        stall = std::max(stall, worst);
        state.SetIterationTime(seconds(t0, t1));
    }
    setCounters(state, programTotal, toolTotal, rtt);
    state.counters["run_ms"] =
        benchmark::Counter(programTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["refill_ms"] =
        benchmark::Counter(refillTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["stall_ms"] = stall;
    state.counters["core_ratio"] = toolTotal > 0 ? coreTotal / toolTotal : 0;
}

// Requests a mount sent between two counts, in all and by kind.
struct Requests {
    std::uint64_t all = 0;
    std::map<std::string, std::uint64_t> byKind;
};

Requests requestsSince(const std::map<std::string, std::uint64_t>& before,
                       const std::map<std::string, std::uint64_t>& after) {
    Requests r;
    for (const auto& [kind, n] : after) {
        const auto was = before.find(kind);
        const std::uint64_t d = n - (was == before.end() ? 0 : was->second);
        if (d > 0) {
            r.byKind[kind] = d;
            r.all += d;
        }
    }
    return r;
}

void BM_RoundTripsPerDeletedFile(benchmark::State& state) {
    ShareLink link = slowLink();
    link.countRequests = true;
    const auto share = mountShare(state, link);
    if (!share)
        return;
    constexpr int kFiles = 500;
    constexpr int kDeleted = kFiles - kFiles / kPictureEvery;
    const double rtt = statRoundTripMs(share->path());
    for (auto _ : state) {
        const RunDir a = freshDir(*share);
        fill(a.backing, kFiles);
        const auto r0 = share->sftpRequests();
        auto t0 = Clock::now();
        const auto outcome = morlaken::deleteDummyRange(a.mounted, 0, kFiles - 1);
        auto t1 = Clock::now();
        const Requests program = requestsSince(r0, share->sftpRequests());

        const RunDir b = freshDir(*share);
        fill(b.backing, kFiles);
        const auto r1 = share->sftpRequests();
        auto t2 = Clock::now();
        const bool toolOk = findDeletesEmptyDummies(b.mounted);
        auto t3 = Clock::now();
        const Requests tool = requestsSince(r1, share->sftpRequests());
        if (outcome.deleted != static_cast<std::size_t>(kDeleted) || !toolOk || program.all == 0) {
            state.SkipWithError(
                "the delete run or find did not delete every dummy, or sshfs listed no requests");
            break;
        }
        state.counters["program_requests"] = static_cast<double>(program.all) / kDeleted;
        state.counters["tool_requests"] = static_cast<double>(tool.all) / kDeleted;
        state.counters["program_serial"] = seconds(t0, t1) * 1e3 / kDeleted / rtt;
        state.counters["tool_serial"] = seconds(t2, t3) * 1e3 / kDeleted / rtt;
        std::string label;
        for (const auto& [kind, n] : program.byKind)
            label +=
                kind + "=" + std::to_string(static_cast<double>(n) / kDeleted).substr(0, 4) + " ";
        state.SetLabel(label);
        state.SetIterationTime(seconds(t0, t1));
    }
    state.counters["rtt_ms"] = rtt;
}

void BM_CreateRunOnSlowShare(benchmark::State& state) {
    const auto share = mountShare(state, slowLink());
    if (!share)
        return;
    const double rtt = statRoundTripMs(share->path());
    double programTotal = 0, toolTotal = 0;
    for (auto _ : state) {
        const RunDir a = freshDir(*share);
        auto t0 = Clock::now();
        const auto outcome = morlaken::createDummyRange(a.mounted, 0, kEntries - 1);
        auto t1 = Clock::now();
        const Census afterProgram = settledCensus(a.backing);

        const RunDir b = freshDir(*share);
        auto t2 = Clock::now();
        const int created = exclusiveCreates(b.mounted);
        auto t3 = Clock::now();
        const Census afterTool = settledCensus(b.backing);

        if (outcome.error || outcome.done != kEntries || afterProgram.empty != kEntries ||
            afterProgram.others != 0) {
            state.SkipWithError(outcome.error
                                    ? outcome.error->what()
                                    : ("the create run made " + std::to_string(outcome.done) +
                                       " and left " + afterProgram.text())
                                          .c_str());
            break;
        }
        if (created != kEntries || afterTool.empty != kEntries) {
            state.SkipWithError(("the loop of exclusive creates left " + afterTool.text()).c_str());
            break;
        }
        programTotal += seconds(t0, t1);
        toolTotal += seconds(t2, t3);
        state.SetIterationTime(seconds(t0, t1));
    }
    setCounters(state, programTotal, toolTotal, rtt);
}

// Longer than the kernel keeps a FUSE mount's names and attributes (sshfs: 1 s), so that the
// next listing asks the share again.
void letKernelCacheExpire() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
}

void BM_RefillOnSlowShareWithoutDirCache(benchmark::State& state) {
    const auto share = mountShare(state, slowLink({"dir_cache=no"}));
    if (!share)
        return;
    const double rtt = statRoundTripMs(share->path());
    const RunDir dir = freshDir(*share);
    fill(dir.backing);
    const morlaken::platform::Collator collator;
    double programTotal = 0, toolTotal = 0;
    for (auto _ : state) {
        letKernelCacheExpire();
        auto t0 = Clock::now();
        const auto rows = morlaken::listJpgEntries(dir.mounted, collator);
        auto t1 = Clock::now();
        letKernelCacheExpire();
        auto t2 = Clock::now();
        const bool toolOk = runTool({"ls", "-l", dir.mounted});
        auto t3 = Clock::now();

        const auto dummies =
            std::count_if(rows.begin(), rows.end(), [](const morlaken::ListRow& r) {
                return r.icon == morlaken::kDummyIcon;
            });
        if (rows.size() != static_cast<std::size_t>(kEntries) || dummies != kEntries - kPictures) {
            state.SkipWithError("the list misses entries or shows pictures as dummies");
            break;
        }
        if (!toolOk) {
            state.SkipWithError("ls -l failed");
            break;
        }
        programTotal += seconds(t0, t1);
        toolTotal += seconds(t2, t3);
        state.SetIterationTime(seconds(t0, t1));
    }
    setCounters(state, programTotal, toolTotal, rtt);
}

// Another program's creates beside the window: kOthersCreates exclusive creates of new names in
// a directory of kEntries, on a thread of their own while the event loop runs, once with the
// window watching that directory and once with it closed (before and after, the mean counts).
constexpr int kOthersCreates = 300;

struct OthersCreates {
    double seconds = 0;
    double mbFromShare = 0; // what the share sent meanwhile
    int created = 0;
};

OthersCreates othersCreates(const TestMount& share, const std::string& dir) {
    const auto before = share.linkBytes();
    OthersCreates result;
    QEventLoop loop;
    const auto t0 = Clock::now();
    std::thread other([&] {
        result.created = exclusiveCreates(dir, kEntries, kOthersCreates);
        result.seconds = seconds(t0, Clock::now());
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    other.join();
    result.mbFromShare = static_cast<double>(share.linkBytes().fromShare - before.fromShare) / 1e6;
    return result;
}

void BM_OthersCreatesBesideTheWindow(benchmark::State& state) {
    const auto share = mountShare(state, slowLink());
    if (!share)
        return;
    TempDir program;
    const auto limit = std::chrono::minutes(2);
    // A directory of kEntries that the window has listed once; the window stays open, or is
    // closed before the creates.
    const auto prepared = [&](bool keepOpen) {
        const RunDir dir = freshDir(*share);
        fill(dir.backing);
        program.write("Morlaken.prp", "[Settings]\nBaseDir=" + dir.mounted + "\n");
        auto form = std::make_unique<TForm1>(program.slash());
        form->show();
        const auto ready = [&form] { return !form->isBusy() && form->MyWatcher->watching(); };
        morlaken::bench::longestStallMs([] {}, ready, limit);
        if (!keepOpen)
            form.reset();
        return std::make_pair(dir, std::move(form));
    };
    double closed = 0, open = 0, mbClosed = 0, mbOpen = 0, settleMs = 0;
    int listings = 0;
    for (auto _ : state) {
        std::vector<OthersCreates> closedRuns;
        for (int round = 0; round < 3; ++round) {
            auto preparedRound = prepared(round == 1);
            const RunDir& dir = preparedRound.first;
            std::unique_ptr<TForm1>& form = preparedRound.second;
            if (!form) {
                closedRuns.push_back(othersCreates(*share, dir.mounted));
                continue;
            }
            int refills = 0;
            QObject::connect(form.get(), &TForm1::listRefilled, [&refills] { ++refills; });
            const OthersCreates run = othersCreates(*share, dir.mounted);
            const auto lastCreate = Clock::now();
            const int rows = kEntries + kOthersCreates;
            const auto shown = [&form, rows] { return form->listModel().rowCount() == rows; };
            if (morlaken::bench::longestStallMs([] {}, shown, limit) < 0) {
                state.SkipWithError("the list did not show every new file");
                return;
            }
            settleMs = seconds(lastCreate, Clock::now()) * 1e3;
            listings = refills;
            open = run.seconds;
            mbOpen = run.mbFromShare;
            if (run.created != kOthersCreates) {
                state.SkipWithError("the other program's creates failed beside the window");
                return;
            }
        }
        for (const OthersCreates& run : closedRuns) {
            if (run.created != kOthersCreates) {
                state.SkipWithError("the other program's creates failed");
                return;
            }
            closed += run.seconds / 2;
            mbClosed += run.mbFromShare / 2;
        }
        state.SetIterationTime(open);
    }
    state.counters["closed_ms"] = closed * 1e3;
    state.counters["open_ms"] = open * 1e3;
    state.counters["ratio"] = closed > 0 ? open / closed : 0;
    state.counters["mb_closed"] = mbClosed;
    state.counters["mb_open"] = mbOpen;
    state.counters["mb_window"] = mbOpen - mbClosed;
    state.counters["listings"] = listings;
    state.counters["settle_ms"] = settleMs;
}

// The window on the same share, 400 entries: the longest stall of the user-interface thread
// while a create run, a delete run and a refill go on, against the same timer with nothing
// to do for as long (the floor). Goal: at most 100 ms.
void BM_WindowStallsOnSlowShare(benchmark::State& state) {
    const auto share = mountShare(state, slowLink({"dir_cache=no"}));
    if (!share)
        return;
    const RunDir dir = freshDir(*share);
    TempDir program;
    program.write("Morlaken.prp", "[Settings]\nBaseDir=" + dir.mounted + "\n");
    double create = 0, remove = 0, reload = 0, floor = 0;
    for (auto _ : state) {
        TForm1 form(program.slash());
        form.show();
        const auto limit = std::chrono::minutes(5);
        morlaken::bench::longestStallMs([] {}, [&form] { return !form.isBusy(); }, limit);
        const auto t0 = Clock::now();
        create = morlaken::bench::createStallMs(form, 0, 399, limit);
        remove = morlaken::bench::deleteStallMs(form, 0, 399, limit);
        reload = morlaken::bench::reloadStallMs(form, limit);
        const auto busy = Clock::now() - t0;
        // The same timer, for as long, with the window idle.
        floor = morlaken::bench::longestStallMs(
            [] {}, [end = Clock::now() + busy] { return Clock::now() >= end; }, limit);
        state.SetIterationTime(seconds(t0, t0 + busy));
    }
    state.counters["create_stall_ms"] = create;
    state.counters["delete_stall_ms"] = remove;
    state.counters["refill_stall_ms"] = reload;
    state.counters["idle_stall_ms"] = floor;
    state.counters["ratio"] = floor > 0 ? std::max({create, remove, reload}) / floor : 0;
}

} // namespace

BENCHMARK(BM_LinkRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
// Three rounds, the run and find alternating: a single round on a share varies by a tenth.
BENCHMARK(BM_DeleteRunOnSlowShare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// Löschen as a user meets it, at three sizes; three rounds each, window and find alternating.
BENCHMARK(BM_DeleteThroughWindowOnSlowShare)
    ->Arg(100)
    ->Arg(500)
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_RoundTripsPerDeletedFile)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_CreateRunOnSlowShare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RefillOnSlowShareWithoutDirCache)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_WindowStallsOnSlowShare)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_OthersCreatesBesideTheWindow)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

int main(int argc, char** argv) {
    return morlaken::bench::runWithApplication(argc, argv);
}
