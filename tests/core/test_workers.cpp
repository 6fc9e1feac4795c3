// The one owner of the program's threads: lanes that keep a share that does not answer to one
// thread, failures handed back as results, a fan-out that makes do with the threads it gets,
// and the exit's wait for a job that settles on purpose.

#include "dummies/rangerun.h"
#include "platform/filesystemkind.h"
#include "platform/mounttable.h"
#include "support/daemon.h"
#include "support/mounts.h"
#include "support/tempdir.h"
#include "watch/watchsession.h"
#include "work/workers.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using morlaken::platform::fileSystemOf;
using morlaken::platform::mountOf;
using morlaken::test::TempDir;
using morlaken::test::TestMount;
using morlaken::work::Failure;
using morlaken::work::Lane;
using morlaken::work::Liveness;
using morlaken::work::workers;
using morlaken::work::Workers;

namespace {

// A gate that a job waits at, as a thread waits for a share that does not answer.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return open; });
    }
    void release() {
        {
            const std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

int threadsOfThisProcess() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

template <class P> bool waitFor(P done, int milliseconds = 10000) {
    for (int i = 0; i < milliseconds / 5; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

} // namespace

// Where no thread can be made (a process that has used up its address space), runs make do
// with fewer calls in flight and a lane's job gets its failure: nothing ends the process.
// First of all: the child it forks must find no thread of the owner's made before.
TEST(Workers, WithoutNewThreadsRunsHaveFewerCallsInFlightAndNothingAborts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's own address space leaves no room for a limit";
#else
    TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for what the run allocates, none for a thread's stack.
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t now =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
        const rlimit limit{now + (4 << 20), now + (4 << 20)};
        if (::setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(10);
        try {
            const auto created = morlaken::createDummyRange(dir.path(), 0, 99, {}, {}, 12);
            if (created.error || created.done != 100)
                ::_exit(11);
            const auto deleted = morlaken::deleteDummyRange(dir.path(), 0, 99, {}, {}, 12);
            if (deleted.deleted != 100)
                ::_exit(12);
            std::atomic<bool> failed{false};
            Workers::Job job;
            job.work = [] {};
            job.failed = [&](const Failure&) { failed = true; };
            workers().post(Lane::look, dir.path(), std::move(job));
            ::_exit(failed ? 0 : 13);
        } catch (...) { // never on into the rest of the suite as a second process
            ::_exit(14);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// While the first job of a lane is held, what else is asked of that lane waits without another
// thread, and of the listings that wait only the newest runs. Other file systems go on.
TEST(Workers, AHeldLaneTakesOneThreadAndRunsOnlyTheNewestOfWhatWaited) {
    TempDir dir;
    Gate gate;
    std::atomic<int> ran{0};
    std::atomic<int> newest{-1};
    Workers::Job held;
    held.work = [&] { gate.wait(); };
    // The lane of a path on the root file system, by name: nothing is asked of the path.
    const std::string onRoot = "/morlaken-no-such-directory/x";
    workers().post(Lane::listing, onRoot, std::move(held));
    ASSERT_TRUE(waitFor([] { return workers().busy(); }));
    const int before = threadsOfThisProcess();
    for (int i = 0; i < 40; ++i) {
        Workers::Job job;
        job.replaceable = true;
        job.work = [&, i] {
            ++ran;
            newest = i;
        };
        workers().post(Lane::listing, onRoot + std::to_string(i), std::move(job));
    }
    EXPECT_LE(threadsOfThisProcess(), before);

    // A listing on another file system is not held back.
    const std::string elsewhere = mountOf("/proc/self").point;
    ASSERT_NE(elsewhere, "/");
    std::atomic<bool> otherRan{false};
    Workers::Job other;
    other.work = [&] { otherRan = true; };
    workers().post(Lane::listing, "/proc/self", std::move(other));
    EXPECT_TRUE(waitFor([&] { return otherRan.load(); }));
    EXPECT_EQ(ran, 0);

    gate.release();
    ASSERT_TRUE(waitFor([&] { return ran.load() > 0 && !workers().busy(); }));
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(newest, 39);
}

// A watch that has been stopped is not busy, even while its thread has not yet returned: the
// exit's question right after an ordinary close on a local disk finds nothing busy (main()
// then ends the ordinary way). Here the thread is also held in its report past the stop.
TEST(Workers, AStoppedWatchIsNotBusy) {
    using morlaken::watch::WatchSession;
    using namespace std::chrono;
    TempDir dir;
    const auto owner = reinterpret_cast<std::uintptr_t>(&dir);
    for (int close = 0; close < 25; ++close) {
        const auto session = WatchSession::start(
            dir.path(), [] {}, milliseconds(1000), owner);
        ASSERT_TRUE(session->waitUntilSetUp(seconds(10)));
        session->stop();
        EXPECT_TRUE(workers().waitWhileSettling(milliseconds(1500))) << "close " << close;
    }

    Gate gate;
    std::atomic<bool> reporting{false};
    std::atomic<bool> reported{false};
    const auto session = WatchSession::start(
        dir.path(),
        [&] {
            reporting = true;
            gate.wait();
            reported = true;
        },
        milliseconds(1000), owner);
    ASSERT_TRUE(session->waitUntilSetUp(seconds(10)));
    dir.write("neu.jpg", "");
    ASSERT_TRUE(waitFor([&] { return reporting.load(); }));
    EXPECT_TRUE(workers().busy()) << "a watch under way";
    session->stop();
    EXPECT_FALSE(workers().busy());
    EXPECT_TRUE(workers().waitWhileSettling(milliseconds(1500)));
    gate.release();
    // The gate is the test's own: the thread must have left it before the test ends.
    EXPECT_TRUE(waitFor([&] { return reported.load(); }));
}

// A share reached through a symbolic link is in the share's lanes, as named by its mount point:
// while it does not answer, what is asked through the link waits there, and a listing of a
// local directory beside the link goes on. The link may be relative, one of a chain, or named
// with a "." or a ".." that only the link's target explains.
TEST(Workers, AHungShareReachedThroughALinkHoldsNoLocalListing) {
    TestMount share(morlaken::test::FsKind::bindfs);
    if (!share.mounted())
        GTEST_SKIP() << "cannot mount bindfs: missing " << share.missing();
    const pid_t daemon = morlaken::test::daemonOf("bindfs", share.path());
    ASSERT_GT(daemon, 0);
    struct Resume { // the share answers again, whatever the test found
        pid_t daemon;
        ~Resume() { ::kill(daemon, SIGCONT); }
    } resume{daemon};
    TempDir local;
    local.mkdir("bilder");
    local.mkdir("ordner");
    ASSERT_EQ(::symlink(share.path().c_str(), local.file("nas").c_str()), 0);
    ASSERT_EQ(::symlink("nas/.", local.file("kette").c_str()), 0);
    ASSERT_EQ(::symlink("../nas", local.file("ordner/hoch").c_str()), 0);
    std::filesystem::create_directory(share.backing() + "/unten");
    const std::vector<std::string> throughLinks = {local.file("nas"), local.file("kette/"),
                                                   local.file("ordner/hoch/unten/.."),
                                                   local.file("ordner/./hoch/unten")};
    for (std::size_t i = 0; i < throughLinks.size(); ++i) {
        const std::string& named = throughLinks[i];
        SCOPED_TRACE(named);
        ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
        // Resolved without a word to the share: the share's file system, and its choices.
        std::atomic<bool> resolved{false};
        morlaken::platform::FileSystem fs;
        std::thread resolving([&] {
            fs = fileSystemOf(named);
            resolved = true;
        });
        const bool answered = waitFor([&] { return resolved.load(); });
        if (!answered)
            ::kill(daemon, SIGCONT);
        resolving.join();
        ASSERT_TRUE(answered) << "the file system was asked";
        EXPECT_EQ(fs.mountPoint, share.path());
        EXPECT_EQ(fs.type, "fuse");
        EXPECT_TRUE(fs.isShare);
        EXPECT_EQ(fs.callsInFlight, morlaken::platform::kCallsInFlightOnShares);

        std::atomic<bool> entered{false};
        std::atomic<bool> left{false};
        Workers::Job held;
        held.work = [&, i] {
            entered = true;
            struct stat st {};
            (void)::stat((named + "/fehlt" + std::to_string(i) + ".jpg").c_str(),
                         &st); // waits for the share
            left = true;
        };
        workers().post(Lane::listing, named, std::move(held));
        ASSERT_TRUE(waitFor([&] { return entered.load(); }));
        std::atomic<bool> listed{false};
        Workers::Job beside;
        beside.work = [&] { listed = true; };
        workers().post(Lane::listing, local.file("bilder"), std::move(beside));
        EXPECT_TRUE(waitFor([&] { return listed.load(); }))
            << "the local listing waited for the share";
        ASSERT_EQ(::kill(daemon, SIGCONT), 0);
        // The job is the test's own: it must have left before the test goes on.
        ASSERT_TRUE(waitFor([&] { return left.load() && listed.load(); }));
    }
}

// What leaves a job comes back as its failure, in kinds the window can name; the thread goes
// on with the next job.
TEST(Workers, AnExceptionOfAJobIsHandedBackAsItsFailure) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        Failure::Kind kind;
        std::string what;
    };
    const std::vector<Case> cases = {
        {"program error", [] { throw morlaken::EInOutError(5, "Dateizugriff verweigert"); },
         Failure::Kind::error, "Dateizugriff verweigert"},
        {"out of memory", [] { throw std::bad_alloc(); }, Failure::Kind::outOfMemory, ""},
        {"no thread", [] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); },
         Failure::Kind::unexpected, "thread: Resource temporarily unavailable"},
        {"anything", [] { throw 42; }, Failure::Kind::unexpected, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::optional<Failure> got;
        Workers::Job job;
        job.work = c.thrower;
        job.failed = [&](const Failure& f) {
            const std::lock_guard lock(mutex);
            got = f;
        };
        workers().post(Lane::run, "/", std::move(job));
        ASSERT_TRUE(waitFor([&] {
            const std::lock_guard lock(mutex);
            return got.has_value();
        }));
        EXPECT_EQ(got->kind, c.kind);
        EXPECT_EQ(got->what, c.what);
    }
}

// The fan-out hands the first exception of any of its calls to the caller, once all are back.
TEST(Workers, AFanOutThrowsTheFirstFailureOfItsCallsAfterAllReturned) {
    std::atomic<int> returned{0};
    std::atomic<int> calls{0};
    EXPECT_THROW(workers().shareAmong(6,
                                      [&] {
                                          const int me = calls++;
                                          std::this_thread::sleep_for(
                                              std::chrono::milliseconds(20));
                                          ++returned;
                                          if (me == 2)
                                              throw std::runtime_error("one share failed");
                                      }),
                 std::runtime_error);
    EXPECT_EQ(returned, calls);
    EXPECT_EQ(calls, 6);
}

// The exit waits for a settling job while it answers or waits on purpose, and not for one that
// has fallen silent (held by a share that does not answer).
TEST(Workers, TheExitWaitsForASettlingJobOnlyWhileItAnswers) {
    using namespace std::chrono;
    Gate silent;
    std::atomic<bool> settled{false};
    Workers::Job answering;
    answering.settles = true;
    answering.liveness = std::make_shared<Liveness>();
    std::atomic<bool> began{false};
    answering.work = [&, live = answering.liveness] {
        live->beat();
        began = true;
        morlaken::work::waitOnPurpose(steady_clock::now() +
                                      milliseconds(600)); // longer than the patience
        settled = true;
    };
    workers().post(Lane::run, "/", std::move(answering));
    // Begun, not merely busy: what an earlier case left may still be on its way out.
    ASSERT_TRUE(waitFor([&] { return began.load(); }));
    workers().waitWhileSettling(milliseconds(200));
    EXPECT_TRUE(settled);

    // A settling job still queued behind another job of its lane is waited for as well.
    settled = false;
    Gate ahead;
    Workers::Job first;
    first.liveness = std::make_shared<Liveness>();
    first.work = [&] { ahead.wait(); };
    workers().post(Lane::run, "/", std::move(first));
    Workers::Job queued;
    queued.settles = true;
    queued.liveness = std::make_shared<Liveness>();
    queued.work = [&] { settled = true; };
    workers().post(Lane::run, "/", std::move(queued));
    ASSERT_TRUE(waitFor([] { return workers().busy(); }));
    std::thread opener([&] {
        std::this_thread::sleep_for(milliseconds(50)); // the exit is waiting by now, or about to
        ahead.release();
    });
    workers().waitWhileSettling(seconds(30));
    const bool settledBeforeTheExit = settled;
    opener.join();
    EXPECT_TRUE(settledBeforeTheExit);

    Workers::Job held;
    held.settles = true;
    held.liveness = std::make_shared<Liveness>();
    std::atomic<bool> heldBegan{false};
    held.work = [&] {
        heldBegan = true;
        silent.wait();
    };
    workers().post(Lane::run, "/", std::move(held));
    ASSERT_TRUE(waitFor([&] { return heldBegan.load(); }));
    const auto start = steady_clock::now();
    EXPECT_FALSE(workers().waitWhileSettling(milliseconds(200))); // something is still busy
    EXPECT_LT(steady_clock::now() - start, seconds(5));
    silent.release();
    // The gate is the test's own: the held job must have left it before the test ends.
    EXPECT_TRUE(waitFor([] { return !workers().busy(); }));
}

// The mount of a path is found from its name and the links on local disks: "." and ".." as
// the kernel walks them, after the links they follow; a link that goes nowhere, or round in a
// circle, ends the walk by name.
TEST(MountTable, AMountIsFoundFromThePathAndItsLinksOnLocalDisks) {
    TempDir dir;
    const auto link = [&](const std::string& target, const std::string& name) {
        ASSERT_EQ(::symlink(target.c_str(), dir.file(name).c_str()), 0) << name;
    };
    link("/proc", "p");
    link("/proc/self", "q");
    link("p/self/fd", "r"); // relative, through another link
    link("/proc/gibt-es-nicht/unten", "nirgends");
    link("kreis2", "kreis1");
    link("kreis1", "kreis2");
    link("..", "hoch");
    struct Case {
        std::string path, mount;
    };
    const std::string here = mountOf(dir.path()).point;
    const std::string leaf = std::filesystem::path(dir.path()).filename().string();
    for (const Case& c :
         std::vector<Case>{{"/proc", "/proc"},
                           {"/proc/self/fd", "/proc"},
                           {"/proc/../proc/./self", "/proc"},
                           {"/processes", "/"},
                           {"//proc//1", "/proc"},
                           {"", mountOf(".").point},
                           {dir.file("p"), "/proc"},
                           {dir.file("p/"), "/proc"},
                           {dir.file("q/.."), "/proc"},
                           {dir.file("r"), "/proc"},
                           {dir.file("p/.."), "/"},
                           {dir.file("nirgends"), "/proc"},
                           {dir.file("kreis1/x"), here},
                           {dir.file("hoch/" + leaf + "/hoch/" + leaf + "/p/1"), "/proc"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mountOf(c.path).point, c.mount);
    }
    EXPECT_EQ(mountOf(dir.file("p")).type, "proc");
    // An empty base directory text stands for the root directory.
    EXPECT_EQ(fileSystemOf("").mountPoint, "/");
}
