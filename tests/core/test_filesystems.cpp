// Creating and deleting dummies, and keeping the settings, on the file systems users bring:
// NTFS, exFAT and FAT drives and two kinds of share, each really mounted through FUSE.

#include "dummies/dummies.h"
#include "dummies/rangerun.h"
#include "platform/dirpoll.h"
#include "platform/remover.h"
#include "settings/inifile.h"

#include "support/mounts.h"
#include "support/pictureprogram.h"
#include "support/tempdir.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using morlaken::DummyCreateRun;
using morlaken::DummyDeleteRun;
using morlaken::dummyFileName;
using morlaken::test::exists;
using morlaken::test::FsKind;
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
        const morlaken::DeleteOutcome outcome = morlaken::deleteDummyRange(mount_->path(), 0, 9, {}, {}, inFlight);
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

// A dummy stands aside while its removal is pending, and somebody opens it: it goes back to
// its name, unless a picture has taken the name meanwhile, which is never replaced.
TEST_P(OnFileSystem, GivingANameBackNeverReplacesAPicture) {
    for (const bool pictureArrives : {false, true}) {
        SCOPED_TRACE(pictureArrives ? "a picture took the name" : "the name is free");
        writeFile(dummy(1), "");
        const morlaken::platform::DirectoryHandle dir(mount_->path(), false);
        morlaken::platform::EmptyFileRemover remover(dir.fd());
        ASSERT_TRUE(remover.remove(dummyFileName(1)));
        const std::vector<std::string> aside = entries(mount_->path());
        ASSERT_EQ(aside.size(), 1u);
        ASSERT_NE(aside.front(), dummyFileName(1));
        // An open of the dummy under its new name breaks the remover's lease at once.
        const int viewer = ::open(mount_->file(aside.front()).c_str(), O_RDONLY | O_NONBLOCK);
        if (viewer >= 0)
            ::close(viewer);
        if (pictureArrives)
            writeFile(dummy(1), "JFIF");
        EXPECT_EQ(remover.finish(), 0u);
        if (pictureArrives) {
            EXPECT_EQ(readFile(dummy(1)), "JFIF");
            EXPECT_EQ(entries(mount_->path()), (std::vector<std::string>{aside.front(), dummyFileName(1)}))
                << "the dummy waits under its private name";
            ::unlink(mount_->file(aside.front()).c_str());
        } else {
            EXPECT_EQ(entries(mount_->path()), std::vector<std::string>{dummyFileName(1)});
            EXPECT_EQ(readFile(dummy(1)), "");
        }
        ::unlink(dummy(1).c_str());
    }
}

// Without hard links or a no-replace rename (exFAT, FAT) a name is given back by a rename.
// A tracer holds every rename back by 300 ms, which widens the moment between the check that
// the name may be given back and the rename: a new picture created under the name in that
// moment is never replaced, and the picture written into the dummy survives too.
TEST_P(OnFileSystem, GiveBackMeetingANewPictureLosesNeither) {
    if (GetParam() != FsKind::exfat && GetParam() != FsKind::fat)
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
        const int rc = morlaken::test::runCommand({strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat",
                                                   "-e", "inject=renameat:delay_enter=300000",
                                                   MORLAKEN_GIVEBACK_PROBE, dir, "race"},
                                                  &out);
        EXPECT_EQ(rc, 0) << out;
        for (const auto& name : entries(dir))
            ::unlink((dir + "/" + name).c_str());
    }
}

