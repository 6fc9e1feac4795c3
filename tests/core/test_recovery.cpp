// Recovery of what killed delete runs left, beside runs that are still going, in this process
// or in another copy of the program: it never takes or disturbs a file of a running run, so
// the run's outcome stays exact. Where the kernel names a file system one way in its lock
// table and another way in stat (an overlay over two file systems, a btrfs subvolume), and
// where there is no lock table at all, that must still hold, and a killed run's leftovers must
// still be recovered.

#include "dummies/dummies.h"
#include "dummies/rangerun.h"
#include "platform/filesystemkind.h"
#include "platform/fs.h"
#include "removal/locktable.h"
#include "removal/recovery.h"
#include "support/faults.h"
#include "support/mounts.h"
#include "support/tempdir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

using morlaken::deleteDummyRange;
using morlaken::dummyFileName;
using morlaken::recoverInterruptedDeletions;
using morlaken::removal::EmptyFileRemover;
using morlaken::test::exists;
using morlaken::test::namesIn;
using morlaken::test::readFile;
using morlaken::test::TempDir;

namespace {

enum class Where { tempDir, overlay, bindfs, sshfs };

const char* whereName(Where where) {
    switch (where) {
    case Where::tempDir:
        return "TempDir";
    case Where::overlay:
        return "Overlay";
    case Where::bindfs:
        return "Bindfs";
    case Where::sshfs:
        return "Sshfs";
    }
    return "?";
}

// The directory a case runs in: a plain temporary directory, a FUSE share (bindfs, sshfs), or
// an overlay whose upper layer lies on the temporary directory's file system and whose lower
// layer is a tmpfs of its own. Over two file systems, the overlay's files show the upper
// layer's device in stat, while the kernel's lock table names the overlay's own.
class Place {
public:
    explicit Place(Where where) {
        if (where == Where::tempDir) {
            path_ = root_.path();
            return;
        }
        if (where == Where::bindfs || where == Where::sshfs) {
            share_ = std::make_unique<morlaken::test::TestMount>(
                where == Where::bindfs ? morlaken::test::FsKind::bindfs
                                       : morlaken::test::FsKind::sshfs);
            missing_ = share_->missing();
            path_ = share_->path();
            return;
        }
        for (const char* d : {"lower", "upper", "work", "merged"})
            root_.mkdir(d);
        if (::mount("tmpfs", root_.file("lower").c_str(), "tmpfs", 0, nullptr) != 0) {
            missing_ = "no tmpfs mount";
            return;
        }
        lowerMounted_ = true;
        const std::string options = "lowerdir=" + root_.file("lower") +
                                    ",upperdir=" + root_.file("upper") +
                                    ",workdir=" + root_.file("work");
        if (::mount("overlay", root_.file("merged").c_str(), "overlay", 0, options.c_str()) != 0) {
            missing_ = "no overlay mount";
            return;
        }
        path_ = root_.file("merged");
    }
    ~Place() {
        if (!share_ && path_ != root_.path())
            ::umount2(root_.file("merged").c_str(), MNT_DETACH);
        if (lowerMounted_)
            ::umount2(root_.file("lower").c_str(), MNT_DETACH);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Why the place could not be made; empty when it was.
    const std::string& missing() const { return missing_; }

private:
    TempDir root_;
    std::string path_;
    std::string missing_;
    bool lowerMounted_ = false;
    std::unique_ptr<morlaken::test::TestMount> share_;
};

enum class Beside { nothing, thread, process };

// Recovery made again and again in one directory, from another thread or from another
// process (another copy of the program), from begin() on until end().
class RepeatedRecovery {
public:
    RepeatedRecovery(Beside how, std::string dir) : how_(how), dir_(std::move(dir)) {
        if (how_ == Beside::thread) {
            thread_ = std::thread([this] {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return begun_; });
                while (!over_) {
                    lock.unlock();
                    recoverInterruptedDeletions(dir_);
                    lock.lock();
                    ++passes_;
                    changed_.notify_all();
                }
            });
        } else if (how_ == Beside::process) {
            // Forked before the run has threads of its own.
            if (::pipe(go_) != 0 || ::pipe(passed_) != 0)
                return;
            child_ = ::fork();
            if (child_ == 0) {
                ::close(go_[1]);
                char c = 0;
                if (::read(go_[0], &c, 1) != 1)
                    ::_exit(0); // never begun
                for (int pass = 0;; ++pass) {
                    recoverInterruptedDeletions(dir_);
                    if (pass == 0)
                        (void)!::write(passed_[1], "p", 1);
                    pollfd over{go_[0], POLLIN, 0};
                    if (::poll(&over, 1, 0) > 0)
                        ::_exit(0); // the go pipe closed: the run is over
                }
            }
            ::close(go_[0]);
            ::close(passed_[1]);
        }
    }
    ~RepeatedRecovery() { end(); }
    RepeatedRecovery(const RepeatedRecovery&) = delete;
    RepeatedRecovery& operator=(const RepeatedRecovery&) = delete;

