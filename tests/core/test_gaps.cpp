// The gaps of the delete protection, each between a check and the step that it guards: another
// program's step is put into the gap through the remover's gap hook, on every kind of file
// system, so that no row rests on luck. Afterwards the other program's picture is under its
// name with its bytes, and nothing stands under a private name.

#include "removal/checks.h"
#include "removal/giveback.h"
#include "removal/remover.h"
#include "support/leases.h"
#include "support/mounts.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using morlaken::removal::EmptyFileRemover;
using morlaken::removal::Gap;
using morlaken::test::FsKind;
using morlaken::test::TempDir;
using morlaken::test::TestMount;

const std::string kPicture =
    std::string("\xFF\xD8\xFF\xE0 a picture saved in the gap ", 32) + std::string(5000, 'p');
const std::string kName = "Image0007.jpg";

// What the other program does in the gap.
enum class Step {
    renameOver,   // writes a new file and renames it over the name (gio save, rsync)
    createName,   // creates the name anew, exclusively, and writes into it
    writeInPlace, // opens the name with O_TRUNC, as cp does, writes and closes
    writePrivate, // opens the private name, writes into it and closes
};

struct Row {
    const char* name;
    FsKind fs;
    bool local; // the test's own directory on the local disk instead of a mount
    Gap gap;
    Step step;
    bool breakLease; // the dummy is opened under its private name right after remove()
};

// What the file system holds under `path` now: a FUSE mount that shows each name of a file as a
// file of its own (bindfs) may keep an older size for one name for a moment.
std::string slurp(const std::string& path) {
    struct statx sx {};
    (void)::statx(AT_FDCWD, path.c_str(), AT_STATX_FORCE_SYNC, STATX_SIZE, &sx);
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        ASSERT_GT(n, 0) << std::strerror(errno);
        at += static_cast<std::size_t>(n);
    }
}

// Every entry below `dir` whose name is one of the remover's private ones, directories included.
std::vector<std::string> privateEntries(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (EmptyFileRemover::originalName(n) || EmptyFileRemover::isPrivateDirectoryName(n))
            found.push_back(it->path().string());
    }
    return found;
}

struct GapFixture {
    std::string dir;
    std::string pendingPath; // where the dummy stands aside
    Gap gap{};
    Step step{};
    std::string picture = kPicture; // what the other program saves
    std::string stepError;
    std::thread writer;
    std::atomic<bool> done{false};
};

GapFixture* current = nullptr;

void doStep(GapFixture& f) {
    const std::string path = f.dir + "/" + kName;
    switch (f.step) {
    case Step::renameOver: {
        const std::string temp = f.dir + "/.goutputstream-gap";
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            f.stepError = std::string("temporary file: ") + std::strerror(errno);
            return;
        }
        writeAll(fd, f.picture);
        ::close(fd);
        if (::rename(temp.c_str(), path.c_str()) != 0)
            f.stepError = std::string("rename over the name: ") + std::strerror(errno);
        return;
    }
    case Step::createName: {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            f.stepError = std::string("create: ") + std::strerror(errno);
            return;
        }
        writeAll(fd, f.picture);
        ::close(fd);
        return;
    }
    case Step::writeInPlace:
    case Step::writePrivate: {
        // On a thread of its own: the open waits for the remover's lease.
        const std::string target =
            f.step == Step::writeInPlace ? path : f.dir + "/" + f.pendingPath;
        f.writer = std::thread([&f, target] {
            const int fd = ::open(target.c_str(),
                                  O_WRONLY | O_CLOEXEC |
                                      (f.step == Step::writeInPlace ? O_CREAT | O_TRUNC : 0),
                                  0644);
            if (fd < 0) {
                f.stepError = "open of " + target + ": " + std::strerror(errno);
            } else {
                writeAll(fd, f.picture);
                ::close(fd);
            }
            f.done = true;
        });
        // Until its open waits for the lease on this very file (or has come through): the step
        // is in the gap.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!f.done && std::chrono::steady_clock::now() < until &&
               !morlaken::test::leaseBreakingOn(target))
            std::this_thread::yield();
        return;
    }
    }
}

