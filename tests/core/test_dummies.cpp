/*
 * Tests how numbered dummy files are created, deleted and recovered, using real temporary
 * directories and second processes that hold or write files. Deletion has two stages: a started
 * removal moves the file to a hidden private name, and finishing the run unlinks it or gives the
 * name back. The recovery cases begin with private names that a killed run left behind. Several
 * cases use pipes to make one process wait until another has reached a known state, because the
 * result depends on who acts first.
 */
#include "dummies/dummies.h"
#include "support/faults.h"
#include "support/pictureprogram.h"
#include "support/tempdir.h"

#include <cctype>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using morlaken::createDummyFile;
using morlaken::deleteDummyFile;
using morlaken::DummyDeleteRun;
using morlaken::dummyFileName;
using morlaken::EInOutError;
using morlaken::joinToBaseDir;
using morlaken::test::exists;
using morlaken::test::readFile;
using morlaken::test::TempDir;

namespace {

// lstat describes a symbolic link itself, so even a dangling link can be compared before and
// after. A failure is only noted: the zeroed structure comes back and the test goes on.
struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The change time also moves when only the mode or the owner changes, so equal times show more
// than unchanged content. The access time is left out because reading may move it.
bool sameTimes(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

TEST(DummyName, FourDigitsPaddedWithZeros) {
    EXPECT_EQ(dummyFileName(0), "Image0000.jpg");
    EXPECT_EQ(dummyFileName(7), "Image0007.jpg");
    EXPECT_EQ(dummyFileName(1234), "Image1234.jpg");
    EXPECT_EQ(dummyFileName(9999), "Image9999.jpg");
}

// Only the last character decides. A double slash stays, a backslash is an ordinary character,
// blanks are not trimmed, and an empty base gives the root rather than the current directory.
TEST(DummyPath, SeparatorOnlyWhenTheTextDoesNotEndWithOne) {
    EXPECT_EQ(joinToBaseDir("", "N"), "/N");
    EXPECT_EQ(joinToBaseDir("/", "N"), "/N");
    EXPECT_EQ(joinToBaseDir("/x", "N"), "/x/N");
    EXPECT_EQ(joinToBaseDir("/x/", "N"), "/x/N");
    EXPECT_EQ(joinToBaseDir("/x//", "N"), "/x//N");
    EXPECT_EQ(joinToBaseDir("x\\", "N"), "x\\/N");
    EXPECT_EQ(joinToBaseDir(" rel ", "N"), " rel /N");
}

TEST(IoError, ErrnoMapsOntoTheProgramsCodesAndMessages) {
    struct Case {
        int err;
        int code;
        const char* message;
    };
    for (const Case& c :
         {Case{ENOENT, 3, "Ungültiger Dateiname"}, Case{ENOTDIR, 3, "Ungültiger Dateiname"},
          Case{ENAMETOOLONG, 3, "Ungültiger Dateiname"}, Case{ELOOP, 3, "Ungültiger Dateiname"},
          Case{EACCES, 5, "Dateizugriff verweigert"}, Case{EPERM, 5, "Dateizugriff verweigert"},
          Case{EROFS, 5, "Dateizugriff verweigert"}, Case{EISDIR, 5, "Dateizugriff verweigert"},
          Case{EMFILE, 4, "Zu viele geöffnete Dateien"},
          Case{ENFILE, 4, "Zu viele geöffnete Dateien"},
          Case{ENOSPC, 101, "Zu wenig Speicherplatz"}, Case{EDQUOT, 101, "Zu wenig Speicherplatz"},
          Case{EIO, EIO, "E/A-Fehler 5"}, Case{EINTR, EINTR, "E/A-Fehler 4"},
          Case{EXDEV, EXDEV, "E/A-Fehler 18"}}) {
        // EIO is 5 on Linux, which is also the access-denied code, so code 5 comes with two texts:
        // "Dateizugriff verweigert" for EACCES and "E/A-Fehler 5" for EIO. EINTR and code 4
        // overlap in the same way. The message therefore cannot be worked out from the code alone.
        const EInOutError e = EInOutError::fromErrno(c.err);
        EXPECT_EQ(e.code(), c.code) << c.err;
        EXPECT_STREQ(e.what(), c.message) << c.err;
    }
    // No errno in the table above yields these codes, so their texts are asked for directly. 32
    // shows the general text for a number without one of its own.
    EXPECT_EQ(morlaken::ioErrorMessage(2), "Datei nicht gefunden");
    EXPECT_EQ(morlaken::ioErrorMessage(100), "Versuch hinter dem Dateiende zu lesen");
    EXPECT_EQ(morlaken::ioErrorMessage(106), "Ungültige numerische Eingabe");
    EXPECT_EQ(morlaken::ioErrorMessage(32), "E/A-Fehler 32");
}

// The test framework builds a new fixture for each test, so no test sees the dummies of another.
// dummy() only forms a path and creates nothing.
class Dummies : public ::testing::Test {
protected:
    TempDir dir;
    std::string dummy(int n) const { return dir.file(dummyFileName(n)); }
};

TEST_F(Dummies, CreatesEmptyOrdinaryFilesAndLeavesExistingOnesAlone) {
    // The umask belongs to the whole process and shapes the mode of new files. Fixing it at 022
    // makes the 0644 expected below independent of the caller's setting. EXPECT does not leave the
    // test, so the old mask is restored even when a creation returns false.
    const mode_t mask = ::umask(022);
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(createDummyFile(dir.path(), n));
    ::umask(mask);
    for (int n = 1; n <= 3; ++n) {
        const struct stat st = statOf(dummy(n));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    const struct stat before = statOf(dummy(2));
    // False means that nothing was created; a dummy that already exists is not an error and raises
    // no exception.
    EXPECT_FALSE(createDummyFile(dir.slash(), 2));
    EXPECT_TRUE(sameTimes(before, statOf(dummy(2)))) << "an existing dummy keeps its times";
}

// Entries under a dummy's name that neither operation may change, and whether deletion takes
// them away.
struct Occupant {
    // This also becomes the last part of the test's name, where only letters, digits and
    // underscores are allowed.
    const char* name;
    // The lambdas in the table capture nothing, which is what lets them convert to a plain
    // function pointer.
    void (*make)(const std::string& path);
    bool deletable;
};

class DummyNameTakenBy : public ::testing::TestWithParam<Occupant> {};

// Creation and deletion run one after the other on the same path, so deletion starts from what
// creation left. Only a directory makes creation throw; for files, links and the FIFO it returns
// false.
TEST_P(DummyNameTakenBy, CreateLeavesItAndDeleteRemovesOnlyAnUnprotectedEmptyFile) {
    TempDir dir;
    const std::string path = dir.file("Image0004.jpg");
    GetParam().make(path);
    const struct stat before = statOf(path);
    // directory_iterator leaves out only "." and "..", so a file left under a hidden private name
    // is counted too.
    auto countEntries = [&dir] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
            ++n;
        return n;
    };
    const std::size_t entriesBefore = countEntries();
    // Only a regular file is read. Opening the FIFO for reading would wait for a writer, and a
    // dangling link has nothing to read.
    const std::string content = S_ISREG(before.st_mode) ? readFile(path) : std::string();

    if (S_ISDIR(before.st_mode))
        EXPECT_THROW(createDummyFile(dir.path(), 4), EInOutError);
    else
        EXPECT_FALSE(createDummyFile(dir.path(), 4));
    const struct stat afterCreate = statOf(path);
    // Equal times, mode and inode number show that the entry was neither changed nor replaced by a
    // similar one, which its mere presence would not prove.
    EXPECT_TRUE(sameTimes(before, afterCreate));
    EXPECT_EQ(before.st_mode, afterCreate.st_mode);
    EXPECT_EQ(before.st_ino, afterCreate.st_ino);

    EXPECT_EQ(deleteDummyFile(dir.path(), 4), GetParam().deletable);
    EXPECT_EQ(exists(path), !GetParam().deletable);
    if (!GetParam().deletable) {
        const struct stat afterDelete = statOf(path);
        EXPECT_TRUE(sameTimes(before, afterDelete));
        EXPECT_EQ(before.st_ino, afterDelete.st_ino);
        if (S_ISREG(before.st_mode)) {
            EXPECT_EQ(readFile(path), content);
        }
    }
    // Nothing else was left in the directory, not even a hidden name.
    EXPECT_EQ(countEntries(), entriesBefore - (GetParam().deletable ? 1 : 0));
}

// A failed ASSERT leaves only this function, not the test that called it. The umask can trim the
// mode given to open, so the exact mode is set through the descriptor afterwards. That order also
// allows 0444: the descriptor was opened for writing while the mode still permitted it.
void writeFile(const std::string& path, const char* content, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content, std::strlen(content)),
              static_cast<ssize_t>(std::strlen(content)));
    ::fchmod(fd, mode);
    ::close(fd);
}