    // Starts the recovery and returns once one whole recovery has run beside the caller.
    void begin() {
        if (how_ == Beside::thread) {
            std::unique_lock lock(mutex_);
            begun_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return passes_ > 0; });
        } else if (how_ == Beside::process && child_ > 0) {
            char c = 0;
            passes_ = ::write(go_[1], "g", 1) == 1 && ::read(passed_[0], &c, 1) == 1 ? 1 : 0;
        }
    }
    // Stops it; the number of whole recoveries that it made (for a process, at least).
    int end() {
        if (how_ == Beside::thread && thread_.joinable()) {
            {
                const std::lock_guard lock(mutex_);
                over_ = begun_ = true;
            }
            changed_.notify_all();
            thread_.join();
        } else if (how_ == Beside::process && child_ > 0) {
            ::close(go_[1]);
            ::close(passed_[0]);
            ::waitpid(child_, nullptr, 0);
            child_ = -1;
        }
        return passes_;
    }

private:
    Beside how_;
    std::string dir_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool begun_ = false;
    bool over_ = false;
    int passes_ = 0;
    pid_t child_ = -1;
    int go_[2] = {-1, -1};
    int passed_[2] = {-1, -1};
};

struct RunBeside {
    const char* name;
    int inFlight;
    Beside recovery; // what runs recovery again and again while the run goes on
    Where where;
};

void PrintTo(const RunBeside& c, std::ostream* os) {
    *os << c.name;
}

class DeleteRunBeside : public ::testing::TestWithParam<RunBeside> {};

// A delete run over dummies and a few pictures, with or without recovery beside it from
// another thread or another process: every empty dummy goes, every picture stays, and no
// private name is left. The recovery starts once the run holds removals of its own, and the
// run goes on only after one whole recovery has met them.
TEST_P(DeleteRunBeside, DeletesEveryDummyAndKeepsEveryPicture) {
    const RunBeside& c = GetParam();
    const Place place(c.where);
    if (!place.missing().empty())
        GTEST_SKIP() << place.missing();
    constexpr int kCount = 300;
    std::vector<std::string> pictures;
    for (int n = 0; n < kCount; ++n) {
        const bool picture = n % 25 == 7;
        std::ofstream(place.file(dummyFileName(n)), std::ios::binary) << (picture ? "JFIF" : "");
        if (picture)
            pictures.push_back(dummyFileName(n));
    }

    RepeatedRecovery recovery(c.recovery, place.path());
    const auto progress = [&](int done, int) {
        if (done == 20)
            recovery.begin();
    };
    const auto outcome = deleteDummyRange(place.path(), 0, kCount - 1, {}, progress, c.inFlight);
    const int passes = recovery.end();

    EXPECT_EQ(outcome.done, kCount);
    if (c.recovery != Beside::nothing) {
        EXPECT_GT(passes, 0);
    }
    EXPECT_EQ(namesIn(place.path()), pictures) << "only the pictures stay, under their own names";
    for (const std::string& name : pictures)
        EXPECT_EQ(readFile(place.file(name)), "JFIF") << name;
}

constexpr int kSeveral = morlaken::platform::kCallsInFlightOnShares;

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteRunBeside,
    ::testing::Values(
        RunBeside{"OneInFlight", 1, Beside::nothing, Where::tempDir},
        RunBeside{"OneInFlightWithRecoveryOnAThread", 1, Beside::thread, Where::tempDir},
        RunBeside{"OneInFlightWithRecoveryInAProcess", 1, Beside::process, Where::tempDir},
        RunBeside{"SeveralInFlight", kSeveral, Beside::nothing, Where::tempDir},
        RunBeside{"SeveralInFlightWithRecoveryOnAThread", kSeveral, Beside::thread, Where::tempDir},
        RunBeside{"SeveralInFlightWithRecoveryInAProcess", kSeveral, Beside::process,
                  Where::tempDir},
        RunBeside{"BindfsOneInFlightWithRecoveryOnAThread", 1, Beside::thread, Where::bindfs},
        RunBeside{"BindfsSeveralInFlightWithRecoveryInAProcess", kSeveral, Beside::process,
                  Where::bindfs},
        RunBeside{"OverlayOneInFlightWithRecoveryInAProcess", 1, Beside::process, Where::overlay},
        RunBeside{"OverlaySeveralInFlightWithRecoveryInAProcess", kSeveral, Beside::process,
                  Where::overlay}),
    [](const auto& row) { return std::string(row.param.name); });