void hook(Gap gap, const std::string& name) {
    GapFixture* f = current;
    if (!f || name != kName || gap != f->gap)
        return;
    current = nullptr; // once
    doStep(*f);
}

class InTheGap : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (!GetParam().local) {
            mount_ = std::make_unique<TestMount>(GetParam().fs);
            if (!mount_->mounted())
                GTEST_SKIP() << "cannot mount " << morlaken::test::fsName(GetParam().fs)
                             << ": missing " << mount_->missing();
        }
    }
    std::string dir() const { return mount_ ? mount_->path() : local_.path(); }

    std::unique_ptr<TestMount> mount_;
    TempDir local_;
};

TEST_P(InTheGap, ThePictureKeepsItsNameAndNothingStaysAside) {
    const Row& row = GetParam();
    if (row.fs == FsKind::fat && !row.local && row.step == Step::writePrivate)
        GTEST_SKIP()
            << "fusefat frees the content of a file unlinked while open: what is written after the "
               "unlink is lost there";
    const std::string path = dir() + "/" + kName;
    { std::ofstream(path, std::ios::binary); }
    { std::ofstream(dir() + "/Image0008.jpg", std::ios::binary); } // a dummy nobody touches

    const int dirFd = ::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    GapFixture f;
    f.dir = dir();
    f.gap = row.gap;
    f.step = row.step;
    {
        EmptyFileRemover remover(dirFd);
        f.pendingPath = remover.pendingPathFor(kName);
        current = &f;
        morlaken::removal::setGapHook(&hook);
        const bool taken = remover.remove(kName);
        if (row.breakLease && taken) {
            // Another program's look at the dummy under its private name, the moment it is there.
            const int look =
                ::open((dir() + "/" + f.pendingPath).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (look >= 0)
                ::close(look);
        }
        remover.remove("Image0008.jpg");
        remover.finish();
        morlaken::removal::setGapHook(nullptr);
        current = nullptr;
    }
    ::close(dirFd);
    if (f.writer.joinable())
        f.writer.join();

    EXPECT_EQ(f.stepError, "");
    // A share's mount can show a name's old size a moment longer than the server has it (sshfs
    // after a give-back by hard link, on a busy machine: the empty dummy's, for up to a second
    // or two); the server's answer comes through within a few seconds.
    std::string there = slurp(path);
    for (int i = 0; mount_ && i < 100 && there != kPicture; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        there = slurp(path);
    }
    EXPECT_TRUE(there == kPicture)
        << "the picture saved in the gap is not under its name: " << there.size()
        << " bytes there instead of " << kPicture.size();
    EXPECT_EQ(privateEntries(dir()), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(dir() + "/Image0008.jpg"));
}

std::vector<Row> rows() {
    struct Place {
        const char* name;
        FsKind fs;
        bool local;
    };
    const Place places[] = {{"local", FsKind::bindfs, true},   {"NTFS", FsKind::ntfs, false},
                            {"exFAT", FsKind::exfat, false},   {"FAT", FsKind::fat, false},
                            {"bindfs", FsKind::bindfs, false}, {"sshfs", FsKind::sshfs, false}};
    struct Case {
        const char* name;
        Gap gap;
        Step step;
        bool breakLease;
    };
    const Case cases[] = {
        {"RenameOverBeforeTheMove", Gap::beforeMove, Step::renameOver, false},
        {"WriteInPlaceBeforeTheMove", Gap::beforeMove, Step::writeInPlace, false},
        {"WritePrivateNameBeforeTheUnlink", Gap::beforeUnlink, Step::writePrivate, false},
        {"RenameOverBeforeTheGiveBack", Gap::beforeGiveBack, Step::renameOver, true},
        {"CreateBeforeTheGiveBack", Gap::beforeGiveBack, Step::createName, true},
        // Where only a copy gives a name back (exFAT, FAT), once the other program has let go.
        {"CreateBeforeTheCopyBack", Gap::beforeCopyBack, Step::createName, true},
    };
    static std::vector<std::string> names;
    std::vector<Row> out;
    names.reserve(std::size(places) * std::size(cases));
    for (const Place& p : places)
        for (const Case& c : cases) {
            if (c.gap == Gap::beforeCopyBack && p.fs != FsKind::exfat && p.fs != FsKind::fat)
                continue;
            names.push_back(std::string(p.name) + "_" + c.name);
            out.push_back({names.back().c_str(), p.fs, p.local, c.gap, c.step, c.breakLease});
        }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Gaps, InTheGap, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             return std::string(row.param.name);
                         });

} // namespace

