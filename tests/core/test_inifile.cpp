/*
 * Exercises reading and writing one INI key against real files on disk, and after most writes
 * compares the whole file byte for byte. A fixture hands its tests a private directory and a
 * reader/writer bound to one path in it, while the parameterized suites run a single check over a
 * table of inputs. The later tests put the file system into an awkward state first (full disk, no
 * inodes, mode bits, locks, a bind mount, a kill) and then check that the file holds either the
 * old text or the new one whole. Changing the user id and touching a FIFO happen in child
 * processes that report by exit status. Tests that need a mount or root skip themselves when they
 * can't have it.
 */
#include "settings/inifile.h"
#include "support/faults.h"
#include "support/tempdir.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

using morlaken::EIniFileException;
using morlaken::IniFile;
using morlaken::test::readFile;
using morlaken::test::TempDir;

namespace {

// GoogleTest builds a new fixture object for each test, so no file, mode bit or leftover from one
// test is seen by the next.
class IniFileTest : public ::testing::Test {
protected:
    // The order of these three members matters: `path` is computed from `dir` and `ini` is built
    // from `path`, and members are initialized in the order they are declared.
    TempDir dir;
    std::string path = dir.file("Morlaken.prp");
    // Built before the file exists. Tests put, truncate or replace the file afterwards and go on
    // using this object, so their expectations hold only if each call looks at the disk again.
    IniFile ini{path};

    void put(const std::string& content) { dir.write("Morlaken.prp", content); }
    // The fallback is a text that no test stores under this key, so a result of "DEFAULT" means
    // the key was not found, which an empty result does not.
    std::string read(const std::string& fallback = "DEFAULT") const {
        return ini.readString("Settings", "BaseDir", fallback);
    }
};

TEST_F(IniFileTest, MissingFileGivesTheDefaultAndAFreshFileHoldsExactlyTwoLines) {
    EXPECT_EQ(read("/opt/morlaken/"), "/opt/morlaken/");
    ini.writeString("Settings", "BaseDir", "/home/anna/Bilder/Dummies/");
    EXPECT_EQ(readFile(path), "[Settings]\nBaseDir=/home/anna/Bilder/Dummies/\n");
    EXPECT_EQ(read(), "/home/anna/Bilder/Dummies/");
}

// A key with nothing after the equals sign counts as found. Writing an empty value must likewise
// keep the line `BaseDir=`, because dropping it would turn the next read into the default.
TEST_F(IniFileTest, PresentButEmptyKeyGivesEmptyTextNotTheDefault) {
    put("[Settings]\nBaseDir=\n");
    EXPECT_EQ(read(), "");
    ini.writeString("Settings", "BaseDir", "");
    EXPECT_EQ(readFile(path), "[Settings]\nBaseDir=\n");
    EXPECT_EQ(read(), "");
}

TEST_F(IniFileTest, LongValueAndLongDefaultComeBackWhole) {
    // A path that has been cut names another directory, often an ancestor of the chosen one.
    const std::string longValue = "/" + std::string(4093, 'v') + "/";
    // The value is 1 + 4093 + 1 = 4095 characters long, and the default below has the same length,
    // so a fixed buffer shorter than that on either path would show up as a cut result.
    ini.writeString("Settings", "BaseDir", longValue);
    EXPECT_EQ(read(), longValue);
    EXPECT_EQ(ini.readString("Settings", "Missing", std::string(4095, 'd')),
              std::string(4095, 'd'));
}

// One row of the read table. `name` becomes part of the test's name, so it must be unique and made
// of letters and digits. `content` is a C string and therefore can't carry a NUL byte.
struct ReadCase {
    const char* name;
    const char* content;
    const char* expected;
};

class IniRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, FollowsThePrivateProfileRules) {
    TempDir dir;
    dir.write("s.ini", GetParam().content);
    EXPECT_EQ(IniFile(dir.file("s.ini")).readString("Settings", "BaseDir", "DEFAULT"),
              GetParam().expected);
}