// Lines of the kernel's lock table and whether they hold the file 5678 of the device 08:01.
TEST(LockTable, FlocksAndLeasesOfTheFileCountAndNothingElse) {
    struct Case {
        const char* table;
        bool listed;
    };
    const dev_t device = ::makedev(8, 1);
    const dev_t other = ::makedev(253, 17);
    for (
        const Case c : {
            Case{"1: FLOCK  ADVISORY  READ  1234 08:01:5678 0 EOF\n", true},
            Case{"1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", true}, // no line end
            Case{"1: LEASE  ACTIVE    WRITE 1234 08:01:5678 0 EOF\n", true},
            Case{"1: LEASE  BREAKING  READ  1234 08:01:5678 0 EOF\n", true},
            Case{"1: LEASE  BREAKER   UNLCK 1234 08:01:5678 0 EOF\n", true},
            Case{
                "1: POSIX  ADVISORY  WRITE 99 08:01:1 0 EOF\n1: -> FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF\n",
                true},
            Case{"1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF\n", false},
            Case{"1: OFDLCK ADVISORY  WRITE -1 08:01:5678 0 EOF\n", false},
            Case{"1: DELEG  ACTIVE    READ  1234 08:01:5678 0 EOF\n", false},
            Case{"1: FLOCK  ADVISORY  READ  1234 08:01:56789 0 EOF\n", false},
            Case{"1: FLOCK  ADVISORY  READ  1234 08:01:567 0 EOF\n", false},
            Case{"1: FLOCK  ADVISORY  READ  1234 08:02:5678 0 EOF\n", false},
            Case{"1: FLOCK  ADVISORY  READ  1234 18:01:5678 0 EOF\n", false},
            Case{"1: FLOCK  ADVISORY  READ  1234 fd:11:5678 0 EOF\n",
                 true}, // the other device, in hex
            Case{"1: FLOCK  ADVISORY  READ  1234 <none>:0 0 EOF\n", false},
            Case{"1: FLOCK  ADVISORY  READ  5678 08:01:1234 0 EOF\n", false},
            Case{"", false},
        }) {
        SCOPED_TRACE(c.table);
        EXPECT_EQ(morlaken::removal::listsFlockOrLease(c.table, 5678, device, other), c.listed);
    }
}

// The real table lists a lease and a flock of this process on a file of a temporary
// directory, under the device that the directory's mount has, and not once they are gone.
TEST(LockTable, ListsALeaseAndAFlockWhileTheyAreHeld) {
    const TempDir dir;
    dir.write("Image0001.jpg", "");
    const int dirFd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    const dev_t tableDevice = morlaken::removal::lockTableDevice(dirFd);
    ::close(dirFd);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("Image0001.jpg").c_str(), &st), 0);
    EXPECT_EQ(tableDevice, st.st_dev) << "a plain file system names itself alike in both";
    const auto listed = [&] {
        return morlaken::removal::flockOrLeaseListed(st.st_ino, tableDevice, st.st_dev);
    };
    ASSERT_EQ(listed(), std::optional<bool>(false));

    ::signal(SIGIO, SIG_IGN);
    const int fd = ::open(dir.file("Image0001.jpg").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fcntl(fd, F_SETLEASE, F_WRLCK), 0);
    EXPECT_EQ(listed(), std::optional<bool>(true)) << "the lease";
    ASSERT_EQ(::fcntl(fd, F_SETLEASE, F_UNLCK), 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    EXPECT_EQ(listed(), std::optional<bool>(true)) << "the flock";
    ::close(fd);
    EXPECT_EQ(listed(), std::optional<bool>(false));
}

// A removal of this process still pending, and one of another process: recovery meets both
// and lets them be, and each remover then deletes its dummy as if nothing had come between.
TEST(RecoveryBeside, APendingRemovalIsNeitherTakenNorDisturbed) {
    const TempDir dir;
    dir.write("Image0001.jpg", "");
    const morlaken::platform::DirectoryHandle handle(dir.path(), false);
    EmptyFileRemover remover(handle.fd());
    ASSERT_TRUE(remover.remove("Image0001.jpg"));
    const std::string aside = remover.privateNameFor("Image0001.jpg");
    ASSERT_TRUE(exists(dir.file(aside)));
    const auto recovered =
        morlaken::removal::recoverInterruptedRemovals(handle.fd(), morlaken::isDummyFileName);
    EXPECT_EQ(recovered.left, 1u);
    EXPECT_TRUE(exists(dir.file(aside)));
    EXPECT_EQ(remover.finish(), 1u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
}

// A give-back by hard link that a kill cut off: the dummy has its name again, and the private
// name is a second link of it. Recovery drops the second name and keeps the file, a picture
// or a dummy.
TEST(RecoveryOfAKilledRun, SecondNameOfAGiveBackGoesAndTheFileStays) {
    for (const char* content : {"", "JFIF"}) {
        SCOPED_TRACE(content);
        const TempDir dir;
        dir.write("Image0004.jpg", content);
        const std::string aside = EmptyFileRemover::privateName("Image0004.jpg", "999999999");
        ASSERT_EQ(::link(dir.file("Image0004.jpg").c_str(), dir.file(aside).c_str()), 0);
        recoverInterruptedDeletions(dir.path());
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"Image0004.jpg"});
        EXPECT_EQ(readFile(dir.file("Image0004.jpg")), content);
    }
}

// Without the kernel's lock table (a /proc that lacks it), recovery still brings back what a
// killed run left, and still leaves a private file that somebody holds under a flock.
TEST(RecoveryOfAKilledRun, WorksWithoutTheLockTable) {
    const TempDir dir;
    const std::string killedEmpty = EmptyFileRemover::privateName("Image0001.jpg", "999999999");
    const std::string killedPicture = EmptyFileRemover::privateName("Image0002.jpg", "999999999");
    const std::string flocked = EmptyFileRemover::privateName("Image0003.jpg", "999999999");
    dir.write(killedEmpty, "");
    dir.write(killedPicture, "JFIF");
    dir.write(flocked, "");
    const int status = morlaken::test::inChild([&] {
        // An empty /proc of the child's own.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            return 77;
        if (morlaken::removal::flockOrLeaseListed(1, 1, 1))
            return 2; // the table can still be read
        const int holder = ::open(dir.file(flocked).c_str(), O_RDONLY | O_CLOEXEC);
        if (holder < 0 || ::flock(holder, LOCK_SH) != 0)
            return 3;
        recoverInterruptedDeletions(dir.path());
        return 0;
    });
    if (status == 77)
        GTEST_SKIP() << "no mount namespace of its own";
    ASSERT_EQ(status, 0);
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{flocked, "Image0002.jpg"}));
    EXPECT_EQ(readFile(dir.file("Image0002.jpg")), "JFIF");
}

} // namespace