namespace {

// A program opens the dummy under its private name between the remover's last look and the
// unlink, and writes a picture into the unlinked file: the remover copies it back under the name
// once the program lets go. On a full disk the copy cannot be written whole at first: it is
// tried again while the run waits, and once the user has made room, the whole picture is under
// its name.
TEST(FullDisk, PictureWrittenDuringTheUnlinkIsCopiedBackOnceThereIsRoom) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "root (to mount a tmpfs)";
    TempDir work;
    const std::string dir = work.file("small");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=3m"), 0) << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{dir};
    const std::string filler = dir + "/filler.bin";
    std::ofstream(filler, std::ios::binary) << std::string(1536 * 1024, 'f');
    const std::string picture = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(1024 * 1024, 'q');
    { std::ofstream(dir + "/" + kName, std::ios::binary); }

    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_DELETE), 0);
    GapFixture f;
    f.dir = dir;
    f.gap = Gap::beforeUnlink;
    f.step = Step::writePrivate;
    f.picture = picture;
    {
        EmptyFileRemover remover(dirFd);
        f.pendingPath = remover.pendingPathFor(kName);
        current = &f;
        morlaken::removal::setGapHook(&hook);
        ASSERT_TRUE(remover.remove(kName));
        // The user makes room once a copy under the private name has failed and gone again.
        std::thread user([&] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(watch, buf, sizeof buf);
                if (n <= 0)
                    return;
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                    if (e->len > 0 && f.pendingPath == e->name) {
                        ::unlink(filler.c_str());
                        return;
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            }
        });
        remover.finish();
        morlaken::removal::setGapHook(nullptr);
        current = nullptr;
        ::unlink(filler.c_str());
        ::close(watch);
        user.join();
    }
    ::close(dirFd);
    if (f.writer.joinable())
        f.writer.join();
    EXPECT_EQ(f.stepError, "");
    const std::string there = slurp(dir + "/" + kName);
    EXPECT_TRUE(there == picture) << there.size() << " bytes under the name";
    EXPECT_EQ(privateEntries(dir), std::vector<std::string>{});
}

} // namespace

namespace {

// A test on a mount of its own, of the kind its row names; skipped where the suite cannot mount
// one.
FsKind kindOf(FsKind kind) {
    return kind;
}

template <typename Row> class OnAMount : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        const FsKind kind = kindOf(this->GetParam());
        mount_ = std::make_unique<TestMount>(kind);
        if (!mount_->mounted())
            GTEST_SKIP() << "cannot mount " << morlaken::test::fsName(kind) << ": missing "
                         << mount_->missing();
    }
    const TestMount& mount() const { return *mount_; }

private:
    std::unique_ptr<TestMount> mount_;
};

// A file of a run's private directory that another program still holds when the run ends: the
// remover has unlinked it, and FUSE keeps it under a hidden name until that program lets go. The
// directory goes all the same, and the hidden name with the program's close.
class HeldAtTheEnd : public OnAMount<FsKind> {};

