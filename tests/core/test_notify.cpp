#include "platform/filesystemkind.h"
#include "support/daemon.h"
#include "support/mounts.h"
#include "support/tempdir.h"
#include "watch/dirpoll.h"
#include "watch/namechangewatch.h"
#include "watch/watchsession.h"
#include "work/workers.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using morlaken::test::TempDir;
using morlaken::watch::DirectoryPoll;
using morlaken::watch::NameChangeWatch;
using morlaken::watch::WatchSession;

namespace {

// Whether events arrive within a short while, then whether they count as a name change.
bool reported(NameChangeWatch& w) {
    pollfd p{w.descriptor(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0)
        return false;
    return w.drain();
}

class Watch : public ::testing::Test {
protected:
    TempDir dir;
    NameChangeWatch watch;
    void SetUp() override {
        ASSERT_GE(watch.descriptor(), 0);
        dir.mkdir("sub");
        dir.write("vorhanden.jpg", "");
        watch.watch(dir.path());
        ASSERT_TRUE(watch.watching());
    }
};

TEST_F(Watch, NameChangesOfFilesInTheRootAreReported) {
    dir.write("neu.txt", "");
    EXPECT_TRUE(reported(watch)) << "create";
    ASSERT_EQ(std::rename(dir.file("neu.txt").c_str(), dir.file("neu.jpg").c_str()), 0);
    EXPECT_TRUE(reported(watch)) << "rename";
    ASSERT_EQ(std::remove(dir.file("neu.jpg").c_str()), 0);
    EXPECT_TRUE(reported(watch)) << "delete";
    ASSERT_EQ(std::rename(dir.file("vorhanden.jpg").c_str(), dir.file("sub/weg.jpg").c_str()), 0);
    EXPECT_TRUE(reported(watch)) << "moved out";
    ASSERT_EQ(std::rename(dir.file("sub/weg.jpg").c_str(), dir.file("zurueck.jpg").c_str()), 0);
    EXPECT_TRUE(reported(watch)) << "moved in";
}

TEST_F(Watch, SubdirectoriesContentAndAttributesAreNotReported) {
    dir.mkdir("neuer_ordner");
    EXPECT_FALSE(reported(watch)) << "subdirectory created";
    ASSERT_EQ(std::rename(dir.file("neuer_ordner").c_str(), dir.file("umbenannt").c_str()), 0);
    EXPECT_FALSE(reported(watch)) << "subdirectory renamed";
    dir.write("sub/innen.jpg", "");
    EXPECT_FALSE(reported(watch)) << "file inside a subdirectory";
    std::ofstream(dir.file("vorhanden.jpg"), std::ios::app) << "JFIF";
    EXPECT_FALSE(reported(watch)) << "content written";
    std::filesystem::permissions(dir.file("vorhanden.jpg"), std::filesystem::perms::owner_read);
    EXPECT_FALSE(reported(watch)) << "attributes changed";
}

TEST_F(Watch, RePointingFollowsTheNewRootAndIgnoresTheOld) {
    TempDir other;
    watch.watch(other.path());
    dir.write("alt.jpg", "");
    EXPECT_FALSE(reported(watch)) << "the old root is no longer watched";
    other.write("neu.jpg", "");
    EXPECT_TRUE(reported(watch));

    for (const std::string& bad : {std::string(), dir.file("fehlt"), dir.file("vorhanden.jpg")}) {
        watch.watch(bad);
        EXPECT_FALSE(watch.watching()) << bad;
        other.write("x" + std::to_string(bad.size()), "");
        EXPECT_FALSE(reported(watch)) << bad;
    }
    watch.watch(dir.path());
    dir.write("wieder.jpg", "");
    EXPECT_TRUE(reported(watch)) << "watching resumes at the next directory";
}

TEST_F(Watch, OverflowOfTheEventQueueIsOneReport) {
    std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    if (!(limitFile >> limit) || limit > 100000)
        GTEST_SKIP() << "queue too long to overflow quickly";
    for (long i = 0; i <= limit; ++i)
        std::ofstream(dir.file("f" + std::to_string(i)));
    EXPECT_TRUE(reported(watch));
    EXPECT_FALSE(reported(watch)) << "drained completely";
}

// The root is removed, or moved away, and a directory of that name comes back later, possibly
// below parents that had gone too.
struct Disappearance {
    const char* name;
    void (*away)(const TempDir& dir);
    void (*back)(const TempDir& dir);
};

class WatchedRoot : public ::testing::TestWithParam<Disappearance> {};

TEST_P(WatchedRoot, GoesAwayWithOneReportAndIsWatchedAgainWhenItComesBack) {
    TempDir dir;
    dir.mkdir("a/b/root");
    NameChangeWatch watch;
    watch.watch(dir.file("a/b/root"));
    ASSERT_TRUE(watch.watching());

    GetParam().away(dir);
    EXPECT_TRUE(reported(watch)) << "the list empties";
    EXPECT_FALSE(reported(watch)) << "one report";
    EXPECT_FALSE(watch.watching());
    dir.write("a_daneben.txt", "");
    EXPECT_FALSE(reported(watch)) << "unrelated names in a parent are no report";

    GetParam().back(dir);
    EXPECT_TRUE(reported(watch)) << "the list is filled again";
    EXPECT_TRUE(watch.watching());
    dir.write("a/b/root/neu.jpg", "");
    EXPECT_TRUE(reported(watch)) << "new names are reported again";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WatchedRoot,
    ::testing::Values(
        Disappearance{"RemovedAndMadeAgain",
                      [](const TempDir& d) { std::filesystem::remove_all(d.file("a/b/root")); },
                      [](const TempDir& d) { d.mkdir("a/b/root"); }},
        Disappearance{
            "MovedAwayAndAnotherMovedIn",
            [](const TempDir& d) { std::filesystem::rename(d.file("a/b/root"), d.file("weg")); },
            [](const TempDir& d) {
                d.mkdir("neu");
                std::filesystem::rename(d.file("neu"), d.file("a/b/root"));
            }},
        Disappearance{"ParentsRemovedTooAndMadeAgainStepByStep",
                      [](const TempDir& d) { std::filesystem::remove_all(d.file("a")); },
                      [](const TempDir& d) {
                          d.mkdir("a");
                          d.mkdir("a/b");
                          d.mkdir("a/b/root");
                      }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(WatchRearm, ReArmingAfterTheDirectoryAppearedWatchesIt) {
    TempDir dir;
    NameChangeWatch watch;
    watch.watch(dir.file("spaeter"));
    EXPECT_FALSE(watch.watching());
    EXPECT_FALSE(watch.rearm());
    dir.mkdir("spaeter");
    EXPECT_TRUE(watch.rearm());
    EXPECT_FALSE(watch.rearm()) << "already watched";
    dir.write("spaeter/x.jpg", "");
    EXPECT_TRUE(reported(watch));
}

// What one poll of a directory reports, change by change, with a stat that is trusted at
// once: the same rules as the inotify watch.
TEST(Poll, ReportsChangedFileNamesOnly) {
    TempDir dir;
    dir.write("alt.jpg", "");
    dir.mkdir("sub");
    DirectoryPoll poll(std::chrono::milliseconds(0));
    poll.watch(dir.path());
    EXPECT_FALSE(poll.poll()) << "nothing changed";
    struct Step {
        const char* what;
        std::function<void()> change;
        bool reported;
    };
    const std::vector<Step> steps = {
        {"create", [&] { dir.write("neu.jpg", ""); }, true},
        {"content", [&] { dir.write("neu.jpg", "JFIF"); }, false},
        {"rename", [&] { std::filesystem::rename(dir.file("neu.jpg"), dir.file("anders.jpg")); },
         true},
        {"subdirectory made", [&] { dir.mkdir("sub2"); }, false},
        {"file in a subdirectory", [&] { dir.write("sub/x.jpg", ""); }, false},
        {"subdirectory renamed",
         [&] { std::filesystem::rename(dir.file("sub2"), dir.file("sub3")); }, false},
        {"remove", [&] { std::filesystem::remove(dir.file("alt.jpg")); }, true},
        {"mode", [&] { ::chmod(dir.file("anders.jpg").c_str(), 0444); }, false},
    };
    for (const auto& step : steps) {
        step.change();
        EXPECT_EQ(poll.poll(), step.reported) << step.what;
        EXPECT_FALSE(poll.poll()) << step.what << ": reported once";
    }
    const std::size_t listed = poll.listings();
    for (int i = 0; i < 5; ++i)
        poll.poll();
    EXPECT_EQ(poll.listings(), listed) << "an unchanged, trusted stat lists nothing";
}

TEST(Poll, RootThatGoesAwayAndComesBackIsOneReportEach) {
    TempDir parent;
    parent.mkdir("root");
    parent.write("root/a.jpg", "");
    DirectoryPoll poll(std::chrono::milliseconds(0));
    poll.watch(parent.file("root"));
    std::filesystem::remove_all(parent.file("root"));
    EXPECT_TRUE(poll.poll()) << "gone";
    EXPECT_FALSE(poll.poll());
    parent.mkdir("root");
    EXPECT_TRUE(poll.poll()) << "back, empty";
    std::filesystem::rename(parent.file("root"), parent.file("old"));
    parent.mkdir("root");
    EXPECT_TRUE(poll.poll()) << "another directory under the name";
}

// exFAT keeps whole seconds, and its directories' time stamps are set back here to one fixed
// second after every change: a second change within the tick leaves the stat as it was. The
// poll lists the names again until the stat has stood long enough to be trusted.
TEST(Poll, SecondChangeWithinACoarseTickIsSeen) {
    morlaken::test::TestMount mount(morlaken::test::FsKind::exfat);
    if (!mount.mounted())
        GTEST_SKIP() << "cannot mount exFAT: missing " << mount.missing();
    const std::string dir = mount.file("bilder");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const timespec tick[2] = {{1700000000, 0}, {1700000000, 0}};
    const auto change = [&](const char* name) {
        std::ofstream(dir + "/" + name) << "";
        ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), tick, 0), 0);
    };
    change("a.jpg");
    DirectoryPoll poll;
    poll.watch(dir);
    EXPECT_FALSE(poll.poll());
    change("b.jpg");
    EXPECT_TRUE(poll.poll()) << "same stat, other names";
}

TEST(IsOnShare, LocalDisksNoSharesAndFuseMountsYes) {
    TempDir local;
    EXPECT_FALSE(morlaken::platform::isOnShare(local.path()));
    EXPECT_FALSE(morlaken::platform::isOnShare(local.file("missing/below")))
        << "a missing directory is judged by its nearest parent";
    morlaken::test::TestMount share(morlaken::test::FsKind::bindfs);
    if (!share.mounted())
        GTEST_SKIP() << "cannot mount bindfs: missing " << share.missing();
    EXPECT_TRUE(morlaken::platform::isOnShare(share.path()));
    EXPECT_TRUE(morlaken::platform::isOnShare(share.file("noch/nicht/da")));
    // A share whose daemon died answers every call with an error; it may come back.
    const pid_t daemon = morlaken::test::daemonOf("bindfs", share.path());
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    struct stat st {};
    for (int i = 0; i < 100 && ::stat(share.path().c_str(), &st) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(morlaken::platform::isOnShare(share.path()));
}

// What a process behind the mount does (another machine, for a share) is invisible to
// inotify on the mount; the poll sees it.
TEST(Poll, SeesWhatInotifyCannotOnAShare) {
    morlaken::test::TestMount share(morlaken::test::FsKind::bindfs);
    if (!share.mounted())
        GTEST_SKIP() << "cannot mount bindfs: missing " << share.missing();
    NameChangeWatch watch;
    watch.watch(share.path());
    DirectoryPoll poll;
    poll.watch(share.path());
    std::ofstream(share.backing() + "/fern.jpg") << "";
    bool seen = false;
    for (int i = 0; i < 30 && !seen; ++i) {
        seen = poll.poll();
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(seen);
    EXPECT_FALSE(reported(watch)) << "inotify on the mount saw nothing";
}

// A watch started while this process has no descriptor left (no eventfd, no inotify, no
// mount table) makes them once descriptors are free again and follows the directory from
// then on; asked to stop, it ends and lets the next watch of its owner have the lane.
TEST(WatchSession, StartedWithoutDescriptorsFollowsOnceTheyAreBackAndStops) {
    TempDir dir;
    const auto reports = std::make_shared<std::atomic<int>>(0);
    const auto report = [reports] { ++*reports; };
    const std::uintptr_t owner = reinterpret_cast<std::uintptr_t>(&dir);
    const auto waitFor = [](const auto& done) {
        for (int i = 0; i < 500 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    };
    // A watch started and stopped the ordinary way first, and gone with its descriptors: the
    // sanitizers check each type of object once, and a check needs descriptors of its own.
    const auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    };
    const auto descriptorsBefore = openDescriptors();
    WatchSession::start(
        dir.path(), [] {}, std::chrono::milliseconds(1000))
        ->waitUntilSetUp(std::chrono::seconds(10));
    ASSERT_TRUE(waitFor([&] { return openDescriptors() == descriptorsBefore; }));
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit none = before;
    none.rlim_cur = static_cast<rlim_t>(lowestFree); // no new descriptor from here on
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    const auto first =
        WatchSession::start(dir.path(), report, std::chrono::milliseconds(1000), owner);
    const bool setUp = first->waitUntilSetUp(std::chrono::seconds(10));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(setUp);
    EXPECT_FALSE(first->watching()) << "watched without a descriptor";

    // Once it watches, one report for what it may have missed, then one for each change.
    EXPECT_TRUE(waitFor([&] { return first->watching() && *reports == 1; }))
        << "the directory is not followed once descriptors are back: watching " << first->watching()
        << ", reports " << *reports;
    dir.write("neu.jpg", "");
    EXPECT_TRUE(waitFor([&] { return *reports == 2; })) << "a change is not reported";

    first->stop();
    const auto next =
        WatchSession::start(dir.path(), report, std::chrono::milliseconds(1000), owner);
    EXPECT_TRUE(next->waitUntilSetUp(std::chrono::seconds(10)))
        << "the stopped watch holds its lane";
    next->stop();
}

// A listing waits until the watch is set up before it looks, so that it misses no change. A
// watch stopped before its thread began (the root changed again while the watch before it still
// held the lane) is never set up: the stop ends the wait, not the wait's limit.
TEST(WatchSession, StoppedBeforeItsThreadBeganEndsTheWaitForItsSetUp) {
    using morlaken::work::Lane;
    using morlaken::work::workers;
    TempDir dir;
    const std::uintptr_t owner = reinterpret_cast<std::uintptr_t>(&dir);
    // The watch before it, holding this owner's watch lane on the directory's file system.
    std::promise<void> letGo;
    morlaken::work::Workers::Job held;
    held.owner = owner;
    held.work = [gate = letGo.get_future().share()] { gate.wait(); };
    workers().post(Lane::watch, dir.path(), std::move(held));
    const auto session = WatchSession::start(
        dir.path(), [] {}, std::chrono::milliseconds(1000), owner);
    session->stop();
    // Were the stop not to end it, this would wait the whole hour (until the suite's timeout).
    EXPECT_FALSE(session->waitUntilSetUp(std::chrono::hours(1)));
    letGo.set_value();
}

} // namespace