namespace {

// A killed run's private subdirectory, with the files it moved there under their own names.
class RecoveryOfAKilledRunsSubdirectory : public ::testing::TestWithParam<Where> {
protected:
    void SetUp() override {
        if (!place_.missing().empty())
            GTEST_SKIP() << place_.missing();
    }
    // A subdirectory as a killed remover of another process leaves it, with the given files.
    std::string leftover(const std::string& owner,
                         const std::vector<std::pair<std::string, std::string>>& files) {
        const std::string sub = EmptyFileRemover::privateDirectoryName(owner);
        EXPECT_EQ(::mkdir(place_.file(sub).c_str(), 0700), 0);
        for (const auto& [name, content] : files)
            std::ofstream(place_.file(sub + "/" + name)) << content;
        return sub;
    }
    Place place_{GetParam()};
};

TEST_P(RecoveryOfAKilledRunsSubdirectory, EmptyFilesGoPicturesComeBackAndTheSubdirectoryGoes) {
    // A dummy moved there, a placeholder that a kill left, a picture written into a dummy
    // while it was there, and one whose name is taken by now.
    const std::string sub = leftover("999999999_4", {{"Image0001.jpg", ""},
                                                     {"Image0002.jpg", ""},
                                                     {"Image0003.jpg", "JFIF3"},
                                                     {"Image0004.jpg", "JFIF4"}});
    std::ofstream(place_.file("Image0004.jpg")) << "NEW4";
    const std::string empty = leftover("999999999_5", {});
    recoverInterruptedDeletions(place_.path());
    EXPECT_EQ(readFile(place_.file("Image0003.jpg")), "JFIF3");
    EXPECT_EQ(readFile(place_.file("Image0004.jpg")), "NEW4");
    // The picture whose name was taken keeps its place, and so its subdirectory stays.
    EXPECT_EQ(namesIn(place_.path()),
              (std::vector<std::string>{sub, "Image0003.jpg", "Image0004.jpg"}));
    EXPECT_EQ(namesIn(place_.file(sub)), std::vector<std::string>{"Image0004.jpg"});
    EXPECT_EQ(readFile(place_.file(sub + "/Image0004.jpg")), "JFIF4");
    // Once the name is free again, the next recovery gives it back and the subdirectory goes.
    ASSERT_EQ(::unlink(place_.file("Image0004.jpg").c_str()), 0);
    recoverInterruptedDeletions(place_.path());
    EXPECT_EQ(namesIn(place_.path()), (std::vector<std::string>{"Image0003.jpg", "Image0004.jpg"}));
    EXPECT_EQ(readFile(place_.file("Image0004.jpg")), "JFIF4");
}

// A subdirectory that a running remover of another process holds (its lock on it) is left as
// it is, with everything in it, and so is one of a remover of this process.
TEST_P(RecoveryOfAKilledRunsSubdirectory, ARunningRemoversSubdirectoryIsLeftAlone) {
    const std::string sub =
        leftover("999999999_6", {{"Image0001.jpg", ""}, {"Image0002.jpg", "JFIF2"}});
    const int held = ::open(place_.file(sub).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    recoverInterruptedDeletions(place_.path());
    EXPECT_EQ(namesIn(place_.file(sub)),
              (std::vector<std::string>{"Image0001.jpg", "Image0002.jpg"}));
    ::close(held);
    recoverInterruptedDeletions(place_.path());
    EXPECT_EQ(namesIn(place_.path()), std::vector<std::string>{"Image0002.jpg"});

    // This process's own remover, its removal pending in its subdirectory.
    std::ofstream(place_.file("Image0005.jpg")).flush();
    const morlaken::platform::DirectoryHandle dir(place_.path(), false);
    EmptyFileRemover::RunKnowledge run;
    run.ownDirectories = true;
    EmptyFileRemover remover(dir.fd(), 32, &run);
    ASSERT_TRUE(remover.remove("Image0005.jpg"));
    const auto own = namesIn(place_.path());
    ASSERT_EQ(own.size(), 2u) << ::testing::PrintToString(own);
    ASSERT_TRUE(EmptyFileRemover::isPrivateDirectoryName(own[0])) << own[0];
    recoverInterruptedDeletions(place_.path());
    EXPECT_EQ(namesIn(place_.file(own[0])), std::vector<std::string>{"Image0005.jpg"});
    EXPECT_EQ(remover.finish(), 1u);
    EXPECT_EQ(namesIn(place_.path()), std::vector<std::string>{"Image0002.jpg"});
}

// The private directory of a killed run of several threads, holding the subdirectories of its
// threads: recovered as those are, one level down, and gone once empty; while one of the
// threads' subdirectories is held by a running remover, it stays with everything in it.
TEST_P(RecoveryOfAKilledRunsSubdirectory, ARunsDirectoryWithItsThreadsSubdirectories) {
    const std::string runDir = leftover("999999999_7", {});
    const std::string inner = EmptyFileRemover::privateDirectoryName("999999999_8");
    const std::string held = EmptyFileRemover::privateDirectoryName("999999999_9");
    const std::string empty = EmptyFileRemover::privateDirectoryName("999999999_10");
    for (const std::string& sub : {inner, held, empty})
        ASSERT_EQ(::mkdir(place_.file(runDir + "/" + sub).c_str(), 0700), 0);
    std::ofstream(place_.file(runDir + "/" + inner + "/Image0001.jpg")).flush();
    std::ofstream(place_.file(runDir + "/" + inner + "/Image0002.jpg")) << "JFIF2";
    std::ofstream(place_.file(runDir + "/" + held + "/Image0003.jpg")).flush();
    const int holder = ::open(place_.file(runDir + "/" + held).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_SH), 0);

    recoverInterruptedDeletions(place_.path());
    EXPECT_EQ(namesIn(place_.path()), (std::vector<std::string>{runDir, "Image0002.jpg"}));
    EXPECT_EQ(readFile(place_.file("Image0002.jpg")), "JFIF2");
    EXPECT_EQ(namesIn(place_.file(runDir)), std::vector<std::string>{held});
    EXPECT_EQ(namesIn(place_.file(runDir + "/" + held)), std::vector<std::string>{"Image0003.jpg"});

    ::close(holder);
    recoverInterruptedDeletions(place_.path());
    EXPECT_EQ(namesIn(place_.path()), std::vector<std::string>{"Image0002.jpg"});
}

// Empty files whose names hold something by now: a placeholder that a kill left before the
// dummy was moved over it (the dummy still stands under its name), and one under a name that a
// picture has taken meanwhile. Both go as empty and unused, and what stands under the names
// stays as it is.
TEST_P(RecoveryOfAKilledRunsSubdirectory, EmptyFilesGoWhateverTheirNamesHoldByNow) {
    const std::string sub = leftover("999999999_7", {{"Image0001.jpg", ""}, {"Image0002.jpg", ""}});
    std::ofstream(place_.file("Image0001.jpg")).flush();
    std::ofstream(place_.file("Image0002.jpg")) << "JFIF2";
    recoverInterruptedDeletions(place_.path());
    EXPECT_EQ(namesIn(place_.path()), (std::vector<std::string>{"Image0001.jpg", "Image0002.jpg"}));
    EXPECT_EQ(readFile(place_.file("Image0001.jpg")), "");
    EXPECT_EQ(readFile(place_.file("Image0002.jpg")), "JFIF2");
}

// A picture written into a dummy while it stood in the subdirectory, whose name holds a new
// empty dummy by now: the dummy makes room for it while nobody holds it. One that somebody
// holds open keeps the name, and the picture waits in the subdirectory until it is let go.
TEST_P(RecoveryOfAKilledRunsSubdirectory, APictureTakesItsNameBackFromAnUnusedDummyOnly) {
    const std::string sub =
        leftover("999999999_8", {{"Image0001.jpg", "JFIF1"}, {"Image0002.jpg", "JFIF2"}});
    std::ofstream(place_.file("Image0001.jpg")).flush();
    std::ofstream(place_.file("Image0002.jpg")).flush();
    const int viewer = ::open(place_.file("Image0002.jpg").c_str(), O_RDONLY);
    ASSERT_GE(viewer, 0);
    recoverInterruptedDeletions(place_.path());
    EXPECT_EQ(readFile(place_.file("Image0001.jpg")), "JFIF1");
    EXPECT_EQ(readFile(place_.file("Image0002.jpg")), "");
    EXPECT_EQ(namesIn(place_.file(sub)), std::vector<std::string>{"Image0002.jpg"});
    EXPECT_EQ(readFile(place_.file(sub + "/Image0002.jpg")), "JFIF2");
    ::close(viewer);
    recoverInterruptedDeletions(place_.path());
    EXPECT_EQ(namesIn(place_.path()), (std::vector<std::string>{"Image0001.jpg", "Image0002.jpg"}));
    EXPECT_EQ(readFile(place_.file("Image0002.jpg")), "JFIF2");
}

// A give-back by hard link from the subdirectory that a kill cut off: the file has its name
// again, and its own name in the subdirectory is a second link of it. That link goes, the file
// stays, a picture or a dummy, and so does the subdirectory.
TEST_P(RecoveryOfAKilledRunsSubdirectory, SecondNameOfAGiveBackGoesAndTheFileStays) {
    for (const char* content : {"", "JFIF"}) {
        SCOPED_TRACE(content);
        const std::string sub = leftover(std::string("999999999_9") + (*content ? "1" : "0"), {});
        std::ofstream(place_.file("Image0004.jpg")) << content;
        ASSERT_EQ(::link(place_.file("Image0004.jpg").c_str(),
                         place_.file(sub + "/Image0004.jpg").c_str()),
                  0);
        recoverInterruptedDeletions(place_.path());
        EXPECT_EQ(namesIn(place_.path()), std::vector<std::string>{"Image0004.jpg"});
        EXPECT_EQ(readFile(place_.file("Image0004.jpg")), content);
        ::unlink(place_.file("Image0004.jpg").c_str());
    }
}

// A killed process that had this one's id left a subdirectory under the very name that this
// process's next remover takes, and it is held (as a running remover holds its own), with a
// picture in it under the name of a dummy that the remover is to delete. The remover never
// puts a file into it: the dummy goes, the picture stays where it is, and once the
// subdirectory is let go, recovery gives the picture its name.
TEST_P(RecoveryOfAKilledRunsSubdirectory, ASubdirectoryUnderTheNextRemoversOwnNameIsNeverUsed) {
    const morlaken::platform::DirectoryHandle dir(place_.path(), false);
    EmptyFileRemover::RunKnowledge run;
    run.ownDirectories = true;
    EmptyFileRemover remover(dir.fd(), 32, &run);
    const std::string pending = remover.pendingPathFor("Image0003.jpg");
    const std::string sub = pending.substr(0, pending.find('/'));
    ASSERT_TRUE(EmptyFileRemover::isPrivateDirectoryName(sub)) << pending;
    ASSERT_EQ(::mkdir(place_.file(sub).c_str(), 0700), 0);
    std::ofstream(place_.file(pending)) << "JFIF3";
    const int held = ::open(place_.file(sub).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    std::ofstream(place_.file("Image0003.jpg")).flush();
    std::ofstream(place_.file("Image0005.jpg")).flush();
    EXPECT_TRUE(remover.remove("Image0003.jpg"));
    EXPECT_TRUE(remover.remove("Image0005.jpg"));
    EXPECT_EQ(namesIn(place_.file(sub)), std::vector<std::string>{"Image0003.jpg"});
    EXPECT_EQ(remover.finish(), 2u);
    EXPECT_EQ(namesIn(place_.path()), std::vector<std::string>{sub});
    EXPECT_EQ(readFile(place_.file(pending)), "JFIF3");
    ::close(held);
    recoverInterruptedDeletions(place_.path());
    EXPECT_EQ(namesIn(place_.path()), std::vector<std::string>{"Image0003.jpg"});
    EXPECT_EQ(readFile(place_.file("Image0003.jpg")), "JFIF3");
}

INSTANTIATE_TEST_SUITE_P(Places, RecoveryOfAKilledRunsSubdirectory,
                         ::testing::Values(Where::tempDir, Where::bindfs, Where::sshfs),
                         [](const auto& row) { return std::string(whereName(row.param)); });

} // namespace

namespace {

// A delete run in another process, stopped half way with its removals pending in its private
// subdirectories (support/stoppedrun.cpp): on a share the run's own way, on a local disk its
// removers made to take that way.
class StoppedRun {
public:
    StoppedRun(const Place& place, Where where, int count, int inFlight, int stopAt) {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        if (::pipe2(in, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        pid_ = morlaken::test::spawnCommand(
            {MORLAKEN_STOPPED_RUN, place.path(), std::to_string(count), std::to_string(inFlight),
             std::to_string(stopAt), where == Where::tempDir ? "removers" : "run"},
            out[1], in[0]);
        ::close(out[1]);
        ::close(in[0]);
        said_ = out[0];
        tell_ = in[1];
    }
    ~StoppedRun() {
        kill();
        for (const int fd : {said_, tell_})
            if (fd >= 0)
                ::close(fd);
    }
    StoppedRun(const StoppedRun&) = delete;
    StoppedRun& operator=(const StoppedRun&) = delete;

    // Waits up to 30 s for a line that begins with `word`; the line, or nothing.
    std::optional<std::string> waitFor(const std::string& word) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            for (std::size_t end; (end = text_.find('\n', seen_)) != std::string::npos;) {
                std::string line = text_.substr(seen_, end - seen_);
                seen_ = end + 1;
                if (line.starts_with(word))
                    return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{said_, POLLIN, 0};
            if (said_ < 0 || left.count() <= 0 ||
                ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buf[256];
            const ssize_t n = ::read(said_, buf, sizeof buf);
            if (n <= 0)
                return std::nullopt;
            text_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Lets the run go on to its end; its exit status.
    int goOn() {
        (void)!::write(tell_, "\n", 1);
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int said_ = -1;
    int tell_ = -1;
    std::string text_;
    std::size_t seen_ = 0;
};

// What the removers of a run hold in their private subdirectories: "subdirectory/name", sorted.
// A FUSE file system's hidden names are its own.
// What stands in the private subdirectories of `dir`, as paths relative to it, one level down
// as well: the subdirectories of a run's threads lie in the run's own private directory.
std::vector<std::string> inPrivateSubdirectories(const std::string& dir,
                                                 const std::string& under = "") {
    std::vector<std::string> out;
    for (const std::string& sub : namesIn(under.empty() ? dir : dir + "/" + under)) {
        if (!EmptyFileRemover::isPrivateDirectoryName(sub))
            continue;
        const std::string at = under.empty() ? sub : under + "/" + sub;
        for (const std::string& name : namesIn(dir + "/" + at))
            if (!EmptyFileRemover::isPrivateDirectoryName(name) &&
                !name.starts_with(".fuse_hidden"))
                out.push_back(at + "/" + name);
        if (under.empty())
            for (const std::string& inner : inPrivateSubdirectories(dir, at))
                out.push_back(inner);
    }
    return out;
}

// How many leases other programs' opens are breaking on this machine just now.
int leasesBreaking() {
    const std::string table = readFile("/proc/locks");
    int n = 0;
    for (std::size_t at = 0; (at = table.find("BREAKING", at)) != std::string::npos; ++at)
        ++n;
    return n;
}

// Waits up to 5 s for `done`.
template <typename Done> bool waitUntil(const Done& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// No name in `dir` or its subdirectories that a FUSE file system hides a file under.
bool nothingHidden(const std::string& dir) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.path().filename().string().starts_with(".fuse_hidden"))
            return false;
    return true;
}

struct StoppedRunCase {
    Where where;
    int inFlight;
};

void PrintTo(const StoppedRunCase& c, std::ostream* os) {
    *os << whereName(c.where) << " " << c.inFlight;
}

// A delete run over dummies and a few pictures, stopped with removals pending in its private
// subdirectories.
class RunStoppedInItsSubdirectories : public ::testing::TestWithParam<StoppedRunCase> {
protected:
    static constexpr int kCount = 120;

    void SetUp() override {
        if (!place_.missing().empty())
            GTEST_SKIP() << place_.missing();
        for (int n = 0; n < kCount; ++n) {
            const std::string content = n % 10 == 3 ? "JFIF" + std::to_string(n) : "";
            std::ofstream(place_.file(dummyFileName(n)), std::ios::binary) << content;
            if (!content.empty())
                pictures_[dummyFileName(n)] = content;
        }
        const int inFlight = GetParam().inFlight;
        run_ = std::make_unique<StoppedRun>(place_, GetParam().where, kCount, inFlight,
                                            inFlight > 1 ? 60 : 40);
        ASSERT_TRUE(run_->waitFor("stopped")) << "the run stops half way";
        // The other threads of a run complete the call they are in before they wait.
        std::vector<std::string> before;
        ASSERT_TRUE(waitUntil([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            before = std::exchange(held_, inPrivateSubdirectories(place_.path()));
            return before == held_;
        }));
        ASSERT_GE(held_.size(), 3u) << "the run holds removals in its private subdirectories";
    }
    // The pictures of the range, by name, with their content.
    std::map<std::string, std::string> pictures_;
    Place place_{GetParam().where};
    std::unique_ptr<StoppedRun> run_;
    std::vector<std::string> held_; // what the stopped run holds in its subdirectories
};

// The run is killed while four programs are opening dummies that it holds in its
// subdirectories (their opens looked the names up there and wait for the run's leases): one
// writes a picture and closes; one writes a part of a picture, holds the file open through the
// next run and writes the rest then; one holds the dummy open for writing through the next run
// and writes its picture only then; one holds the empty dummy open for reading through it. The
// next run's recovery and the run itself, and the start after that once the programs have let
// go: every picture keeps its content under its name, the dummy that was held stays, every
// other dummy goes, and nothing is left in a subdirectory, under a private name or hidden.
TEST_P(RunStoppedInItsSubdirectories, KilledItsPicturesComeBackAndEveryUnusedDummyGoes) {
    ASSERT_GE(held_.size(), 4u);
    const std::string painted = held_.front();
    const std::string written = held_[held_.size() / 3];
    const std::string late = held_[2 * held_.size() / 3];
    const std::string viewed = held_.back();
    int painter = -1, writer = -1, lateWriter = -1, viewer = -1;
    const auto opening = [&](const std::string& path, int flags, int& fd) {
        return std::thread([this, path, flags, &fd] {
            fd = ::open(place_.file(path).c_str(), flags | O_CLOEXEC);
            if (fd < 0)
                ADD_FAILURE() << path << ": " << std::strerror(errno);
        });
    };
    std::thread painting = opening(painted, O_WRONLY, painter);
    std::thread writing = opening(written, O_WRONLY, writer);
    std::thread writingLate = opening(late, O_WRONLY, lateWriter);
    std::thread viewing = opening(viewed, O_RDONLY, viewer);
    const bool waiting = waitUntil([] { return leasesBreaking() >= 4; });
    run_->kill();
    for (std::thread* t : {&painting, &writing, &writingLate, &viewing})
        t->join();
    ASSERT_TRUE(waiting) << "the four opens wait for the run's leases";
    ASSERT_GE(painter, 0);
    ASSERT_GE(writer, 0);
    ASSERT_GE(lateWriter, 0);
    ASSERT_GE(viewer, 0);
    ASSERT_EQ(::write(painter, "PAINTED", 7), 7);
    ASSERT_EQ(::close(painter), 0);
    ASSERT_EQ(::write(writer, "HELD-", 5), 5);

    // The program's next start: a delete run over the range, its recovery first.
    deleteDummyRange(place_.path(), 0, kCount - 1, {}, {}, GetParam().inFlight);
    ASSERT_EQ(::write(writer, "REST", 4), 4);
    ASSERT_EQ(::close(writer), 0);
    ASSERT_EQ(::write(lateWriter, "LATE", 4), 4);
    ASSERT_EQ(::close(lateWriter), 0);
    ASSERT_EQ(::close(viewer), 0);
    // And the start after that, once the file system has let go of its hidden names.
    EXPECT_TRUE(waitUntil([&] { return nothingHidden(place_.path()); }));
    recoverInterruptedDeletions(place_.path());

    const auto nameOf = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    std::map<std::string, std::string> expected = pictures_;
    expected[nameOf(painted)] = "PAINTED";
    expected[nameOf(written)] = "HELD-REST";
    expected[nameOf(late)] = "LATE";
    // The dummy held open through the next run stays, given its name back while it was held.
    // Where that takes a hard link (bindfs, sshfs), it keeps its private name while held, which
    // nobody deletes, and goes as the killed run meant once it is let go: empty and unused.
    if (GetParam().where == Where::tempDir)
        expected[nameOf(viewed)] = "";
    std::vector<std::string> names;
    for (const auto& [name, content] : expected)
        names.push_back(name);
    EXPECT_EQ(namesIn(place_.path()), names);
    // A FUSE file system keeps a name's size for a second: a file written through another
    // name of it shows its new size under this one only then.
    for (const auto& [name, content] : expected)
        EXPECT_TRUE(waitUntil([&] { return readFile(place_.file(name)) == content; }))
            << name << " holds \"" << readFile(place_.file(name)) << "\", not \"" << content
            << "\"";
}

// Recovery beside the stopped run, which is still going, as in another copy of the program
// started meanwhile: it leaves the run's subdirectories with everything in them, and the run
// then deletes every dummy, with no name given back and nothing left behind.
TEST_P(RunStoppedInItsSubdirectories, RunningRecoveryBesideLeavesItAlone) {
    const auto recovered = morlaken::removal::recoverInterruptedRemovals(
        morlaken::platform::DirectoryHandle(place_.path(), false).fd(), morlaken::isDummyFileName);
    EXPECT_EQ(recovered.removed + recovered.restored, 0u);
    EXPECT_EQ(inPrivateSubdirectories(place_.path()), held_);
    EXPECT_EQ(run_->goOn(), 0);
    std::vector<std::string> names;
    for (const auto& [name, content] : pictures_)
        names.push_back(name);
    EXPECT_TRUE(waitUntil([&] { return namesIn(place_.path()) == names; }))
        << ::testing::PrintToString(namesIn(place_.path()));
    const auto said = run_->waitFor("deleted");
    EXPECT_EQ(said, "deleted " + std::to_string(kCount - pictures_.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Places, RunStoppedInItsSubdirectories,
    ::testing::Values(StoppedRunCase{Where::tempDir, 1}, StoppedRunCase{Where::tempDir, kSeveral},
                      StoppedRunCase{Where::bindfs, 1}, StoppedRunCase{Where::bindfs, kSeveral},
                      StoppedRunCase{Where::sshfs, 1}, StoppedRunCase{Where::sshfs, kSeveral}),
    [](const auto& row) {
        return std::string(whereName(row.param.where)) +
               (row.param.inFlight > 1 ? "SeveralInFlight" : "OneInFlight");
    });

} // namespace

namespace {

// Two copies of the program press Löschen on the same range at once, each a process of its own
// with a whole delete run: every dummy goes, and between them they count each once. Neither
// takes the other's removers for a program that holds the dummies open.
class TwoCopiesAtOnce : public ::testing::TestWithParam<Where> {};

TEST_P(TwoCopiesAtOnce, DeleteEveryDummyBetweenThem) {
    constexpr int kCount = 2000;
    const Place place(GetParam());
    if (!place.missing().empty())
        GTEST_SKIP() << place.missing();
    ASSERT_FALSE(morlaken::createDummyRange(place.path(), 0, kCount - 1).error);
    const morlaken::test::TempDir said;
    pid_t copies[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        const int out = ::open(said.file("copy" + std::to_string(i)).c_str(),
                               O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        copies[i] = morlaken::test::spawnCommand(
            {MORLAKEN_STOPPED_RUN, place.path(), std::to_string(kCount), "0", "-1", "run"}, out);
        ::close(out);
        ASSERT_GT(copies[i], 0);
    }
    std::size_t deleted = 0;
    for (int i = 0; i < 2; ++i) {
        int status = 0;
        ASSERT_EQ(::waitpid(copies[i], &status, 0), copies[i]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const std::string line = readFile(said.file("copy" + std::to_string(i)));
        ASSERT_TRUE(line.starts_with("deleted ")) << line;
        deleted += std::stoul(line.substr(8));
    }
    EXPECT_EQ(namesIn(place.path()), std::vector<std::string>{});
    EXPECT_EQ(deleted, static_cast<std::size_t>(kCount));
}

INSTANTIATE_TEST_SUITE_P(Places, TwoCopiesAtOnce,
                         ::testing::Values(Where::tempDir, Where::bindfs, Where::sshfs),
                         [](const auto& row) { return std::string(whereName(row.param)); });

} // namespace
