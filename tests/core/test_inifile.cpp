#include "settings/inifile.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <random>

using morlaken::EIniFileException;
using morlaken::IniFile;
using morlaken::test::readFile;
using morlaken::test::TempDir;

namespace {

class IniFileTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("Morlaken.prp");
    IniFile ini{path};

    void put(const std::string& content) { dir.write("Morlaken.prp", content); }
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

TEST_F(IniFileTest, PresentButEmptyKeyGivesEmptyTextNotTheDefault) {
    put("[Settings]\nBaseDir=\n");
    EXPECT_EQ(read(), "");
    ini.writeString("Settings", "BaseDir", "");
    EXPECT_EQ(readFile(path), "[Settings]\nBaseDir=\n");
    EXPECT_EQ(read(), "");
}

TEST_F(IniFileTest, ValueAndDefaultAreCutAfter2047Bytes) {
    const std::string longValue(3000, 'v');
    put("[Settings]\nBaseDir=" + longValue + "\n");
    EXPECT_EQ(read(), longValue.substr(0, 2047));
    EXPECT_EQ(ini.readString("Settings", "Missing", std::string(2100, 'd')), std::string(2047, 'd'));
}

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

TEST_F(IniFileTest, WriteChangesOnlyTheKeyLineAndKeepsEveryOtherByte) {
    const std::string before = "\xEF\xBB\xBF; Kommentar\r\n[Andere]\r\nBaseDir=/nicht/hier/\r\n"
                               "[settings]\r\n  Farbe = blau  \r\nbasedir = /alt/\r\nX=1\r\n"
                               "[Letzte]\r\nY=2";
    put(before);
    ini.writeString("Settings", "BaseDir", "/neu/");
    const std::string after = readFile(path);
    std::string expected = before;
    expected.replace(expected.find("basedir = /alt/"), 15, "BaseDir=/neu/");
    EXPECT_EQ(after, expected);
    EXPECT_EQ(read(), "/neu/");
    EXPECT_EQ(ini.readString("Andere", "BaseDir", ""), "/nicht/hier/");
}

TEST_F(IniFileTest, MissingKeyIsAddedInsideItsSection) {
    put("[Settings]\nFarbe=blau\n\n[Andere]\nZ=3\n");
    ini.writeString("Settings", "BaseDir", "/a/");
    EXPECT_EQ(readFile(path), "[Settings]\nFarbe=blau\nBaseDir=/a/\n\n[Andere]\nZ=3\n");
}

TEST_F(IniFileTest, MissingSectionIsAppendedAfterALastLineWithoutLineEnd) {
    put("[Andere]\r\nZ=3");
    ini.writeString("Settings", "BaseDir", "/a/");
    EXPECT_EQ(readFile(path), "[Andere]\r\nZ=3\r\n[Settings]\r\nBaseDir=/a/\r\n");
}

class IniRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(IniRoundTrip, EveryWrittenValueReadsBack) {
    TempDir dir;
    IniFile ini(dir.file("s.ini"));
    ini.writeString("Settings", "BaseDir", GetParam());
    EXPECT_EQ(ini.readString("Settings", "BaseDir", "DEFAULT"), GetParam());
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

TEST_P(IniLineBreak, ValueThatWouldAddALineIsRefusedAndTheFileStaysAsItWas) {
    TempDir dir;
    const std::string path = dir.file("s.ini");
    dir.write("s.ini", "[Settings]\nBaseDir=/alt/\n");
    IniFile ini(path);
    EXPECT_THROW(ini.writeString("Settings", "BaseDir", GetParam()), EIniFileException);
    EXPECT_EQ(readFile(path), "[Settings]\nBaseDir=/alt/\n");
}

INSTANTIATE_TEST_SUITE_P(Breaks, IniLineBreak,
                         ::testing::Values(std::string("/a\n[Evil]\nKey=1"), std::string("/a\r/"),
                                           std::string("/a\0b", 4)));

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
    EXPECT_FALSE(morlaken::test::exists(dir.file("gibt")));
}

TEST_F(IniFileTest, BinaryGarbageIsNeitherMisreadNorLost) {
    std::mt19937 rng(42);
    std::string garbage(64 * 1024, '\0');
    for (char& c : garbage)
        c = static_cast<char>(rng() & 0xFF);
    // Make sure no accidental section of that name exists in the noise.
    for (std::size_t i = garbage.find("[Settings"); i != std::string::npos; i = garbage.find("[Settings"))
        garbage[i] = 'x';
    put(garbage);
    EXPECT_EQ(read(), "DEFAULT");
    ini.writeString("Settings", "BaseDir", "/a/");
    const std::string after = readFile(path);
    ASSERT_GE(after.size(), garbage.size());
    EXPECT_EQ(after.substr(0, garbage.size()), garbage);
    EXPECT_EQ(read(), "/a/");
}

TEST_F(IniFileTest, FiftyMegabyteFileIsReadAndWrittenWhole) {
    std::string big = "[Settings]\nBaseDir=/alt/\n[Ballast]\n";
    const std::string line = "Zeile=" + std::string(100, 'z') + "\n";
    while (big.size() < 50u * 1024 * 1024)
        big += line;
    put(big);
    EXPECT_EQ(read(), "/alt/");
    ini.writeString("Settings", "BaseDir", "/neu/lang/");
    std::string expected = big;
    expected.replace(11, 13, "BaseDir=/neu/lang/");
    EXPECT_TRUE(readFile(path) == expected);
}

} // namespace
