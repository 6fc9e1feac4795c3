#include "platform/notify.h"

#include "support/tempdir.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>

using morlaken::platform::NameChangeWatch;
using morlaken::test::TempDir;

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
        Disappearance{"MovedAwayAndAnotherMovedIn",
                      [](const TempDir& d) {
                          std::filesystem::rename(d.file("a/b/root"), d.file("weg"));
                      },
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

} // namespace