// Type, size and write bits decide the expected result. 0644 and 0420 each carry a write bit, so
// the empty file goes; 0444 has none, so it stays although it is empty. In 0420 the bit is the
// group's, which shows that a missing write bit for the owner alone does not protect a file.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DummyNameTakenBy,
    ::testing::Values(
        Occupant{"EmptyDummy", [](const std::string& p) { writeFile(p, "", 0644); }, true},
        Occupant{"EmptyDummyWriteOnlyForGroup",
                 [](const std::string& p) { writeFile(p, "", 0420); }, true},
        Occupant{"Picture",
                 [](const std::string& p) { writeFile(p, "\xFF\xD8\xFF\xE0 JFIF", 0644); }, false},
        Occupant{"ReadOnlyEmpty", [](const std::string& p) { writeFile(p, "", 0444); }, false},
        Occupant{"ReadOnlyPicture", [](const std::string& p) { writeFile(p, "JFIF", 0444); },
                 false},
        Occupant{"Directory", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, false},
        Occupant{"LinkToEmptyFile",
                 [](const std::string& p) {
                     // The target lies in the same directory and is part of the entry count.
                     // Deleting it through the link would leave the count one short.
                     writeFile(p + ".target", "", 0644);
                     ASSERT_EQ(::symlink((p + ".target").c_str(), p.c_str()), 0);
                 },
                 false},
        Occupant{"DanglingLink",
                 [](const std::string& p) { ASSERT_EQ(::symlink("/nirgends", p.c_str()), 0); },
                 false},
        Occupant{"Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
                 false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Dummies, DirectoryInTheWayIsAccessDenied) {
    dir.mkdir("Image0005.jpg");
    try {
        createDummyFile(dir.path(), 5);
        // Reached only when nothing was thrown; without it a creation that wrongly succeeds would
        // pass the test.
        FAIL() << "no error for a directory in the way";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.code(), 5);
        EXPECT_STREQ(e.what(), "Dateizugriff verweigert");
    }
}