// Some rows pin down less obvious rules. In QuotedValue one pair of quotes is taken off and the
// blanks inside survive. In FirstSectionWins the search ends with the first [Settings], so the key
// in the second one is not found and the default comes back. In EqualsInValue the line is split at
// its first equals sign, giving `/a=b/`.
INSTANTIATE_TEST_SUITE_P(
    Variants, IniRead,
    ::testing::Values(
        ReadCase{"Plain", "[Settings]\nBaseDir=/a/\n", "/a/"},
        ReadCase{"CrLf", "[Settings]\r\nBaseDir=/a/\r\n", "/a/"},
        ReadCase{"NoFinalLineEnd", "[Settings]\nBaseDir=/a/", "/a/"},
        ReadCase{"ByteOrderMark", "\xEF\xBB\xBF[Settings]\nBaseDir=/a/\n", "/a/"},
        ReadCase{"BlanksAroundNamesAndValue", "  [ Settings ]  \n  BaseDir  =  /a/  \n", "/a/"},
        ReadCase{"NamesIgnoreCase", "[SETTINGS]\nbasedir=/a/\n", "/a/"},
        ReadCase{"QuotedValue", "[Settings]\nBaseDir=\" /a b/ \"\n", " /a b/ "},
        ReadCase{"FirstKeyWins", "[Settings]\nBaseDir=/first/\nBaseDir=/second/\n", "/first/"},
        ReadCase{"FirstSectionWins", "[Settings]\nOther=1\n[Settings]\nBaseDir=/second/\n",
                 "DEFAULT"},
        ReadCase{"LinesWithoutEquals", "[Settings]\ngarbage line\n;comment\nBaseDir=/a/\n", "/a/"},
        ReadCase{"KeyInOtherSection", "[Other]\nBaseDir=/x/\n[Settings]\nKey=1\n", "DEFAULT"},
        ReadCase{"CommentedOutKey", "[Settings]\n;BaseDir=/x/\n", "DEFAULT"},
        ReadCase{"EqualsInValue", "[Settings]\nBaseDir=/a=b/\n", "/a=b/"},
        ReadCase{"EmptyFile", "", "DEFAULT"},
        ReadCase{"UnclosedSection", "[Settings\nBaseDir=/a/\n", "DEFAULT"}),
    [](const auto& row) { return std::string(row.param.name); });

// The input mixes what a careless rewrite would normalize: a byte order mark, CRLF ends, odd
// spacing, the same key in an earlier section, and a last line without a line end. `[settings]`
// and `basedir` must be matched without regard to case.
TEST_F(IniFileTest, WriteChangesOnlyTheKeyLineAndKeepsEveryOtherByte) {
    const std::string before = "\xEF\xBB\xBF; Kommentar\r\n[Andere]\r\nBaseDir=/nicht/hier/\r\n"
                               "[settings]\r\n  Farbe = blau  \r\nbasedir = /alt/\r\nX=1\r\n"
                               "[Letzte]\r\nY=2";
    put(before);
    ini.writeString("Settings", "BaseDir", "/neu/");
    const std::string after = readFile(path);
    std::string expected = before;
    // `basedir = /alt/` is 7 + 3 + 5 = 15 characters, so the replacement stops before the `\r\n`,
    // which must stay. The new line takes the caller's spelling of the key and loses the blanks
    // around the equals sign.
    expected.replace(expected.find("basedir = /alt/"), 15, "BaseDir=/neu/");
    EXPECT_EQ(after, expected);
    EXPECT_EQ(read(), "/neu/");
    EXPECT_EQ(ini.readString("Andere", "BaseDir", ""), "/nicht/hier/");
}

// The new key goes directly after the last line with text in its section, so the blank line that
// separates it from [Andere] stays where it was.
TEST_F(IniFileTest, MissingKeyIsAddedInsideItsSection) {
    put("[Settings]\nFarbe=blau\n\n[Andere]\nZ=3\n");
    ini.writeString("Settings", "BaseDir", "/a/");
    EXPECT_EQ(readFile(path), "[Settings]\nFarbe=blau\nBaseDir=/a/\n\n[Andere]\nZ=3\n");
}

