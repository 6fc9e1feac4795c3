// Creating and deleting dummies, and keeping the settings, on the file systems users bring:
// NTFS, exFAT and FAT drives and three kinds of share (bindfs, sshfs, SMB), each really
// mounted through FUSE.

#include "dummies/dummies.h"
#include "dummies/rangerun.h"
#include "platform/filesystemkind.h"
#include "removal/recovery.h"
#include "removal/remover.h"
#include "settings/inifile.h"
#include "support/leases.h"
#include "support/mounts.h"
#include "support/pictureprogram.h"
#include "support/tempdir.h"
#include "watch/dirpoll.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using morlaken::DummyCreateRun;
using morlaken::DummyDeleteRun;
using morlaken::dummyFileName;
using morlaken::removal::EmptyFileRemover;
using morlaken::test::exists;
using morlaken::test::FsKind;
using morlaken::test::namesIn;
using morlaken::test::readFile;
using morlaken::test::TestMount;

namespace {

// The names in `dir`. A FUSE file system that is told to unlink a file that is still open
// keeps it as ".fuse_hidden..." until the last close has reached it, which may come a moment
// after the close: such names are the file system's, not the program's.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (!name.starts_with(".fuse_hidden"))
            out.push_back(std::move(name));
    }
    std::sort(out.begin(), out.end());
    return out;
}

void writeFile(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::close(fd), 0);
}

// A picture of `size` bytes, in a pattern that shows any byte lost or out of place.
std::string pictureBytes(std::size_t size) {
    std::string out = "\xff\xd8\xff\xe0JFIF";
    for (std::size_t i = out.size(); i < size; ++i)
        out.push_back(static_cast<char>((i * 7 + i / 251) % 256));
    return out;
}