TEST_P(HeldAtTheEnd, PrivateDirectoryGoesAndTheHiddenNameWithTheHoldersClose) {
    const std::string sub = EmptyFileRemover::privateDirectoryName("4242_1");
    ASSERT_EQ(::mkdir((mount().path() + "/" + sub).c_str(), 0700), 0) << std::strerror(errno);
    const std::string file = mount().path() + "/" + sub + "/" + kName;
    const int held = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0) << std::strerror(errno);
    ASSERT_EQ(::unlink(file.c_str()), 0) << std::strerror(errno);
    const auto hiddenNames = [&] {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(mount().path(), ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->path().filename().string().starts_with(".fuse_hidden"))
                out.push_back(std::filesystem::relative(it->path(), mount().path()).string());
        return out;
    };
    const bool hides = !hiddenNames().empty(); // what this driver does with a held, unlinked file

    const int base = ::open(mount().path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(base, 0);
    EXPECT_TRUE(morlaken::removal::removeDirectoryOnceEmptied(base, sub));
    ::close(base);
    EXPECT_FALSE(std::filesystem::exists(mount().path() + "/" + sub));
    // The program's writes still reach its file, wherever FUSE keeps it.
    EXPECT_EQ(::write(held, "x", 1), 1) << std::strerror(errno);
    ::close(held);
    std::vector<std::string> left = hiddenNames();
    for (int i = 0; i < 150 && !left.empty(); ++i) { // FUSE's release follows the close
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = hiddenNames();
    }
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left) << (hides ? "" : " (not hidden)");
}

INSTANTIATE_TEST_SUITE_P(Fuse, HeldAtTheEnd,
                         ::testing::Values(FsKind::ntfs, FsKind::exfat, FsKind::bindfs,
                                           FsKind::sshfs),
                         [](const ::testing::TestParamInfo<FsKind>& row) {
                             return morlaken::test::fsName(row.param);
                         });

} // namespace