// The two operations answer differently: creation throws, while deletion returns false because
// there is nothing to remove. Creation must not make the missing directory either.
TEST(DummiesFailures, MissingBaseDirectoryIsAnInvalidFileName) {
    TempDir dir;
    try {
        createDummyFile(dir.file("fehlt"), 0);
        FAIL() << "no error for a missing base directory";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.code(), 3);
        EXPECT_STREQ(e.what(), "Ungültiger Dateiname");
    }
    EXPECT_FALSE(exists(dir.file("fehlt")));
    EXPECT_FALSE(deleteDummyFile(dir.file("fehlt"), 0));
}

TEST(DummiesFailures, BaseDirectoryWithoutWriteAccessIsAccessDeniedEvenForRoot) {
    // sysfs refuses new files to everybody, root included.
    struct stat st {};
    if (::stat("/sys", &st) != 0 || !S_ISDIR(st.st_mode))
        GTEST_SKIP() << "no /sys on this machine";
    try {
        createDummyFile("/sys", 1);
        FAIL() << "created a file in /sys";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.code(), 5);
        EXPECT_STREQ(e.what(), "Dateizugriff verweigert");
    }
}

// Two limits are passed: a single name of 300 characters exceeds the usual 255, and the second
// path exceeds the 4096 of PATH_MAX although each of its added parts is short enough.
TEST(DummiesFailures, PathBeyondTheLimitFailsForThatNumberAlone) {
    TempDir dir;
    // Has the same number as the failing calls but lies in the directory above their paths. It
    // must still be there at the end, so a path cut short may not lead to it.
    dir.write("Image0001.jpg", "");
    const std::string tooLong = dir.path() + "/" + std::string(300, 'a');
    EXPECT_THROW(createDummyFile(tooLong, 1), EInOutError);
    EXPECT_FALSE(deleteDummyFile(tooLong, 1));
    std::string deep = dir.path();
    // Each round adds 201 characters, so the length ends between 5000 and 5200. These directories
    // are not created.
    while (deep.size() < 5000)
        deep += "/" + std::string(200, 'b');
    try {
        createDummyFile(deep, 1);
        FAIL();
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.code(), 3);
    }
    EXPECT_TRUE(exists(dir.file("Image0001.jpg")));
}