// Waits up to `timeout` for `done`, looking every `every`.
template <typename Done>
bool waitUntil(const Done& done,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(3000),
               std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

// Where a remover puts a dummy while its removal is pending: under a private name beside the
// other files (a remover of its own, a delete run on a local disk), or under the dummy's own
// name in a private subdirectory of the remover (each thread of a delete run on a share).
enum class Aside { privateName, subdirectory };

std::string asideName(Aside aside) {
    return aside == Aside::subdirectory ? "Subdirectory" : "PrivateName";
}

// A remover as a case takes it: one of its own, or one of a delete run's threads on a share,
// which knows its private names free where the run's recovery found none of this process id.
class CaseRemover {
public:
    CaseRemover(int dirFd, Aside aside) : remover_(dirFd, 32, knowledge(dirFd, aside)) {}
    EmptyFileRemover* operator->() { return &remover_; }

private:
    EmptyFileRemover::RunKnowledge* knowledge(int dirFd, Aside aside) {
        if (aside == Aside::privateName)
            return nullptr;
        const auto recovered =
            morlaken::removal::recoverInterruptedRemovals(dirFd, morlaken::isDummyFileName);
        run_.ownNamesFree = recovered.listed && recovered.leftOfThisProcessId == 0;
        run_.ownDirectories = true;
        return &run_;
    }
    EmptyFileRemover::RunKnowledge run_;
    EmptyFileRemover remover_;
};

// The entry of the base directory that a pending path (EmptyFileRemover::pendingPathFor())
// lies in: the private name itself, or the private subdirectory.
std::string entryOf(const std::string& pendingPath) {
    return pendingPath.substr(0, pendingPath.find('/'));
}

// Removes every entry of `dir`, subdirectories with all in them.
void clearDirectory(const std::string& dir) {
    for (const auto& name : entries(dir)) {
        std::error_code ec;
        std::filesystem::remove_all(dir + "/" + name, ec);
    }
}

// The give-back probe's command line for a case (see support/givebackprobe.cpp).
std::vector<std::string> probe(const std::string& dir, const std::string& mode, Aside aside) {
    std::vector<std::string> out{MORLAKEN_GIVEBACK_PROBE, dir, mode};
    if (aside == Aside::subdirectory)
        out.emplace_back("subdirectory");
    return out;
}

// The same under a tracer with the given options.
std::vector<std::string> traced(const std::string& strace, std::vector<std::string> options,
                                const std::vector<std::string>& command) {
    options.insert(options.begin(), strace);
    options.insert(options.end(), command.begin(), command.end());
    return options;
}

// Why another SMB client cannot be had here, or nothing.
std::string smbClientMissing() {
    const std::string python = morlaken::test::commandPath("python3");
    if (python.empty())
        return "python3 (not installed)";
    if (morlaken::test::runCommand({python, "-c", "import smbc"}) != 0)
        return "python3-smbc (not installed)";
    return {};
}

// Another SMB client (support/smbholder.py), on the server directly, not through the mount:
// it opens `name` of the share for writing and holds it open until tell("write"); then it
// writes the picture from the local file `picture` into it and closes it.
class OtherSmbClient {
public:
    OtherSmbClient(const TestMount& share, const std::string& name, const std::string& picture) {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        if (::pipe2(in, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        const auto& smb = share.smb();
        pid_ = morlaken::test::spawnCommand(
            {"env", "HOME=" + smb.home, morlaken::test::commandPath("python3"), MORLAKEN_SMB_HOLDER,
             smb.url(name), smb.user, smb.password, picture},
            out[1], in[0]);
        ::close(out[1]);
        ::close(in[0]);
        said_ = out[0];
        tell_ = in[1];
    }
    ~OtherSmbClient() {
        if (tell_ >= 0)
            ::close(tell_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (said_ >= 0)
            ::close(said_);
    }
    OtherSmbClient(const OtherSmbClient&) = delete;
    OtherSmbClient& operator=(const OtherSmbClient&) = delete;

    // Waits up to 10 s for the line `word`.
    bool waitFor(const std::string& word) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            for (std::size_t end; (end = text_.find('\n', seen_)) != std::string::npos;) {
                const bool match = text_.compare(seen_, end - seen_, word) == 0;
                seen_ = end + 1;
                if (match)
                    return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{said_, POLLIN, 0};
            if (said_ < 0 || left.count() <= 0 ||
                ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buf[512];
            const ssize_t n = ::read(said_, buf, sizeof buf);
            if (n <= 0)
                return false;
            text_.append(buf, static_cast<std::size_t>(n));
        }
    }
    void tell(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(tell_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Its exit status once it has ended.
    int finish() {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // What it printed so far.
    const std::string& said() const { return text_; }

private:
    pid_t pid_ = -1;
    int said_ = -1;
    int tell_ = -1;
    std::string text_;
    std::size_t seen_ = 0;
};

class OnFileSystem : public ::testing::TestWithParam<FsKind> {
protected:
    void SetUp() override {
        mount_ = std::make_unique<TestMount>(GetParam());
        if (!mount_->mounted())
            GTEST_SKIP() << "cannot mount " << morlaken::test::fsName(GetParam()) << ": missing "
                         << mount_->missing();
    }
    std::string dummy(int n) const { return mount_->file(dummyFileName(n)); }
    std::unique_ptr<TestMount> mount_;
};

// A delete run of several threads on a share makes one private directory in the base
// directory, whatever the number of its threads, and the subdirectories of its threads in it:
// each mkdir and rmdir in the base directory holds the directory's lock for its round trips.
// Where a move into another directory loses what a program writes into the file meanwhile
// (fusefat), it makes none, and the run's dummies wait in the base directory; there, where
// concurrent renames lose files, the run goes one file after the other. As the window starts
// it: with the calls in flight that the file system is given, whether the base directory is
// named by the mount or through a symbolic link on a local disk.
TEST_P(OnFileSystem, DeleteRunMakesOnePrivateDirectoryInTheBaseDirectory) {
    morlaken::test::TempDir local;
    ASSERT_EQ(::symlink(mount_->path().c_str(), local.file("laufwerk").c_str()), 0);
    for (const std::string& base : {mount_->path(), local.file("laufwerk")}) {
        SCOPED_TRACE(base);
        ASSERT_FALSE(morlaken::createDummyRange(base, 0, 119).error);
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, mount_->path().c_str(), IN_CREATE), 0);
        const morlaken::DeleteOutcome outcome = morlaken::deleteDummyRange(base, 0, 119);
        std::vector<std::string> directories;
        alignas(inotify_event) char buf[65536];
        for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
            for (char* at = buf; at < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(at);
                if ((e->mask & IN_ISDIR) != 0)
                    directories.emplace_back(e->name);
                at += sizeof(inotify_event) + e->len;
            }
        ::close(watch);
        EXPECT_EQ(outcome.deleted, 120u);
        EXPECT_EQ(entries(mount_->path()), std::vector<std::string>{});
        // An SMB share refuses to move a file that the run holds open: the run opens none there
        // and moves its dummies to private names beside the others.
        const bool none = GetParam() == FsKind::fat || GetParam() == FsKind::smb;
        EXPECT_EQ(directories.size(), none ? 0u : 1u) << ::testing::PrintToString(directories);
    }
}

// Exactly the pictures and the dummy that another program holds open stay; nothing is left
// under a private name.
TEST_P(OnFileSystem, DeleteRunRemovesExactlyTheUnusedEmptyDummies) {
    // One call after the other, and as the window runs it on a share: several in flight.
    for (const int inFlight : {1, morlaken::platform::kCallsInFlightOnShares}) {
        SCOPED_TRACE("calls in flight: " + std::to_string(inFlight));
        for (const auto& name : entries(mount_->path()))
            ::unlink(mount_->file(name).c_str());
        ASSERT_FALSE(morlaken::createDummyRange(mount_->path(), 0, 9, {}, {}, inFlight).error);
        writeFile(dummy(2), "JFIF2");
        writeFile(dummy(5), "JFIF5");
        const int held = ::open(dummy(7).c_str(), O_WRONLY);
        ASSERT_GE(held, 0);
        const morlaken::DeleteOutcome outcome =
            morlaken::deleteDummyRange(mount_->path(), 0, 9, {}, {}, inFlight);
        ASSERT_EQ(::write(held, "JPEG", 4), 4);
        ::close(held);
        EXPECT_EQ(outcome.deleted, 7u);
        EXPECT_EQ(outcome.done, 10);
        EXPECT_EQ(entries(mount_->path()),
                  (std::vector<std::string>{"Image0002.jpg", "Image0005.jpg", "Image0007.jpg"}));
        EXPECT_EQ(readFile(dummy(2)), "JFIF2");
        EXPECT_EQ(readFile(dummy(5)), "JFIF5");
        EXPECT_EQ(readFile(dummy(7)), "JPEG");
    }
}

// A killed process that had this one's id can have left files under the very private names
// that this process's removers take next. Recovery leaves them while they are held (here by a
// lock, as a running remover holds its own), and a run, which no longer looks its own private
// names up where it knows them free, must still never move a dummy over one.
TEST_P(OnFileSystem, DeleteRunNeverReplacesWhatAnEarlierProcessOfTheSameIdLeft) {
    const std::string next = [&] {
        const morlaken::platform::DirectoryHandle dir(mount_->path(), false);
        return morlaken::removal::EmptyFileRemover(dir.fd()).privateNameFor(dummyFileName(3));
    }();
    // ".Image0003.jpg.<pid>_<k>.deleting": the next removers of this process take k+1 on.
    const unsigned long k = std::stoul(next.substr(next.rfind('_') + 1));
    struct Leftover {
        std::string path;
        std::string content;
        int fd;
    };
    std::vector<Leftover> leftovers;
    for (unsigned long n = k + 1; n <= k + 80; ++n) {
        const std::string owner = std::to_string(::getpid()) + "_" + std::to_string(n);
        const std::string aside =
            mount_->file(morlaken::removal::EmptyFileRemover::privateName(dummyFileName(3), owner));
        writeFile(aside, "OLD" + owner);
        const int fd = ::open(aside.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_SH), 0);
        leftovers.push_back({aside, "OLD" + owner, fd});
    }
    for (const int inFlight : {1, morlaken::platform::kCallsInFlightOnShares}) {
        SCOPED_TRACE("calls in flight: " + std::to_string(inFlight));
        ASSERT_FALSE(morlaken::createDummyRange(mount_->path(), 0, 9, {}, {}, inFlight).error);
        morlaken::deleteDummyRange(mount_->path(), 0, 9, {}, {}, inFlight);
        for (const Leftover& l : leftovers)
            EXPECT_EQ(readFile(l.path), l.content);
    }
    for (const Leftover& l : leftovers) {
        ::close(l.fd);
        ::unlink(l.path.c_str());
    }
}

// A removal pending and given back, on each file system, with the dummy aside under a private
// name and in the remover's private subdirectory.
class GiveBackOnFileSystem : public ::testing::TestWithParam<std::tuple<FsKind, Aside>> {
protected:
    void SetUp() override {
        mount_ = std::make_unique<TestMount>(fs());
        if (!mount_->mounted())
            GTEST_SKIP() << "cannot mount " << morlaken::test::fsName(fs()) << ": missing "
                         << mount_->missing();
        if (aside() == Aside::subdirectory &&
            !morlaken::platform::fileSystemOf(mount_->path()).keepsWritesAcrossDirectories)
            GTEST_SKIP()
                << "a delete run makes no private subdirectory here: a file moved to another directory "
                   "loses what is written into it";
    }
    FsKind fs() const { return std::get<0>(GetParam()); }
    Aside aside() const { return std::get<1>(GetParam()); }
    std::string dummy(int n) const { return mount_->file(dummyFileName(n)); }
    std::unique_ptr<TestMount> mount_;
};

// A dummy stands aside while its removal is pending, and somebody opens it: it goes back to
// its name, unless a picture has taken the name meanwhile, which is never replaced; the dummy,
// let go again and still empty, is then removed as meant.
TEST_P(GiveBackOnFileSystem, GivingANameBackNeverReplacesAPicture) {
    if (fs() == FsKind::smb)
        GTEST_SKIP()
            << "an SMB share refuses to move an open file, the remover's own descriptor included, so the "
               "dummy stands aside without a lease: an open that came and went is not seen (one that lasts "
               "keeps the file, see OnSmbShareAside.DummyOpenUnderItsPrivateNameComesBack)";
    for (const bool pictureArrives : {false, true}) {
        SCOPED_TRACE(pictureArrives ? "a picture took the name" : "the name is free");
        writeFile(dummy(1), "");
        const morlaken::platform::DirectoryHandle dir(mount_->path(), false);
        CaseRemover remover(dir.fd(), aside());
        ASSERT_TRUE(remover->remove(dummyFileName(1)));
        const std::string aside = remover->pendingPathFor(dummyFileName(1));
        ASSERT_EQ(entries(mount_->path()), std::vector<std::string>{entryOf(aside)})
            << "the dummy stands aside";
        ASSERT_TRUE(exists(mount_->file(aside))) << aside;
        // An open of the dummy where it stands aside breaks the remover's lease at once.
        const int viewer = ::open(mount_->file(aside).c_str(), O_RDONLY | O_NONBLOCK);
        if (viewer >= 0)
            ::close(viewer);
        if (pictureArrives)
            writeFile(dummy(1), "JFIF");
        EXPECT_EQ(remover->finish(), pictureArrives ? 1u : 0u);
        if (pictureArrives) {
            EXPECT_EQ(readFile(dummy(1)), "JFIF");
            EXPECT_EQ(entries(mount_->path()), std::vector<std::string>{dummyFileName(1)})
                << "nothing stays under a private name";
            std::filesystem::remove_all(mount_->file(entryOf(aside)));
        } else {
            EXPECT_EQ(entries(mount_->path()), std::vector<std::string>{dummyFileName(1)});
            EXPECT_EQ(readFile(dummy(1)), "");
        }
        ::unlink(dummy(1).c_str());
    }
}

// The leak checker of a sanitizer build cannot work in a traced process.
constexpr const char* kNoLeakCheckUnderTracer = "-EASAN_OPTIONS=detect_leaks=0";

// Without hard links or a no-replace rename (exFAT, FAT, SMB through smbnetfs) a name is given
// back by a rename. A tracer holds every rename back by 300 ms, which widens the moment between
// the check that the name may be given back and the rename: a new picture created under the
// name in that moment is never replaced, and the picture written into the dummy survives too.
TEST_P(GiveBackOnFileSystem, GiveBackMeetingANewPictureLosesNeither) {
    if (fs() != FsKind::exfat && fs() != FsKind::fat && fs() != FsKind::smb)
        GTEST_SKIP() << "gives names back by a hard link or a no-replace rename";
    const std::string strace = morlaken::test::commandPath("strace");
    if (strace.empty())
        GTEST_SKIP() << "strace (not installed)";
    // fusefat keeps up better in a folder than in the root directory.
    const std::string dir = mount_->file("bilder");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string out;
        const int rc = morlaken::test::runCommand(
            traced(strace,
                   {"-f", "-qq", "-o", "/dev/null", kNoLeakCheckUnderTracer, "-e", "trace=renameat",
                    "-e", "inject=renameat:delay_enter=300000"},
                   probe(dir, "race", aside())),
            &out);
        EXPECT_EQ(rc, 0) << out;
        clearDirectory(dir);
    }
}

// A give-back by hard link whose removal of the private name fails (the share fails a call):
// once more the name is asked to go, and should it stay, recovery finds both names of the one
// file, even where the two show different inode numbers (sshfs), and leaves the picture under
// its own name alone.
TEST_P(GiveBackOnFileSystem, GiveBackCutOffAfterItsLinkLeavesNoSecondName) {
    if (fs() == FsKind::exfat || fs() == FsKind::fat || fs() == FsKind::smb)
        GTEST_SKIP() << "no hard links";
    const std::string strace = morlaken::test::commandPath("strace");
    if (strace.empty())
        GTEST_SKIP() << "strace (not installed)";
    for (const char* failing : {"1", "1..3"}) {
        SCOPED_TRACE(std::string("unlinks failing: ") + failing);
        std::string out;
        const int cut = morlaken::test::runCommand(
            traced(strace,
                   {"-f", "-qq", "-o", "/dev/null", kNoLeakCheckUnderTracer, "-e", "trace=unlinkat",
                    "-e", std::string("inject=unlinkat:error=EIO:when=") + failing},
                   probe(mount_->path(), "cut", aside())),
            &out);
        ASSERT_EQ(cut, 0) << out;
        // The program's next start, once the file system's caches have let go of the names.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        const int recovered =
            morlaken::test::runCommand({MORLAKEN_GIVEBACK_PROBE, mount_->path(), "recover"}, &out);
        EXPECT_EQ(recovered, 0) << out;
        clearDirectory(mount_->path());
    }
}

// Another program's open of a dummy waits for the remover's lease and comes through only after
// the name has been given back, as on a busy machine: on a file system that opens by path
// (ntfs-3g, bindfs) it still finds the file, and its picture arrives under the name. (The
// moment is not forced: a try meets it now and then, so several are made.)
TEST_P(GiveBackOnFileSystem, OpenThatWaitedForTheRemoverFindsTheFile) {
    if (fs() == FsKind::exfat || fs() == FsKind::fat)
        GTEST_SKIP() << "names are given back by a rename there";
    if (fs() == FsKind::smb)
        GTEST_SKIP()
            << "no lease is held across the move on an SMB share, so no open waits for the remover; an open "
               "of the dummy aside keeps it (OnSmbShareAside.DummyOpenUnderItsPrivateNameComesBack)";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string out;
        const int rc = morlaken::test::runCommand(probe(mount_->path(), "late", aside()), &out);
        EXPECT_EQ(rc, 0) << out;
        clearDirectory(mount_->path());
    }
}

// A program that watches the directory opens the private name the moment the dummy appears
// under it and writes a picture into it. A tracer holds every fcntl back, so that the open comes
// after the remover has read its lease and before the unlink: the picture still ends up under
// the dummy's name.
void watcherKeepsItsPicture(const std::string& dir, Aside aside) {
    const std::string strace = morlaken::test::commandPath("strace");
    if (strace.empty())
        GTEST_SKIP() << "strace (not installed)";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string out;
        const int rc = morlaken::test::runCommand(
            traced(strace,
                   {"-f", "-qq", "-o", "/dev/null", kNoLeakCheckUnderTracer, "-e", "trace=fcntl",
                    "-e", "inject=fcntl:delay_exit=300000"},
                   probe(dir, "watcher", aside)),
            &out);
        EXPECT_EQ(rc, 0) << out;
        clearDirectory(dir);
    }
}

TEST_P(GiveBackOnFileSystem, WatcherWritingIntoThePrivateNameKeepsItsPicture) {
    if (fs() == FsKind::smb)
        GTEST_SKIP()
            << "the dummy stands aside without a lease there; the share refuses to remove a file that is open";
    if (fs() == FsKind::fat)
        GTEST_SKIP()
            << "fusefat frees the content of a file unlinked while open: what is written after the unlink is "
               "gone there, and no copy can be made of it";
    watcherKeepsItsPicture(mount_->path(), aside());
}

class OnLocalDisk : public ::testing::TestWithParam<Aside> {};

TEST_P(OnLocalDisk, WatcherWritingIntoThePrivateNameKeepsItsPicture) {
    const morlaken::test::TempDir dir;
    watcherKeepsItsPicture(dir.path(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Asides, OnLocalDisk,
                         ::testing::Values(Aside::privateName, Aside::subdirectory),
                         [](const auto& row) { return asideName(row.param); });

// A program holds a dummy that got its name back by a hard link, through the private name, and
// saves a new picture over the name (a new file and a rename) before it closes. The private
// name is an older copy: once the program has closed, neither it nor a hidden name of the file
// system is left, and recovery at the next run does not bring it back.
TEST_P(GiveBackOnFileSystem, OlderCopyUnderThePrivateNameIsNotKept) {
    if (fs() == FsKind::exfat || fs() == FsKind::fat || fs() == FsKind::smb)
        GTEST_SKIP() << "no hard links";
    writeFile(dummy(1), "");
    {
        const morlaken::platform::DirectoryHandle dir(mount_->path(), false);
        CaseRemover remover(dir.fd(), aside());
        ASSERT_TRUE(remover->remove(dummyFileName(1)));
        const std::string aside = mount_->file(remover->pendingPathFor(dummyFileName(1)));
        ASSERT_TRUE(exists(aside)) << aside;
        int viewer = -1;
        std::thread viewing([&] { viewer = ::open(aside.c_str(), O_WRONLY); });
        ASSERT_TRUE(waitUntil([&] { return morlaken::test::leaseBreakingOn(aside); }))
            << "the viewer's open breaks the remover's lease";
        remover->finish();
        viewing.join();
        ASSERT_GE(viewer, 0);
        ASSERT_EQ(::write(viewer, "A-PIC", 5), 5);
        writeFile(mount_->file("neu.tmp"), "B-PIC");
        ASSERT_EQ(::rename(mount_->file("neu.tmp").c_str(), dummy(1).c_str()), 0);
        ::close(viewer);
    }
    morlaken::deleteDummyRange(mount_->path(), 0, 9);
    EXPECT_TRUE(waitUntil([&] {
        return namesIn(mount_->path()) == std::vector<std::string>{dummyFileName(1)};
    })) << ::testing::PrintToString(namesIn(mount_->path()));
    EXPECT_EQ(readFile(dummy(1)), "B-PIC");
    ::unlink(dummy(1).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Mounted, GiveBackOnFileSystem,
    ::testing::Combine(::testing::Values(FsKind::ntfs, FsKind::exfat, FsKind::fat, FsKind::bindfs,
                                         FsKind::sshfs, FsKind::smb),
                       ::testing::Values(Aside::privateName, Aside::subdirectory)),
    [](const auto& row) {
        return std::string(morlaken::test::fsName(std::get<0>(row.param))) + "_" +
               asideName(std::get<1>(row.param));
    });

// A copy of the program kept on the drive: closing writes its settings there, and every other
// line of the file stays as it was.
TEST_P(OnFileSystem, SettingsAreWrittenAndOtherSectionsKept) {
    const std::string path = mount_->file("Morlaken.prp");
    const std::string before =
        "[Andere]\r\nName=Wert ; kept\r\n[Settings]\r\nBaseDir=/alt/\r\n[Rest]\r\nx=1\r\n";
    writeFile(path, before);
    morlaken::IniFile ini(path);
    ini.writeString("Settings", "BaseDir", "/media/stick/Bilder/");
    EXPECT_EQ(
        readFile(path),
        "[Andere]\r\nName=Wert ; kept\r\n[Settings]\r\nBaseDir=/media/stick/Bilder/\r\n[Rest]\r\nx=1\r\n");
    EXPECT_EQ(ini.readString("Settings", "BaseDir", "?"), "/media/stick/Bilder/");
    EXPECT_EQ(entries(mount_->path()), std::vector<std::string>{"Morlaken.prp"})
        << "no temporary file left";

    ::unlink(path.c_str());
    ini.writeString("Settings", "BaseDir", "/neu/");
    EXPECT_EQ(readFile(path), "[Settings]\nBaseDir=/neu/\n");
}

// Another program writes into dummies through the mount while a large delete run is under
// way: every file it managed to write to is still there, with what it wrote.
TEST_P(OnFileSystem, PicturesWrittenDuringALargeDeleteRunSurvive) {
    // fusefat keeps up with a hundred files; with a thousand, in its root directory (512
    // entries, two to four a name) or in a folder, it fails or stops answering. smbnetfs
    // serves one call after the other: a thousand take ten seconds there, three hundred three.
    const bool smb = GetParam() == FsKind::smb;
    const int kCount = GetParam() == FsKind::fat ? 100 : smb ? 300 : 1000;
    const std::string base = mount_->path();
    {
        DummyCreateRun create(base);
        for (int n = 0; n < kCount; ++n)
            create.createDummyFile(n);
    }
    // smbnetfs fails an open with O_APPEND (EIO), and then everything for three seconds: there
    // the pictures are written from the start.
    morlaken::test::PictureProgram painter(
        kCount, 3, [&base](int n) { return base + "/" + dummyFileName(n); },
        smb ? O_WRONLY : O_WRONLY | O_APPEND);
    // As the window runs it there: several calls in flight.
    morlaken::deleteDummyRange(base, 0, kCount - 1);
    const std::vector<bool> written = painter.written();
    for (int i = 0; i < kCount; ++i) {
        if (written[static_cast<std::size_t>(i)]) {
            ASSERT_TRUE(exists(dummy(i))) << dummyFileName(i) << " was written and then lost";
            EXPECT_FALSE(readFile(dummy(i)).empty()) << dummyFileName(i);
        }
    }
    for (const auto& name : entries(base))
        EXPECT_NE(name.front(), '.') << name << " left under a private name";
}

INSTANTIATE_TEST_SUITE_P(Mounted, OnFileSystem,
                         ::testing::Values(FsKind::ntfs, FsKind::exfat, FsKind::fat, FsKind::bindfs,
                                           FsKind::sshfs, FsKind::smb),
                         [](const auto& row) {
                             return std::string(morlaken::test::fsName(row.param));
                         });

// sshfs without its caches: a FUSE file system hides a file that is unlinked while open until
// its last close. After a delete run with a program writing into dummies beside it, once that
// program has closed, neither a hidden file nor a private name is left, one call after the other
// and with several in flight.
TEST(OnSshfsWithoutCache, DeleteRunWithWritersLeavesNoHiddenOrPrivateName) {
    const TestMount mount(FsKind::sshfs,
                          morlaken::test::ShareLink{0, {"dir_cache=no", "cache=no"}, {}});
    if (!mount.mounted())
        GTEST_SKIP() << "cannot mount sshfs: missing " << mount.missing();
    constexpr int kCount = 300;
    const std::string base = mount.path();
    for (const int inFlight : {1, morlaken::platform::kCallsInFlightOnShares}) {
        SCOPED_TRACE("calls in flight: " + std::to_string(inFlight));
        ASSERT_FALSE(morlaken::createDummyRange(base, 0, kCount - 1, {}, {}, inFlight).error);
        std::vector<bool> written;
        {
            morlaken::test::PictureProgram painter(
                kCount, 3, [&base](int n) { return base + "/" + dummyFileName(n); });
            morlaken::deleteDummyRange(base, 0, kCount - 1, {}, {}, inFlight);
            written = painter.written();
        }
        const auto leftOver = [&] {
            std::vector<std::string> out;
            for (const auto& name : namesIn(base))
                if (name.front() == '.')
                    out.push_back(name);
            return out;
        };
        EXPECT_TRUE(waitUntil([&] { return leftOver().empty(); }))
            << ::testing::PrintToString(leftOver());
        for (int i = 0; i < kCount; ++i) {
            if (written[static_cast<std::size_t>(i)]) {
                EXPECT_TRUE(exists(mount.file(dummyFileName(i))))
                    << dummyFileName(i) << " was written and then lost";
            }
        }
        for (const auto& name : namesIn(base))
            ::unlink(mount.file(name).c_str());
    }
}

// An SMB share of a Samba of the test's own, mounted through smbnetfs, with other clients of
// that server beside the mount.
class OnSmbShare : public ::testing::Test {
protected:
    void SetUp() override {
        mount_ = std::make_unique<TestMount>(FsKind::smb);
        if (!mount_->mounted())
            GTEST_SKIP() << "cannot mount SMB: missing " << mount_->missing();
    }
    std::string dummy(int n) const { return mount_->file(dummyFileName(n)); }
    std::unique_ptr<TestMount> mount_;
};

// Another SMB client holds a dummy open for writing, through the server: the share's modes
// refuse to move it aside while that open lasts, so it stays through a delete run, and the
// picture that client then writes into it arrives whole.
TEST_F(OnSmbShare, DummyThatAnotherClientHoldsOpenStays) {
    if (const std::string missing = smbClientMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    const std::string picture = pictureBytes(300 * 1024);
    morlaken::test::TempDir local;
    local.write("bild.jpg", picture);
    for (const int inFlight : {1, morlaken::platform::kCallsInFlightOnShares}) {
        SCOPED_TRACE("calls in flight: " + std::to_string(inFlight));
        ::unlink(dummy(5).c_str());
        ASSERT_FALSE(morlaken::createDummyRange(mount_->path(), 0, 9, {}, {}, inFlight).error);
        OtherSmbClient client(*mount_, dummyFileName(5), local.file("bild.jpg"));
        ASSERT_TRUE(client.waitFor("open")) << client.said();
        const morlaken::DeleteOutcome outcome =
            morlaken::deleteDummyRange(mount_->path(), 0, 9, {}, {}, inFlight);
        EXPECT_EQ(outcome.deleted, 9u);
        EXPECT_EQ(entries(mount_->path()), std::vector<std::string>{dummyFileName(5)});
        client.tell("write");
        ASSERT_TRUE(client.waitFor("written")) << client.said();
        EXPECT_EQ(client.finish(), 0) << client.said();
        EXPECT_TRUE(readFile(mount_->backing() + "/" + dummyFileName(5)) == picture)
            << "on the server";
        // The mount shows a file's size a second old.
        EXPECT_TRUE(waitUntil([&] { return readFile(dummy(5)) == picture; }))
            << "through the mount";
    }
}

// Another SMB client has just written a picture into a dummy, and the mount still shows the
// size it had a moment ago: the remover takes the dummy for empty and moves it aside, finds
// the picture there and gives it its name back. It is never hidden under the private name.
TEST_F(OnSmbShare, PictureAnotherClientJustWroteKeepsItsName) {
    if (const std::string missing = smbClientMissing(); !missing.empty())
        GTEST_SKIP() << missing;
    const std::string picture = pictureBytes(64 * 1024);
    morlaken::test::TempDir local;
    local.write("bild.jpg", picture);
    ASSERT_FALSE(morlaken::createDummyRange(mount_->path(), 0, 9).error);
    OtherSmbClient client(*mount_, dummyFileName(5), local.file("bild.jpg"));
    ASSERT_TRUE(client.waitFor("open")) << client.said();
    struct stat seen {};
    ASSERT_EQ(::stat(dummy(5).c_str(), &seen), 0); // the mount keeps this size a moment
    ASSERT_EQ(seen.st_size, 0);
    client.tell("write");
    ASSERT_TRUE(client.waitFor("written")) << client.said();
    ASSERT_EQ(client.finish(), 0) << client.said();
    const morlaken::DeleteOutcome outcome = morlaken::deleteDummyRange(mount_->path(), 0, 9);
    EXPECT_EQ(outcome.deleted, 9u);
    EXPECT_EQ(entries(mount_->path()), std::vector<std::string>{dummyFileName(5)});
    EXPECT_TRUE(readFile(mount_->backing() + "/" + dummyFileName(5)) == picture);
}

// The SMB share's rows with the dummy aside under a private name and in the remover's private
// subdirectory.
class OnSmbShareAside : public OnSmbShare, public ::testing::WithParamInterface<Aside> {
protected:
    // The dummy Image0001.jpg, moved aside by `remover` and then opened for writing under its
    // private name by a program on this machine; the program's descriptor, and where it stands.
    std::pair<int, std::string> openedAside(CaseRemover& remover) {
        writeFile(dummy(1), "");
        EXPECT_TRUE(remover->remove(dummyFileName(1)));
        std::string aside = remover->pendingPathFor(dummyFileName(1));
        EXPECT_EQ(entries(mount_->path()), std::vector<std::string>{entryOf(aside)});
        const int viewer = ::open(mount_->file(aside).c_str(), O_WRONLY);
        EXPECT_GE(viewer, 0) << aside;
        return {viewer, std::move(aside)};
    }
};

// A program on this machine opens the dummy that stands aside under its private name (an
// open that looked the name up before the move and reached smbnetfs after it, which opens by
// path) and writes a picture into it. While it holds the file, the share refuses both the
// unlink and the give-back, so the file waits under its private name; the name stays free,
// the placeholder of the give-back goes again. The next delete run's recovery gives the
// picture its name back, and removes the empty private file that a killed run left.
TEST_P(OnSmbShareAside, DummyOpenUnderItsPrivateNameComesBack) {
    const std::string picture = pictureBytes(20 * 1024);
    {
        const morlaken::platform::DirectoryHandle dir(mount_->path(), false);
        CaseRemover remover(dir.fd(), GetParam());
        const auto [viewer, aside] = openedAside(remover);
        ASSERT_GE(viewer, 0);
        EXPECT_EQ(remover->finish(), 0u);
        EXPECT_EQ(entries(mount_->path()), std::vector<std::string>{entryOf(aside)})
            << "the name is free, the dummy waits under its private name";
        EXPECT_TRUE(exists(mount_->file(aside))) << aside;
        ASSERT_EQ(::write(viewer, picture.data(), picture.size()),
                  static_cast<ssize_t>(picture.size()));
        ASSERT_EQ(::close(viewer), 0);
    }
    const std::string killed =
        morlaken::removal::EmptyFileRemover::privateName(dummyFileName(3), "1");
    writeFile(mount_->file(killed), "");
    morlaken::deleteDummyRange(mount_->path(), 0, 9);
    EXPECT_EQ(entries(mount_->path()), std::vector<std::string>{dummyFileName(1)});
    EXPECT_TRUE(readFile(mount_->backing() + "/" + dummyFileName(1)) == picture);
}

// A program on this machine holds the dummy that stands aside under its private name, and
// writes a picture into it; it lets go only after the run's last removal was refused. The
// picture gets its name back within the same run, not only at the next one. In the second row
// the program, while it still holds the file, opens the dummy's name again, over and over, to
// save into it once more. The share has no hard links, so a give-back puts an empty placeholder
// under the name first: tried while the program holds the file, it would be refused, and the
// placeholder would be there for the program's next open; the program's second save would take
// the name, and its first picture would stay under the private name for good. No give-back is
// tried while the file is held, so the name stays free until the program lets go.
TEST_P(OnSmbShareAside, DummyHeldUnderItsPrivateNameGetsItsNameBackOnceLetGo) {
    const std::string picture = pictureBytes(20 * 1024);
    for (const bool opensTheNameAgain : {false, true}) {
        SCOPED_TRACE(opensTheNameAgain ? "the program opens the name again"
                                       : "the program holds the file");
        ::unlink(dummy(1).c_str());
        const morlaken::platform::DirectoryHandle dir(mount_->path(), false);
        CaseRemover remover(dir.fd(), GetParam());
        const int viewer = openedAside(remover).first;
        ASSERT_GE(viewer, 0);
        ASSERT_EQ(::write(viewer, picture.data(), picture.size()),
                  static_cast<ssize_t>(picture.size()));
        // The remover looks at the dummy at once in finish(), finds it held, and tries again
        // for a few seconds.
        std::atomic<int> openedAgain{0};
        std::thread program([&, viewer] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
            while (std::chrono::steady_clock::now() < until) {
                const int again = opensTheNameAgain ? ::open(dummy(1).c_str(), O_WRONLY) : -1;
                if (again >= 0) {
                    ++openedAgain;
                    (void)!::write(again, "SECOND", 6);
                    ::close(again);
                    break;
                }
                if (!opensTheNameAgain)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::close(viewer);
        });
        remover->finish();
        program.join();
        EXPECT_EQ(openedAgain.load(), 0)
            << "the name held something while the program held the file";
        EXPECT_EQ(entries(mount_->path()), std::vector<std::string>{dummyFileName(1)});
        EXPECT_TRUE(readFile(mount_->backing() + "/" + dummyFileName(1)) == picture);
    }
}

INSTANTIATE_TEST_SUITE_P(Asides, OnSmbShareAside,
                         ::testing::Values(Aside::privateName, Aside::subdirectory),
                         [](const auto& row) { return asideName(row.param); });

// A file that another SMB client puts on the share, or takes away, reaches the poll within
// 3 s, even where the poll trusts an unchanged stat at once: smbnetfs shows the share's own
// directory without any time stamp, and its stat stays the same whatever changes in it.
TEST_F(OnSmbShare, AnotherClientsChangeReachesThePoll) {
    const std::string smbclient = morlaken::test::commandPath("smbclient");
    if (smbclient.empty())
        GTEST_SKIP() << "smbclient (not installed)";
    const auto& smb = mount_->smb();
    const auto otherClient = [&](const std::string& command) {
        std::string out;
        const int rc = morlaken::test::runCommand({smbclient, "-s", smb.clientConf, smb.service(),
                                                   "-p", std::to_string(smb.port), "-U",
                                                   smb.credentials(), "-c", command},
                                                  &out);
        EXPECT_EQ(rc, 0) << command << ": " << out;
    };
    morlaken::test::TempDir local;
    local.write("bild.jpg", "JFIF");
    morlaken::watch::DirectoryPoll poll(std::chrono::milliseconds(0));
    poll.watch(mount_->path());
    EXPECT_FALSE(poll.poll());
    const auto reported = [&poll] {
        return waitUntil([&poll] { return poll.poll(); }, std::chrono::milliseconds(3000),
                         std::chrono::milliseconds(200));
    };
    otherClient("put " + local.file("bild.jpg") + " neu.jpg");
    EXPECT_TRUE(reported()) << "put";
    otherClient("rm neu.jpg");
    EXPECT_TRUE(reported()) << "removed";
    EXPECT_FALSE(poll.poll());
}

} // namespace