namespace {

// A file system with hard links but no rename that refuses to replace: a dummy that a program
// opened while it stood aside gets its name back by a second link, and keeps its private name
// while the program holds it. The program removes the name and, just as the remover gives it
// back once more, renames a new file over it (gio saving twice): the new file keeps the name,
// and the private name goes once the program lets go.
class NameTakenAgain : public OnAMount<FsKind> {};

TEST_P(NameTakenAgain, NewFileKeepsTheNameAndThePrivateNameGoes) {
    const std::string path = mount().path() + "/" + kName;
    { std::ofstream(path, std::ios::binary); }
    const int dirFd = ::open(mount().path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    GapFixture f;
    f.dir = mount().path();
    f.gap = Gap::beforeNameBack;
    f.step = Step::renameOver;
    {
        EmptyFileRemover remover(dirFd);
        f.pendingPath = remover.pendingPathFor(kName);
        ASSERT_TRUE(remover.remove(kName));
        // The program opens the dummy where it stands aside; the open waits for the lease.
        const std::string aside = mount().path() + "/" + f.pendingPath;
        int held = -1;
        std::thread program([&] { held = ::open(aside.c_str(), O_RDONLY | O_CLOEXEC); });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until && !morlaken::test::leaseBreakingOn(aside))
            std::this_thread::yield();
        remover.completeAll(); // the lease goes, and the name comes back by a second link
        program.join();
        ASSERT_GE(held, 0) << std::strerror(errno);
        if (!std::filesystem::exists(aside)) {
            ::close(held);
            GTEST_SKIP() << "the name came back without a second link";
        }
        ASSERT_EQ(::unlink(path.c_str()), 0) << std::strerror(errno);
        current = &f;
        morlaken::removal::setGapHook(&hook);
        remover.settleOnce(); // the name is free: the program's rename comes in the gap
        morlaken::removal::setGapHook(nullptr);
        current = nullptr;
        ::close(held);
        remover.finish();
    }
    ::close(dirFd);
    EXPECT_EQ(f.stepError, "");
    std::string there = slurp(path);
    for (int i = 0; i < 100 && there != kPicture; ++i) { // see above: a share's older size
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        there = slurp(path);
    }
    EXPECT_TRUE(there == kPicture) << there.size() << " bytes under the name";
    EXPECT_EQ(privateEntries(mount().path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(HardLinks, NameTakenAgain,
                         ::testing::Values(FsKind::ntfs, FsKind::bindfs, FsKind::sshfs),
                         [](const ::testing::TestParamInfo<FsKind>& row) {
                             return morlaken::test::fsName(row.param);
                         });

} // namespace

namespace {

// A file system where only a copy gives a name back (exFAT, FAT): a dummy that a program opened
// while it stood aside and let go empty is about to be copied back, when a program saves a new
// file under the name, and the dummy is held once more as the copy gives up: by an open that
// waited for the copy's lease, or by another's lease taken just then. The new file keeps the
// name, and the dummy goes once it is let go again.
enum class HeldAgain {
    openThatWaited, // an open that waited for the copy's lease comes through at its end
    leased,         // another holds a lease on it as the remover comes to remove it
};

struct CopyBackRow {
    FsKind fs;
    HeldAgain how;
};

FsKind kindOf(const CopyBackRow& row) {
    return row.fs;
}

class CopyBack : public OnAMount<CopyBackRow> {};

// Opens `path` on a thread of its own, and returns once that open waits for a lease on it, or
// has come through.
std::thread openWaitingForTheLease(const std::string& path, int& fd) {
    const auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread program([&fd, done, path] {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        *done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!*done && std::chrono::steady_clock::now() < until &&
           !morlaken::test::leaseBreakingOn(path))
        std::this_thread::yield();
    return program;
}

struct CopyBackFixture {
    std::string dir;
    std::string aside;
    HeldAgain how{};
    int heldAgain = -1;
    std::thread opener;
    std::string stepError;
};
CopyBackFixture* copyBack = nullptr;

void copyBackHook(Gap gap, const std::string& name) {
    CopyBackFixture* f = copyBack;
    if (!f || name != kName)
        return;
    if (gap == Gap::beforeCopyMade) {
        const int fd =
            ::open((f->dir + "/" + kName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            f->stepError = std::string("create: ") + std::strerror(errno);
            return;
        }
        writeAll(fd, kPicture);
        ::close(fd);
        if (f->how == HeldAgain::openThatWaited)
            f->opener = openWaitingForTheLease(f->dir + "/" + f->aside, f->heldAgain);
    } else if (gap == Gap::beforeUnusedGoes && f->how == HeldAgain::leased) {
        f->heldAgain = ::open((f->dir + "/" + f->aside).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (f->heldAgain < 0 || ::fcntl(f->heldAgain, F_SETLEASE, F_WRLCK) != 0)
            f->stepError = std::string("the other's lease: ") + std::strerror(errno);
    }
}

TEST_P(CopyBack, DummyHeldAgainGoesOnceItIsLetGo) {
    const std::string path = mount().path() + "/" + kName;
    { std::ofstream(path, std::ios::binary); }
    const int dirFd = ::open(mount().path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    CopyBackFixture f;
    f.dir = mount().path();
    f.how = GetParam().how;
    {
        EmptyFileRemover remover(dirFd);
        f.aside = remover.pendingPathFor(kName);
        ASSERT_TRUE(remover.remove(kName));
        // A program opens the dummy where it stands aside, and lets go of it empty.
        int held = -1;
        std::thread program = openWaitingForTheLease(mount().path() + "/" + f.aside, held);
        remover.completeAll();
        if (program.joinable())
            program.join();
        ASSERT_GE(held, 0) << std::strerror(errno);
        ::close(held);
        copyBack = &f;
        morlaken::removal::setGapHook(&copyBackHook);
        remover.settleOnce(); // the copy back, and the other programs' steps in its gaps
        morlaken::removal::setGapHook(nullptr);
        copyBack = nullptr;
        if (f.opener.joinable())
            f.opener.join();
        ASSERT_EQ(f.stepError, "");
        ASSERT_GE(f.heldAgain, 0) << "held again: " << std::strerror(errno);
        ::close(f.heldAgain);
        remover.finish();
    }
    ::close(dirFd);
    EXPECT_TRUE(slurp(path) == kPicture) << slurp(path).size() << " bytes under the name";
    EXPECT_EQ(privateEntries(mount().path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Copies, CopyBack,
                         ::testing::Values(CopyBackRow{FsKind::exfat, HeldAgain::openThatWaited},
                                           CopyBackRow{FsKind::exfat, HeldAgain::leased},
                                           CopyBackRow{FsKind::fat, HeldAgain::openThatWaited},
                                           CopyBackRow{FsKind::fat, HeldAgain::leased}),
                         [](const ::testing::TestParamInfo<CopyBackRow>& row) {
                             return std::string(morlaken::test::fsName(row.param.fs)) +
                                    (row.param.how == HeldAgain::leased ? "_Leased"
                                                                        : "_OpenThatWaited");
                         });

} // namespace