// A second process that holds the dummy open keeps it: this is where a picture is being written.
TEST_F(Dummies, FileHeldOpenByAnotherProgramIsNotDeleted) {
    dir.write("Image0001.jpg", "");
    // "ready" tells the parent that the child has tried to open the file; "done" holds the child
    // back until the deletion has been tried. Without them the deletion could come before the open
    // or after the child's exit.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    // The child reports through the pipe and leaves with _exit, so it runs neither the rest of the
    // test nor the destructors of its copied objects, such as the temporary directory.
    if (child == 0) {
        const int fd = ::open(dummy(1).c_str(), O_WRONLY);
        char c = fd >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(done[0], &c, 1);
        (void)!::write(fd, "JPEG", 4);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // Nothing has been written yet, so the file is still empty. Only the child's open descriptor
    // can keep it from being deleted.
    EXPECT_FALSE(deleteDummyFile(dir.path(), 1));
    EXPECT_TRUE(exists(dummy(1)));
    (void)!::write(done[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(readFile(dummy(1)), "JPEG") << "the picture written meanwhile survives";
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        ::close(fd);

    dir.write("Image0002.jpg", "");
    EXPECT_TRUE(deleteDummyFile(dir.path(), 2)) << "once nobody holds it, it goes";
}

// A second process opens dummies for writing while a delete run is under way. Every file it
// managed to open must still be there afterwards, under its own name, with what it wrote.
TEST_F(Dummies, FileOpenedWhileTheDeleteRunIsUnderWayIsKept) {
    // The painter and the delete run work side by side without an agreed order, so the set of
    // written files differs from one execution to the next. The checks below hold for whatever mix
    // results.
    constexpr int kCount = 3000;
    for (int n = 0; n < kCount; ++n)
        dir.write(dummyFileName(n), "");
    // Writes into every other dummy it can still open, from the top down.
    morlaken::test::PictureProgram painter(kCount, 2, [this](int n) { return dummy(n); });
    DummyDeleteRun run(dir.path());
    for (int n = 0; n < kCount; ++n)
        run.deleteDummyFile(n);
    // Until the run is finished, files may still stand under private names, so the names are
    // checked only after this call.
    run.finish();
    const std::vector<bool> written = painter.written();
    int kept = 0;
    for (int i = 0; i < kCount; ++i) {
        if (!written[static_cast<std::size_t>(i)])
            continue;
        ++kept;
        ASSERT_TRUE(exists(dummy(i))) << dummyFileName(i) << " was written and then lost";
        EXPECT_FALSE(readFile(dummy(i)).empty()) << dummyFileName(i);
    }
    std::size_t hidden = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        hidden += e.path().filename().string().front() == '.';
    EXPECT_EQ(hidden, 0u) << "no entry is left under its temporary name";
    // The number depends on timing, so it is reported and no value is required of it.
    RecordProperty("written_by_other_process", kept);
}

// Whatever stands under the private name when the removal completes is kept unless it is the
// very file that was checked: a picture saved over the name meanwhile survives.
TEST_F(Dummies, OnlyTheCheckedFileIsEverUnlinked) {
    dir.write("Image0001.jpg", "");
    const morlaken::platform::DirectoryHandle handle(dir.path(), false);
    // The remover uses the handle's descriptor. The handle is declared first and is therefore
    // destroyed last.
    morlaken::removal::EmptyFileRemover remover(handle.fd());
    // This only starts the removal: the file moves to a private name, and unlinking is left to
    // finish(). The test uses the gap between the two calls.
    ASSERT_TRUE(remover.remove("Image0001.jpg"));
    // The directory holds a single file at this point, so the loop ends with the path of the moved
    // dummy.
    std::string aside;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        aside = e.path().string();
    ASSERT_NE(aside.find(".Image0001.jpg."), std::string::npos) << aside;
    dir.write("picture.tmp", "JFIF");
    // The rename puts a different inode under the private name, as a program does when it saves to
    // a temporary file and renames it.
    ASSERT_EQ(std::rename(dir.file("picture.tmp").c_str(), aside.c_str()), 0);
    // Nothing was removed, hence the zero. The foreign file is moved to the dummy's own name,
    // where the next check reads it.
    EXPECT_EQ(remover.finish(), 0u);
    EXPECT_EQ(readFile(dummy(1)), "JFIF");
}

TEST_F(Dummies, DeleteRunRemovesEveryUnusedEmptyDummyOfTheRange) {
    // Numbers 0, 10 and so on up to 90 get content, so 10 files must stay and 90 go.
    for (int n = 0; n < 100; ++n)
        dir.write(dummyFileName(n), n % 10 == 0 ? "Bild" : "");
    DummyDeleteRun run(dir.path());
    int started = 0;
    for (int n = 0; n < 100; ++n)
        started += run.deleteDummyFile(n);
    // The first count is of removals started, the second of files really removed. They agree here
    // because nobody interferes; in the test before, one removal was started and none completed.
    EXPECT_EQ(started, 90);
    EXPECT_EQ(run.finish(), 90u);
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++left;
    EXPECT_EQ(left, 10u);
    for (int n = 0; n < 100; n += 10)
        EXPECT_EQ(readFile(dummy(n)), "Bild");
}

// ".deleting" has 9 characters, and the test for more than 9 demands something in front of it. The
// order of a directory listing is unspecified, so the names are sorted: callers compare whole
// lists and pick the first and last entry.
std::vector<std::string> privateNames(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 9 && name.substr(name.size() - 9) == ".deleting")
            out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DummiesLongPath, DirectoryOfNearlyFourKilobytesGetsItsDummiesCreatedAndDeleted) {
    TempDir dir;
    std::string deep = dir.path();
    // The deleted file's private name is longer than its own; here both fit only as names
    // relative to the directory.
    while (deep.size() < 4070)
        deep += "/" + std::string(std::min<std::size_t>(200, 4070 - deep.size()), 'd');
    std::filesystem::create_directories(deep);
    // The last part brings a slash on top of the characters still lacking, so 70 lacking add 71
    // and the length ends at 4071. "/Image0007.jpg" makes that 4085, within PATH_MAX of 4096. A
    // private name such as "/.Image0007.jpg.7.deleting" has 26 characters, and 4097 no longer fits
    // as a full path.
    ASSERT_EQ(deep.size(), 4071u);
    EXPECT_TRUE(createDummyFile(deep, 7));
    EXPECT_TRUE(exists(deep + "/Image0007.jpg"));
    EXPECT_TRUE(deleteDummyFile(deep, 7));
    EXPECT_FALSE(exists(deep + "/Image0007.jpg"));
    EXPECT_EQ(privateNames(deep), std::vector<std::string>{});
}

TEST(DummiesDescriptors, RunWithFewDescriptorsLeftStillDeletesEveryDummy) {
    TempDir dir;
    for (int n = 0; n < 100; ++n)
        dir.write(dummyFileName(n), "");
    // The limit is lowered in a child process, so the descriptors of the other tests are not
    // affected. A result of 2 means that the limit could not be set, 1 that the run did not count
    // all 100 files.
    const int status = morlaken::test::inChild([&] {
        // Room for the directory and a handful of files, far fewer than a run holds.
        int highest = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(e.path().filename().string()));
        // The limit bounds the descriptor number, not how many are open. If 9 is the highest in
        // use, the limit becomes 15 and numbers up to 14 can be given out.
        const rlimit lim{static_cast<rlim_t>(highest + 6), static_cast<rlim_t>(highest + 6)};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
            return 2;
        DummyDeleteRun run(dir.path());
        for (int n = 0; n < 100; ++n)
            run.deleteDummyFile(n);
        // The total must cover the whole run, whatever part of it was settled before this call.
        return run.finish() == 100 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++left;
    EXPECT_EQ(left, 0u);
}

// What a killed run left under its private names, and what recovery makes of it.
struct Leftover {
    const char* name;
    const char* content;    // of the file under its private name
    // An empty text is not the same as nullptr: it puts an empty dummy under the name.
    const char* occupant;   // what stands under the dummy's own name: nullptr for nothing
    bool heldOpen;          // another program has the private file open
    bool ownerAlive;        // the process id in the private name belongs to a running process
    // nullptr expects that no such file exists, an empty text that an empty one does.
    const char* dummyAfter; // content under the dummy's name afterwards
    bool privateLeft;       // whether the private file is still there
};

class RecoveryOf : public ::testing::TestWithParam<Leftover> {};

TEST_P(RecoveryOf, KilledRunsPrivateFile) {
    const Leftover& c = GetParam();
    TempDir dir;
    // A process id that no longer runs, or one that does: ours. Neither decides anything.
    const std::string owner = c.ownerAlive ? std::to_string(::getpid()) : "999999999";
    // 999999999 lies above 4194304, the highest process id limit Linux allows, so no running
    // process can have it.
    const std::string aside =
        morlaken::removal::EmptyFileRemover::privateName("Image0003.jpg", owner);
    dir.write(aside, c.content);
    if (c.occupant)
        dir.write("Image0003.jpg", c.occupant);
    // Opened before recovery and closed after it, for reading only: a mere reader is enough to
    // keep an empty file from being removed.
    const int held = c.heldOpen ? ::open(dir.file(aside).c_str(), O_RDONLY) : -1;
    morlaken::recoverInterruptedDeletions(dir.path());
    if (held >= 0)
        ::close(held);
    if (c.dummyAfter) {
        ASSERT_TRUE(exists(dir.file("Image0003.jpg")));
        EXPECT_EQ(readFile(dir.file("Image0003.jpg")), c.dummyAfter);
    } else {
        EXPECT_FALSE(exists(dir.file("Image0003.jpg")));
    }
    EXPECT_EQ(exists(dir.file(aside)), c.privateLeft);
    if (c.privateLeft) {
        EXPECT_EQ(readFile(dir.file(aside)), c.content) << "never unlinked, never changed";
    }
}

// An empty file that nobody holds is removed. One with content takes its name back when that is
// free or held by an empty dummy, and stays private when another picture has the name. An empty
// file held open also returns to a free name and stays private beside a picture. The first two
// rows differ only in the process id and expect the same result.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryOf,
    ::testing::Values(
        Leftover{"EmptyAndClosedIsRemoved", "", nullptr, false, false, nullptr, false},
        Leftover{"EmptyOfALiveProcessIdIsRemovedToo", "", nullptr, false, true, nullptr, false},
        Leftover{"PictureGetsItsNameBack", "JFIF", nullptr, false, false, "JFIF", false},
        Leftover{"PictureReplacesAnEmptyDummy", "JFIF", "", false, false, "JFIF", false},
        Leftover{"PictureStaysWhenItsNameHoldsAnotherPicture", "JFIF", "BILD", false, false, "BILD",
                 true},
        Leftover{"EmptyButHeldOpenGetsItsNameBack", "", nullptr, true, false, "", false},
        Leftover{"EmptyButHeldOpenStaysWhenTheNameHoldsAPicture", "", "BILD", true, false, "BILD",
                 true}),
    [](const auto& row) { return std::string(row.param.name); });

// Names that look like the remover's private names but are not: a dummy's name in front,
// digits behind, nothing else. Recovery touches none of them, empty or not.
class RecoveryIgnores : public ::testing::TestWithParam<const char*> {};

TEST_P(RecoveryIgnores, NamesThatAreNotTheRemoversOwn) {
    // An empty file could wrongly be removed and a filled one wrongly renamed, so both are tried,
    // each in a new directory that must end with exactly this one name.
    for (const char* content : {"", "Notizen"}) {
        SCOPED_TRACE(content);
        TempDir dir;
        dir.write(GetParam(), content);
        morlaken::recoverInterruptedDeletions(dir.path());
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{GetParam()});
        EXPECT_EQ(readFile(dir.file(GetParam())), content);
    }
}

// The accepted form is ".Image0003.jpg.7.deleting". Each name here departs from it: in the file
// name, the letter case, the number of digits, the extension, the process id, or by extra text in
// front.
INSTANTIATE_TEST_SUITE_P(LookAlikes, RecoveryIgnores,
                         ::testing::Values(".todo.1.deleting", ".notes.txt.5.deleting",
                                           ".bashrc.2.deleting", ".image0003.jpg.7.deleting",
                                           ".IMAGE0003.JPG.7.deleting", ".Image003.jpg.7.deleting",
                                           ".Image00030.jpg.7.deleting",
                                           ".Image0003.jpeg.7.deleting",
                                           ".Image000x.jpg.7.deleting",
                                           ".Image0003.jpg.7x.deleting", ".Image0003.jpg..deleting",
                                           ".Image0003.jpg.deleting", ".x.Image0003.jpg.7.deleting",
                                           ".Image0003.jpg.7.Deleting"),
                         [](const auto& row) {
                             // Test names allow only letters, digits and underscores, so dots
                             // become '_'. The index keeps names apart that would turn out equal,
                             // as "a.b" and "a-b" both give "a_b".
                             std::string name;
                             for (const char ch : std::string_view(row.param))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name + "_" + std::to_string(row.index);
                         });

// An empty dummy that another program holds open for writing stands under the name that a
// stranded private file with content wants back. The dummy is being written: it stays, and
// so does the private file.
TEST(RecoveryOfAName, NeverReplacesADummyThatAnotherProgramHoldsOpen) {
    TempDir dir;
    const std::string aside =
        morlaken::removal::EmptyFileRemover::privateName("Image0009.jpg", "5");
    dir.write(aside, "JFIF");
    dir.write("Image0009.jpg", "");
    // The file is open but still empty during recovery, so its size gives no sign that it is in
    // use.
    const int writer = ::open(dir.file("Image0009.jpg").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    morlaken::recoverInterruptedDeletions(dir.path());
    ASSERT_EQ(::write(writer, "JPEG", 4), 4);
    struct stat st {};
    // fstat asks about the inode that was written, whatever now stands under the name. A link
    // count of 0 would mean that recovery had unlinked or replaced the file and its data would
    // vanish at close.
    ASSERT_EQ(::fstat(writer, &st), 0);
    ::close(writer);
    EXPECT_EQ(st.st_nlink, 1u) << "the picture being written still has its name";
    EXPECT_EQ(readFile(dir.file("Image0009.jpg")), "JPEG");
    EXPECT_EQ(readFile(dir.file(aside)), "JFIF");

    // Once nobody holds the dummy any more, the private file takes its place.
    dir.write("Image0009.jpg", "");
    morlaken::recoverInterruptedDeletions(dir.path());
    EXPECT_EQ(readFile(dir.file("Image0009.jpg")), "JFIF");
    EXPECT_FALSE(exists(dir.file(aside)));
}

// A run is killed with removals pending while another program is saving a picture into one
// of the moved dummies. Recovery at the next start removes what was meant to go and brings
// the picture back under its name.
TEST_F(Dummies, KilledRunIsRecoveredAndThePictureSavedMeanwhileSurvives) {
    constexpr int kCount = 100;
    for (int n = 0; n < kCount; ++n)
        dir.write(dummyFileName(n), "");
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t remover = ::fork();
    if (remover == 0) {
        DummyDeleteRun run(dir.path());
        for (int n = 0; n < kCount; ++n)
            run.deleteDummyFile(n);
        (void)!::write(started[1], "s", 1);
        // The child never calls finish(). SIGKILL ends it without running destructors, so the
        // moved files stay under their private names.
        for (;;)
            ::pause();
    }
    char c = 0;
    ASSERT_EQ(::read(started[0], &c, 1), 1);
    const std::vector<std::string> pending = privateNames(dir.path());
    // The first name is used for the picture and the last for the viewed file, so two are needed
    // to keep them apart.
    ASSERT_GE(pending.size(), 2u) << "the run holds removals open";

    // The picture program resolved the name just before the move: its open waits on the lease
    // and completes once the remover is gone.
    const std::string picture = pending.front();
    const pid_t painter = ::fork();
    if (painter == 0) {
        // The dummy has already been moved, so it is opened by its private name. What is written
        // belongs to the inode and follows it when recovery renames the file.
        const int fd = ::open(dir.file(picture).c_str(), O_WRONLY);
        const bool ok = fd >= 0 && ::write(fd, "JPEG", 4) == 4;
        ::_exit(ok && ::close(fd) == 0 ? 0 : 1);
    }
    ::kill(remover, SIGKILL);
    ::waitpid(remover, nullptr, 0);
    // After this wait the painter's text is written and its descriptor closed, so recovery must
    // keep the file for its content and not for an open holder.
    int status = -1;
    ::waitpid(painter, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A viewer holds another one open, empty, while the program starts again.
    const std::string viewed = pending.back();
    const int viewer = ::open(dir.file(viewed).c_str(), O_RDONLY);

    morlaken::recoverInterruptedDeletions(dir.path());
    ::close(viewer);

    EXPECT_EQ(privateNames(dir.path()), std::vector<std::string>{});
    // These names were made by the run itself, so there is a value to dereference:
    // ".Image0003.jpg.7.deleting" leads to "Image0003.jpg".
    const std::string pictureName = *morlaken::removal::EmptyFileRemover::originalName(picture);
    const std::string viewedName = *morlaken::removal::EmptyFileRemover::originalName(viewed);
    EXPECT_EQ(readFile(dir.file(pictureName)), "JPEG");
    EXPECT_TRUE(exists(dir.file(viewedName)));
    // Of the 100 files two stay, the picture and the empty file the viewer held open; the other 98
    // are gone.
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++left;
    EXPECT_EQ(left, 2u) << "every other dummy of the range is gone";
    ::close(started[0]);
    ::close(started[1]);
}

// Recovery in a second copy of the program must not take files from a run that is still
// going, nor disturb them: the run then deletes every one of them.
TEST_F(Dummies, RecoveryLeavesTheFilesOfARunningRemoverAlone) {
    for (int n = 0; n < 10; ++n)
        dir.write(dummyFileName(n), "");
    // "started" lets the parent wait until all ten files are moved; "go" keeps the run from
    // finishing before recovery has been through the directory.
    int started[2], go[2];
    ASSERT_EQ(::pipe(started), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t remover = ::fork();
    if (remover == 0) {
        DummyDeleteRun run(dir.path());
        for (int n = 0; n < 10; ++n)
            run.deleteDummyFile(n);
        (void)!::write(started[1], "s", 1);
        // The child's own checks would not reach the parent's report, so its result travels in the
        // exit code: 0 only when finish() counts ten.
        char g;
        (void)!::read(go[0], &g, 1);
        ::_exit(run.finish() == 10 ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(::read(started[0], &c, 1), 1);
    const std::vector<std::string> pending = privateNames(dir.path());
    ASSERT_EQ(pending.size(), 10u);
    morlaken::recoverInterruptedDeletions(dir.path());
    // Both lists are sorted, so equality means that recovery neither renamed nor removed a file of
    // the running process.
    EXPECT_EQ(privateNames(dir.path()), pending);
    (void)!::write(go[1], "g", 1);
    int status = -1;
    ::waitpid(remover, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run deleted all ten";
    EXPECT_EQ(privateNames(dir.path()), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no dummy got its name back";
    for (int fd : {started[0], started[1], go[0], go[1]})
        ::close(fd);
}

} // namespace
