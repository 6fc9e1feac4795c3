// The create and delete runs as the window starts them: one number after the other on a local
// disk, several calls in flight on a share, stoppable between two files. Whatever the number
// of calls in flight, the outcome is that of the run made one number after the other.

#include "dummies/rangerun.h"
#include "platform/filesystemkind.h"
#include "removal/giveback.h"
#include "removal/remover.h"
#include "support/leases.h"
#include "support/mounts.h"
#include "support/tempdir.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using morlaken::createDummyRange;
using morlaken::deleteDummyRange;
using morlaken::dummyFileName;
using morlaken::test::exists;
using morlaken::test::readFile;
using morlaken::test::TempDir;

namespace {

std::vector<int> dummiesIn(const TempDir& dir) {
    std::vector<int> out;
    for (int n = 0; n <= 9999; ++n) {
        struct stat st {};
        if (::lstat(dir.file(dummyFileName(n)).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out.push_back(n);
    }
    return out;
}

std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int n = from; n <= to; ++n)
        out.push_back(n);
    return out;
}

class InFlight : public ::testing::TestWithParam<int> {
protected:
    TempDir dir_;
};

// A directory in the way of one number: the numbers before it are created, the box's error is
// access denied, and nothing after it stays created, though calls for later numbers may have
// been under way when the failure came.
TEST_P(InFlight, CreateStopsAtTheFirstFailureByNumber) {
    struct Case {
        int from, to, directoryAt;
    };
    for (const Case c : {Case{3, 7, 5}, Case{0, 999, 500}, Case{10, 20, 10}}) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to) + ", directory at " +
                     std::to_string(c.directoryAt));
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directory(dir_.path());
        dir_.mkdir(dummyFileName(c.directoryAt));
        const auto outcome = createDummyRange(dir_.path(), c.from, c.to, {}, {}, GetParam());
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code(), 5);
        EXPECT_STREQ(outcome.error->what(), "Dateizugriff verweigert");
        EXPECT_EQ(outcome.done, c.directoryAt - c.from);
        EXPECT_EQ(dummiesIn(dir_), range(c.from, c.directoryAt - 1));
    }
}

TEST_P(InFlight, CreateLeavesExistingFilesAndReportsAMissingDirectory) {
    dir_.write(dummyFileName(4), "JFIF");
    const auto outcome = createDummyRange(dir_.path(), 0, 199, {}, {}, GetParam());
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.done, 200);
    EXPECT_EQ(dummiesIn(dir_), range(0, 199));
    EXPECT_EQ(readFile(dir_.file(dummyFileName(4))), "JFIF");

    const auto missing = createDummyRange(dir_.file("fehlt"), 0, 99, {}, {}, GetParam());
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->code(), 3);
    EXPECT_EQ(missing.done, 0);
}