// The unfinished last line must be ended first, or the section header would become part of `Z=3`.
// The line end used for it and for the new lines is the CRLF already found in the file.
TEST_F(IniFileTest, MissingSectionIsAppendedAfterALastLineWithoutLineEnd) {
    put("[Andere]\r\nZ=3");
    ini.writeString("Settings", "BaseDir", "/a/");
    EXPECT_EQ(readFile(path), "[Andere]\r\nZ=3\r\n[Settings]\r\nBaseDir=/a/\r\n");
}

// Values that the reading rules would alter if they were stored bare: outer blanks are trimmed and
// a surrounding pair of quotes is removed. The writer has to protect such values so that they come
// back unchanged.
class IniRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(IniRoundTrip, EveryWrittenValueReadsBack) {
    TempDir dir;
    IniFile ini(dir.file("s.ini"));
    ini.writeString("Settings", "BaseDir", GetParam());
    EXPECT_EQ(ini.readString("Settings", "BaseDir", "DEFAULT"), GetParam());
    // The first write adds the section and key to a file that doesn't exist yet, while this one
    // replaces a line, so both ways of writing have to protect the value.
    ini.writeString("Settings", "BaseDir", GetParam()); // rewriting an existing key
    EXPECT_EQ(ini.readString("Settings", "BaseDir", "DEFAULT"), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Paths, IniRoundTrip,
                         ::testing::Values("", "/", "/home/anna/Bilder/", "relativ/pfad",
                                           " /vorne/blank", "/hinten/blank ", "\t",
                                           "\"/in quotes/\"", "'/einfach/'", "\"", "/a=b/",
                                           "[Settings]", ";kein Kommentar", "C:\\Bilder\\",
                                           "/Bilder/Über/ß/", "\xFF\xFE/kaputt",
                                           std::string(2047, 'p')));

class IniLineBreak : public ::testing::TestWithParam<std::string> {};

// A line break inside a value would be read back as further lines. The first input, for example,
// would add a section [Evil] with a key of its own. The refusal must come before the file is
// touched.
TEST_P(IniLineBreak, ValueThatWouldAddALineIsRefusedAndTheFileStaysAsItWas) {
    TempDir dir;
    const std::string path = dir.file("s.ini");
    dir.write("s.ini", "[Settings]\nBaseDir=/alt/\n");
    IniFile ini(path);
    EXPECT_THROW(ini.writeString("Settings", "BaseDir", GetParam()), EIniFileException);
    EXPECT_EQ(readFile(path), "[Settings]\nBaseDir=/alt/\n");
}

// The length 4 is needed for the last value: without it the string would end at the NUL and become
// the harmless `/a`, which is not refused.
INSTANTIATE_TEST_SUITE_P(Breaks, IniLineBreak,
                         ::testing::Values(std::string("/a\n[Evil]\nKey=1"), std::string("/a\r/"),
                                           std::string("/a\0b", 4)));

// Reading and writing differ on purpose here: a read that can't get at a file falls back to the
// default, whereas a failed write must be reported, with the path in the message as it was given
// to the constructor.
TEST_F(IniFileTest, DirectoryInPlaceOfTheFileReadsTheDefaultAndWriteFailsWithThePath) {
    dir.mkdir("Morlaken.prp");
    EXPECT_EQ(read(), "DEFAULT");
    try {
        ini.writeString("Settings", "BaseDir", "/a/");
        FAIL() << "write into a directory succeeded";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(std::string(e.what()), "In " + path + " kann nicht geschrieben werden");
    }
}

TEST(IniFile, MissingParentDirectoryFailsToWrite) {
    TempDir dir;
    IniFile ini(dir.file("gibt/es/nicht/Morlaken.prp"));
    EXPECT_THROW(ini.writeString("Settings", "BaseDir", "/a/"), EIniFileException);
    // The writer doesn't create parent directories, not even the first missing one.
    EXPECT_FALSE(morlaken::test::exists(dir.file("gibt")));
}

TEST_F(IniFileTest, BinaryGarbageIsNeitherMisreadNorLost) {
    std::mt19937 rng(42);
    // The fixed seed makes the noise the same on every run, so a failure can be repeated.
    std::string garbage(64 * 1024, '\0');
    for (char& c : garbage)
        c = static_cast<char>(rng() & 0xFF);
    // Make sure no accidental section of that name exists in the noise.
    for (std::size_t i = garbage.find("[Settings"); i != std::string::npos;
         i = garbage.find("[Settings"))
        garbage[i] = 'x';
    put(garbage);
    EXPECT_EQ(read(), "DEFAULT");
    ini.writeString("Settings", "BaseDir", "/a/");
    const std::string after = readFile(path);
    // Has to be an ASSERT and come first: the noise must still be there in full, as a prefix, with
    // the new section somewhere behind it.
    ASSERT_GE(after.size(), garbage.size());
    EXPECT_EQ(after.substr(0, garbage.size()), garbage);
    EXPECT_EQ(read(), "/a/");
}

TEST_F(IniFileTest, FileUpToTheBoundIsReadAndWrittenWhole) {
    std::string big = "[Settings]\nBaseDir=/alt/\n[Ballast]\n";
    const std::string line = "Zeile=" + std::string(100, 'z') + "\n";
    // Fills the file to just under the limit. The 16 spare bytes leave room for the write below,
    // which makes the text 5 bytes longer (`/neu/lang/` for `/alt/`), so the new text is still
    // within the bound.
    while (big.size() + line.size() <= IniFile::kMaxFileBytes - 16)
        big += line;
    put(big);
    EXPECT_EQ(read(), "/alt/");
    ini.writeString("Settings", "BaseDir", "/neu/lang/");
    std::string expected = big;
    // Offset 11 is the length of `[Settings]` plus its newline, and 13 is the length of
    // `BaseDir=/alt/`.
    expected.replace(11, 13, "BaseDir=/neu/lang/");
    EXPECT_TRUE(readFile(path) == expected);
}

// A file far larger than any settings file (sparse, so it costs no disk) is damaged: the start
// takes the default, and the close keeps the damaged file aside and writes a fresh one. A
// second damaged file does not replace the first one kept.
TEST_F(IniFileTest, FileTooLargeToBeSettingsIsKeptAsideAndAFreshOneWritten) {
    // Each pass damages the file anew and names the copy expected from it. The second pass finds
    // the first name taken and must go on to `.damaged.2`.
    for (const char* kept : {"Morlaken.prp.damaged", "Morlaken.prp.damaged.2"}) {
        SCOPED_TRACE(kept);
        put("[Settings]\nBaseDir=/alt/\n");
        // Extends the file to 200 GiB without writing data. The LL suffix is needed because the
        // product doesn't fit in a 32-bit int.
        ASSERT_EQ(::truncate(path.c_str(), 200LL * 1024 * 1024 * 1024), 0);
        EXPECT_EQ(read(), "DEFAULT");
        ini.writeString("Settings", "BaseDir", "/neu/");
        EXPECT_EQ(readFile(path), "[Settings]\nBaseDir=/neu/\n");
        struct stat st {};
        ASSERT_EQ(::stat(dir.file(kept).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 200LL * 1024 * 1024 * 1024) << "kept as it was";
    }
    struct stat st {};
    EXPECT_EQ(::stat(dir.file("Morlaken.prp.damaged").c_str(), &st), 0)
        << "the first one kept stays";
}

// Every name in `dir` other than those listed.
std::vector<std::string> othersIn(const std::string& dir,
                                  std::initializer_list<std::string> known) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end())
            out.push_back(name);
    }
    return out;
}