// A give-back by hard link whose removal of the private name fails (the share fails a call):
// once more the name is asked to go, and should it stay, recovery finds both names of the one
// file, even where the two show different inode numbers (sshfs), and leaves the picture under
// its own name alone.
TEST_P(OnFileSystem, GiveBackCutOffAfterItsLinkLeavesNoSecondName) {
    if (GetParam() == FsKind::exfat || GetParam() == FsKind::fat)
        GTEST_SKIP() << "no hard links";
    const std::string strace = morlaken::test::commandPath("strace");
    if (strace.empty())
        GTEST_SKIP() << "strace (not installed)";
    for (const char* failing : {"1", "1..3"}) {
        SCOPED_TRACE(std::string("unlinks failing: ") + failing);
        std::string out;
        const int cut = morlaken::test::runCommand({strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=unlinkat",
                                                    "-e", std::string("inject=unlinkat:error=EIO:when=") + failing,
                                                    MORLAKEN_GIVEBACK_PROBE, mount_->path(), "cut"},
                                                   &out);
        ASSERT_EQ(cut, 0) << out;
        // The program's next start, once the file system's caches have let go of the names.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        const int recovered = morlaken::test::runCommand({MORLAKEN_GIVEBACK_PROBE, mount_->path(), "recover"}, &out);
        EXPECT_EQ(recovered, 0) << out;
        for (const auto& name : entries(mount_->path()))
            ::unlink(mount_->file(name).c_str());
    }
}

// Another program's open of a dummy waits for the remover's lease and comes through only after
// the name has been given back, as on a busy machine: on a file system that opens by path
// (ntfs-3g, bindfs) it still finds the file, and its picture arrives under the name. (The
// moment is not forced: a try meets it now and then, so several are made.)
TEST_P(OnFileSystem, OpenThatWaitedForTheRemoverFindsTheFile) {
    if (GetParam() == FsKind::exfat || GetParam() == FsKind::fat)
        GTEST_SKIP() << "names are given back by a rename there";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string out;
        const int rc = morlaken::test::runCommand({MORLAKEN_GIVEBACK_PROBE, mount_->path(), "late"}, &out);
        EXPECT_EQ(rc, 0) << out;
        for (const auto& name : entries(mount_->path()))
            ::unlink(mount_->file(name).c_str());
    }
}

// A copy of the program kept on the drive: closing writes its settings there, and every other
// line of the file stays as it was.
TEST_P(OnFileSystem, SettingsAreWrittenAndOtherSectionsKept) {
    const std::string path = mount_->file("Morlaken.prp");
    const std::string before = "[Andere]\r\nName=Wert ; kept\r\n[Settings]\r\nBaseDir=/alt/\r\n[Rest]\r\nx=1\r\n";
    writeFile(path, before);
    morlaken::IniFile ini(path);
    ini.writeString("Settings", "BaseDir", "/media/stick/Bilder/");
    EXPECT_EQ(readFile(path),
              "[Andere]\r\nName=Wert ; kept\r\n[Settings]\r\nBaseDir=/media/stick/Bilder/\r\n[Rest]\r\nx=1\r\n");
    EXPECT_EQ(ini.readString("Settings", "BaseDir", "?"), "/media/stick/Bilder/");
    EXPECT_EQ(entries(mount_->path()), std::vector<std::string>{"Morlaken.prp"}) << "no temporary file left";

    ::unlink(path.c_str());
    ini.writeString("Settings", "BaseDir", "/neu/");
    EXPECT_EQ(readFile(path), "[Settings]\nBaseDir=/neu/\n");
}

// Another program writes into dummies through the mount while a large delete run is under
// way: every file it managed to write to is still there, with what it wrote.
TEST_P(OnFileSystem, PicturesWrittenDuringALargeDeleteRunSurvive) {
    // fusefat keeps up with a hundred files; with a thousand, in its root directory (512
    // entries, two to four a name) or in a folder, it fails or stops answering.
    const int kCount = GetParam() == FsKind::fat ? 100 : 1000;
    const std::string base = mount_->path();
    {
        DummyCreateRun create(base);
        for (int n = 0; n < kCount; ++n)
            create.createDummyFile(n);
    }
    morlaken::test::PictureProgram painter(kCount, 3, [&base](int n) { return base + "/" + dummyFileName(n); });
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
                         ::testing::Values(FsKind::ntfs, FsKind::exfat, FsKind::fat, FsKind::bindfs, FsKind::sshfs),
                         [](const auto& row) { return std::string(morlaken::test::fsName(row.param)); });

} // namespace