// Pictures, a read-only dummy and a dummy another program holds open stay; every other empty
// dummy of the range goes, and nothing outside the range is touched.
TEST_P(InFlight, DeleteRemovesExactlyTheUnusedEmptyDummiesOfTheRange) {
    ASSERT_FALSE(createDummyRange(dir_.path(), 0, 299, {}, {}, 1).error);
    dir_.write(dummyFileName(17), "JFIF");
    dir_.write(dummyFileName(250), "JFIF");
    ::chmod(dir_.file(dummyFileName(33)).c_str(), 0444);
    const int held = ::open(dir_.file(dummyFileName(120)).c_str(), O_WRONLY);
    ASSERT_GE(held, 0);
    const auto outcome = deleteDummyRange(dir_.path(), 10, 289, {}, {}, GetParam());
    ::close(held);
    EXPECT_FALSE(outcome.stopped);
    EXPECT_EQ(outcome.done, 280);
    std::vector<int> kept = range(0, 9);
    for (const int n : {17, 33, 120, 250})
        kept.push_back(n);
    std::vector<int> tail = range(290, 299);
    kept.insert(kept.end(), tail.begin(), tail.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(dummiesIn(dir_), kept);
    EXPECT_EQ(outcome.deleted, 280u - 4u);
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
        EXPECT_NE(e.path().filename().string().front(), '.') << "left under a private name";
}

// A stop request ends the run between two files: what was done stays, a prefix of the range,
// and the rest is untouched.
TEST_P(InFlight, StopEndsTheRunBetweenTwoFiles) {
    std::stop_source stop;
    std::atomic<int> seen{0};
    auto stopEarly = [&](int done, int total) {
        EXPECT_LE(done, total);
        EXPECT_GT(done, seen.load()) << "progress goes forward";
        seen = done;
        if (done >= 50)
            stop.request_stop();
    };
    const auto created =
        createDummyRange(dir_.path(), 0, 4999, stop.get_token(), stopEarly, GetParam());
    EXPECT_TRUE(created.stopped);
    EXPECT_FALSE(created.error);
    EXPECT_GE(created.done, 50);
    EXPECT_LT(created.done, 5000);
    EXPECT_EQ(dummiesIn(dir_), range(0, created.done - 1));

    std::stop_source stopDelete;
    seen = 0;
    auto stopDeleteEarly = [&](int done, int) {
        seen = done;
        if (done >= 20)
            stopDelete.request_stop();
    };
    const auto deleted = deleteDummyRange(dir_.path(), 0, created.done - 1, stopDelete.get_token(),
                                          stopDeleteEarly, GetParam());
    EXPECT_TRUE(deleted.stopped);
    EXPECT_GE(deleted.done, 20);
    EXPECT_EQ(deleted.deleted, static_cast<std::size_t>(deleted.done));
    EXPECT_EQ(dummiesIn(dir_), range(deleted.done, created.done - 1));
}

INSTANTIATE_TEST_SUITE_P(Calls, InFlight,
                         ::testing::Values(1, morlaken::platform::kCallsInFlightOnShares),
                         [](const auto& row) {
                             return row.param == 1 ? std::string("OneAfterTheOther")
                                                   : std::string("SeveralInFlight");
                         });

TEST(RangeRun, EmptyRangeTouchesNothing) {
    TempDir dir;
    dir.write(dummyFileName(5), "");
    const auto created = createDummyRange(dir.path(), 7, 6);
    EXPECT_EQ(created.done, 0);
    EXPECT_FALSE(created.error);
    const auto deleted = deleteDummyRange(dir.path(), 7, 6);
    EXPECT_EQ(deleted.deleted, 0u);
    EXPECT_TRUE(exists(dir.file(dummyFileName(5))));
}

// A program opens a dummy just as the window's delete run takes it away, holds it well past the
// run's own end, then writes its picture and lets go. The window heard of the run's end when its
// files were done; the run settles the held dummy once it is let go: the picture is under its
// name, and no private name or directory of the run is left, whatever the kind of drive.
struct HeldRow {
    const char* name;
    bool local;
    morlaken::test::FsKind fs;
};

class HeldPastTheRun : public ::testing::TestWithParam<HeldRow> {};

struct Holder {
    std::string path;
    std::atomic<bool> ended{false};
    std::atomic<bool> opened{false};
    std::string error;
    std::thread thread;
};
// Taken by the one thread of the run that reaches the dummy; the others pass it by.
std::atomic<Holder*> holding{nullptr};

void startHolding(morlaken::removal::Gap gap, const std::string& name) {
    if (gap != morlaken::removal::Gap::beforeMove || name != dummyFileName(5))
        return;
    Holder* h = holding.exchange(nullptr);
    if (!h)
        return;
    h->thread = std::thread([h] {
        // The open waits for the remover's lease.
        const int fd = ::open(h->path.c_str(), O_WRONLY | O_CLOEXEC);
        h->opened = true;
        if (fd < 0) {
            h->error = std::string("open: ") + std::strerror(errno);
            return;
        }
        while (!h->ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Held well past the few seconds that a run without the window waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(4000));
        if (::write(fd, "JFIF-held", 9) != 9)
            h->error = "write";
        ::close(fd);
    });
    // Until the open is on its way (the lease breaking), or through.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !h->opened && std::chrono::steady_clock::now() < until;) {
        if (morlaken::test::leaseBreakingOn(h->path))
            break;
        std::this_thread::yield();
    }
}

TEST_P(HeldPastTheRun, IsSettledOnceLetGo) {
    std::unique_ptr<morlaken::test::TestMount> mount;
    TempDir local;
    if (!GetParam().local) {
        mount = std::make_unique<morlaken::test::TestMount>(GetParam().fs);
        if (!mount->mounted())
            GTEST_SKIP() << "cannot mount: missing " << mount->missing();
    }
    const std::string dir = mount ? mount->path() : local.path();
    ASSERT_FALSE(createDummyRange(dir, 0, 99).error);
    Holder h;
    h.path = dir + "/" + dummyFileName(5);
    holding = &h;
    morlaken::removal::setGapHook(&startHolding);
    std::atomic<bool> told{false};
    deleteDummyRange(dir, 0, 99, {}, {}, 0, [&](const morlaken::DeleteOutcome&) {
        told = true;
        h.ended = true;
    });
    morlaken::removal::setGapHook(nullptr);
    holding = nullptr;
    h.ended = true;
    if (h.thread.joinable())
        h.thread.join();
    EXPECT_TRUE(told);
    EXPECT_EQ(h.error, "");
    // What the drive holds: sshfs keeps the sizes of the name it looked at for 20 s, behind the
    // kernel's back, while the program wrote by the other name of the file.
    const bool shared = mount && (GetParam().fs == morlaken::test::FsKind::sshfs ||
                                  GetParam().fs == morlaken::test::FsKind::bindfs);
    EXPECT_EQ(readFile(shared ? mount->backing() + "/" + dummyFileName(5) : h.path), "JFIF-held");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n != dummyFileName(5) && !n.starts_with(".fuse_hidden"))
            left.push_back(n);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Drives, HeldPastTheRun,
                         ::testing::Values(HeldRow{"local", true, morlaken::test::FsKind::bindfs},
                                           HeldRow{"exFAT", false, morlaken::test::FsKind::exfat},
                                           HeldRow{"FAT", false, morlaken::test::FsKind::fat},
                                           HeldRow{"NTFS", false, morlaken::test::FsKind::ntfs},
                                           HeldRow{"bindfs", false, morlaken::test::FsKind::bindfs},
                                           HeldRow{"sshfs", false, morlaken::test::FsKind::sshfs}),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