// The old file must be in place before the disk is filled, since afterwards there is no room for
// it. The 8002-character value then can't be stored, and the failed attempt may leave neither a
// changed file nor a temporary one. The same object must succeed once there is room again.
TEST(IniFileFullDisk, FailedWriteLeavesTheOldFileWholeAndTheRetryWritesIt) {
    morlaken::test::SmallTmpfs disk(256 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    const std::string path = disk.dir().file("Morlaken.prp");
    const std::string before =
        "[Settings]\nBaseDir=/kurz/\n[Andere]\nWert=" + std::string(3000, 'a') + "\n";
    disk.dir().write("Morlaken.prp", before);
    disk.fill();
    IniFile ini(path);
    const std::string longer = "/" + std::string(8000, 'l') + "/";
    EXPECT_THROW(ini.writeString("Settings", "BaseDir", longer), EIniFileException);
    EXPECT_TRUE(readFile(path) == before);
    EXPECT_EQ(othersIn(disk.dir().path(), {"Morlaken.prp", "ballast"}), std::vector<std::string>{});

    disk.unfill();
    ini.writeString("Settings", "BaseDir", longer);
    std::string expected = before;
    // 14 is the length of `BaseDir=/kurz/`, which follows the 11 characters of the section line.
    expected.replace(11, 14, "BaseDir=" + longer);
    EXPECT_TRUE(readFile(path) == expected);
}

TEST(IniFileFullDisk, FailedFirstWriteLeavesNoFile) {
    morlaken::test::SmallTmpfs disk(64 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    disk.fill();
    IniFile ini(disk.dir().file("Morlaken.prp"));
    EXPECT_THROW(ini.writeString("Settings", "BaseDir", "/home/anna/Bilder/"), EIniFileException);
    EXPECT_EQ(othersIn(disk.dir().path(), {"ballast"}), std::vector<std::string>{});
}

// Covers the fallback in three steps: a longer text that fits, a shorter one, and one that doesn't
// fit. The last must be refused before the file is changed, because writing in place has no old
// copy to return to.
TEST(IniFileFullDisk, DirectoryWithoutRoomForANewFileIsWrittenInPlaceOnlyWhenTheTextFits) {
    // No inode left: no temporary file can be made, but the file itself can grow as long as
    // there are blocks for it.
    morlaken::test::SmallTmpfs disk(64 * 1024, ",nr_inodes=3");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    const std::string path = disk.dir().file("Morlaken.prp");
    const std::string before = "[Settings]\r\nBaseDir=/alt/\r\n[Andere]\r\nX=1\r\n";
    disk.dir().write("ballast", ""); // filled later, when its inode is all it can get
    disk.dir().write("Morlaken.prp", before);
    // Ten attempts are more than the three inodes allowed, so the limit is reached whatever has
    // been used already.
    for (int i = 0; i < 10; ++i) // use up the inodes
        disk.dir().write("f" + std::to_string(i), "");
    IniFile ini(path);
    ini.writeString("Settings", "BaseDir", "/ein/etwas/laengerer/Pfad/");
    EXPECT_EQ(readFile(path),
              "[Settings]\r\nBaseDir=/ein/etwas/laengerer/Pfad/\r\n[Andere]\r\nX=1\r\n");
    // Going from a long value to a short one also checks that the file is cut to its new length;
    // otherwise the end of the earlier text would remain after `X=1`.
    ini.writeString("Settings", "BaseDir", "/k/");
    EXPECT_EQ(readFile(path), "[Settings]\r\nBaseDir=/k/\r\n[Andere]\r\nX=1\r\n");

    const std::string now = readFile(path);
    disk.fill();
    EXPECT_THROW(ini.writeString("Settings", "BaseDir", "/" + std::string(9000, 'x')),
                 EIniFileException);
    EXPECT_TRUE(readFile(path) == now);
}

TEST_F(IniFileTest, PermissionBitsAreKeptAndALinkIsWrittenThrough) {
    dir.write("echt.prp", "[Settings]\nBaseDir=/alt/\n");
    ::chmod(dir.file("echt.prp").c_str(), 0640);
    // The link target is relative, so it resolves within the link's own directory. A rename onto
    // `path` itself would replace the link with a plain file and leave `echt.prp` with the old
    // value.
    std::filesystem::create_symlink("echt.prp", path);
    ini.writeString("Settings", "BaseDir", "/neu/");
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(readFile(dir.file("echt.prp")), "[Settings]\nBaseDir=/neu/\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("echt.prp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(othersIn(dir.path(), {"echt.prp", "Morlaken.prp"}), std::vector<std::string>{});
}

// Writes `value` as an ordinary user, for whom permission bits count (they do not stop root).
enum class AsUser { written, refused, noUser };
// The user id is given up in a child process because a process that has left root this way can't
// go back, and the test still needs root. The outcome travels as the exit status. `noUser` differs
// from both other outcomes, so a failed setuid fails the caller's check instead of passing for a
// refusal.
AsUser writeAsNobody(IniFile& ini, const std::string& value) {
    const int status = morlaken::test::inChild([&] {
        if (::setuid(morlaken::test::kNobody) != 0)
            return static_cast<int>(AsUser::noUser);
        try {
            ini.writeString("Settings", "BaseDir", value);
            return static_cast<int>(AsUser::written);
        } catch (const EIniFileException&) {
            return static_cast<int>(AsUser::refused);
        }
    });
    return static_cast<AsUser>(status);
}

TEST_F(IniFileTest, ReadOnlyFileIsNotReplacedEvenInAWritableDirectory) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // With the directory open to everyone, a rename would succeed despite the file's mode, since
    // renaming needs rights on the directory and not on the file. The writer therefore has to
    // check the file's own permission.
    put("[Settings]\nBaseDir=/alt/\n");
    ::chmod(path.c_str(), 0444);
    ::chmod(dir.path().c_str(), 0777);
    EXPECT_EQ(writeAsNobody(ini, "/neu/"), AsUser::refused);
    EXPECT_EQ(readFile(path), "[Settings]\nBaseDir=/alt/\n");
}

TEST_F(IniFileTest, DirectoryThatTakesNoNewFileGetsTheWritableFileRewrittenInPlace) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // The reverse of the read-only case: the user owns the file but may not create a temporary one
    // beside it. The longer value makes the file grow, so the section after it has to move.
    put("[Settings]\nBaseDir=/alt/\n[Andere]\nX=1\n");
    ::chown(path.c_str(), morlaken::test::kNobody, morlaken::test::kNobody);
    ::chmod(dir.path().c_str(), 0755); // owned by root: the user may not add a file here
    EXPECT_EQ(writeAsNobody(ini, "/ein/laengerer/Pfad/"), AsUser::written);
    EXPECT_EQ(readFile(path), "[Settings]\nBaseDir=/ein/laengerer/Pfad/\n[Andere]\nX=1\n");
}

// The read-only case of the settings file: no write bit at all. Root may write anything, but
// the program refuses such a file whoever runs it, as it refuses to delete such a dummy.
// A settings file that is a mount point of its own (a file bind-mounted there, as containers
// and some sync tools do) cannot be replaced by a rename (EBUSY): it is written in place.
TEST_F(IniFileTest, FileThatCannotBeReplacedByARenameIsWrittenInPlace) {
    dir.write("echt.prp", "[Andere]\nX=1\n[Settings]\nBaseDir=/alt/\n");
    // A bind mount of a file needs an existing file to be mounted on, and an empty one is enough.
    put("");
    if (::mount(dir.file("echt.prp").c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount a file here (needs root)";
    ini.writeString("Settings", "BaseDir", "/neu/");
    // Must be read before the unmount, after which `path` shows the empty file underneath again.
    const std::string seen = readFile(path);
    ::umount2(path.c_str(), MNT_DETACH);
    EXPECT_EQ(seen, "[Andere]\nX=1\n[Settings]\nBaseDir=/neu/\n");
    EXPECT_EQ(readFile(dir.file("echt.prp")), seen);
    EXPECT_EQ(othersIn(dir.path(), {"echt.prp", "Morlaken.prp"}), std::vector<std::string>{});
}

TEST_F(IniFileTest, FileWithoutAnyWriteBitIsNeverWritten) {
    // After the refusal the write bit is restored and the same object writes successfully, so a
    // refusal leaves nothing behind that blocks later writes.
    put("[Settings]\nBaseDir=/alt/\n");
    ::chmod(path.c_str(), 0444);
    EXPECT_THROW(ini.writeString("Settings", "BaseDir", "/neu/"), EIniFileException);
    EXPECT_EQ(readFile(path), "[Settings]\nBaseDir=/alt/\n");
    ::chmod(path.c_str(), 0644);
    ini.writeString("Settings", "BaseDir", "/neu/");
    EXPECT_EQ(readFile(path), "[Settings]\nBaseDir=/neu/\n");
}

// Another program keeps the settings file locked while the close must write it in place: the
// write waits a little, then fails like any failed write, and the next close succeeds once the
// lock is gone.
TEST(IniFileFullDisk, InPlaceWriteWaitsOnlyAWhileForAnotherProgramsLock) {
    morlaken::test::SmallTmpfs disk(64 * 1024, ",nr_inodes=3");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    const std::string path = disk.dir().file("Morlaken.prp");
    const std::string before = "[Settings]\nBaseDir=/alt/\n";
    disk.dir().write("Morlaken.prp", before);
    for (int i = 0; i < 10; ++i) // use up the inodes: only the in-place write is left
        disk.dir().write("f" + std::to_string(i), "");
    // Two pipes set the order: the child reports on `locked` once it holds the lock, and keeps it
    // until a byte arrives on `release`. Without the first, the write could run before the lock is
    // taken and succeed.
    int locked[2], release[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = morlaken::test::startChild([&] {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            return 1;
        (void)!::write(locked[1], "l", 1);
        ::alarm(10); // never longer, whatever the writer does
        char c;
        (void)!::read(release[0], &c, 1);
        return 0;
    });
    char c;
    ASSERT_EQ(::read(locked[0], &c, 1), 1);
    IniFile ini(path);
    EXPECT_THROW(ini.writeString("Settings", "BaseDir", "/neu/"), EIniFileException);
    EXPECT_EQ(readFile(path), before);
    (void)!::write(release[1], "r", 1);
    // Waits for the child to end, since its lock goes with its last open descriptor. Retrying
    // straight after the release byte could still meet the lock.
    morlaken::test::exitStatusOf(holder);
    ini.writeString("Settings", "BaseDir", "/neu/");
    EXPECT_EQ(readFile(path), "[Settings]\nBaseDir=/neu/\n");
    for (int fd : {locked[0], locked[1], release[0], release[1]})
        ::close(fd);
}

// Temporary files that writers killed mid-write left behind go with the next successful write,
// and only those: of the writer's own pattern, stale, and held by nobody.
TEST_F(IniFileTest, StaleTemporaryFilesOfKilledWritersAreRemoved) {
    // `old` and `locked` describe how the file is set up, and `removed` is what is expected of it.
    // Just the first row has the right name, is old and is unlocked, so it alone goes.
    struct Leftover {
        const char* name;
        bool old;
        bool locked;
        bool removed;
    };
    const std::vector<Leftover> leftovers = {
        {".Morlaken.prp.123456789.tmp", true, false, true},
        {".Morlaken.prp.42.tmp", false, false, false}, // a writer may still be at it
        {".Morlaken.prp.77.tmp", true, true, false},   // a running writer holds it
        {".Morlaken.prp.x7.tmp", true, false, false},  // not the writer's pattern
        {".Morlaken.prp..tmp", true, false, false},
        {".Andere.prp.5.tmp", true, false, false},
        {"Morlaken.prp.5.tmp", true, false, false},
    };
    put("[Settings]\nBaseDir=/alt/\n");
    std::vector<int> held;
    for (const auto& l : leftovers) {
        dir.write(l.name, "[Settings]\nBaseDir=/halb");
        if (l.old) {
            // Sets both times to 120 seconds ago. This has to follow the write of the content,
            // which would set the modification time to now.
            const timespec twoMinutesAgo[2] = {{::time(nullptr) - 120, 0},
                                               {::time(nullptr) - 120, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(l.name).c_str(), twoMinutesAgo, 0), 0);
        }
        if (l.locked) {
            // flock belongs to the open file description, so a lock held here also conflicts with
            // the writer's own open in this same process. The descriptors stay open until the
            // result has been checked.
            held.push_back(::open(dir.file(l.name).c_str(), O_RDONLY));
            ASSERT_EQ(::flock(held.back(), LOCK_EX), 0);
        }
    }
    ini.writeString("Settings", "BaseDir", "/neu/");
    for (const auto& l : leftovers)
        EXPECT_EQ(morlaken::test::exists(dir.file(l.name)), !l.removed) << l.name;
    for (int fd : held)
        ::close(fd);
}

// Opening a FIFO in the ordinary way blocks until the other end is opened, so both calls run in a
// child whose alarm ends it after 10 seconds. The final lstat checks that the FIFO was not
// replaced by a regular file.
TEST_F(IniFileTest, FifoReadsAsMissingAndRefusesTheWriteWithoutWaiting) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    // Nobody opens the other end: any wait on it would last for ever.
    const int status = morlaken::test::inChild([&] {
        ::alarm(10);
        if (read() != "DEFAULT")
            return 1;
        try {
            ini.writeString("Settings", "BaseDir", "/a/");
            return 1;
        } catch (const EIniFileException&) {
            return 0;
        }
    });
    EXPECT_EQ(status, 0);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The two texts a file can hold while a writer alternates between a long and a short value.
struct Alternation {
    std::string tail = "[Andere]\nWert=" + std::string(512 * 1024, 'w') + "\n";
    std::string longValue = "/" + std::string(300 * 1024, 'l') + "/";
    std::string shortValue = "/k/";
    std::string with(const std::string& v) const {
        return "[Settings]\nBaseDir=" + v + "\n" + tail;
    }
};

TEST_F(IniFileTest, KillDuringAWriteLeavesTheOldTextOrTheNewOneWhole) {
    const Alternation a;
    put(a.with(a.shortValue));
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        const pid_t child = ::fork();
        if (child == 0) {
            // The child never leaves this loop and is ended by the kill alone, so it doesn't run
            // the rest of the test.
            for (int i = 0;; ++i)
                ini.writeString("Settings", "BaseDir", i % 2 ? a.shortValue : a.longValue);
        }
        // Waits between 2 and just under 22 milliseconds, so the kills land at different points of
        // a write. The child is reaped before the file is read, so nothing changes it any more.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const std::string now = readFile(path);
        ASSERT_TRUE(now == a.with(a.shortValue) || now == a.with(a.longValue)) << "round " << round;
    }
}

TEST_F(IniFileTest, TwoCopiesClosingAtOnceKeepTheOtherSections) {
    const Alternation a;
    put(a.with(a.shortValue));
    // Even passes write `second` and odd ones `first`, so a writer starts with `second` and, after
    // 40 passes, ends with `first`. The two children thus start and finish with opposite values,
    // and either may be last, which is why both texts are accepted at the end.
    auto writer = [&](const std::string& first, const std::string& second) {
        return morlaken::test::startChild([&] {
            for (int i = 0; i < 40; ++i)
                ini.writeString("Settings", "BaseDir", i % 2 ? first : second);
            return 0;
        });
    };
    const pid_t one = writer(a.shortValue, a.longValue);
    const pid_t other = writer(a.longValue, a.shortValue);
    EXPECT_EQ(morlaken::test::exitStatusOf(one), 0);
    EXPECT_EQ(morlaken::test::exitStatusOf(other), 0);
    const std::string now = readFile(path);
    EXPECT_TRUE(now == a.with(a.shortValue) || now == a.with(a.longValue));
}

} // namespace
