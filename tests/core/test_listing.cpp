/*
 * Checks the rows that listJpgEntries returns for a directory: which names appear, which icon they
 * carry and in what order they stand. The Listing tests fill a temporary directory, list it
 * through the fixture's de_DE collator and compare whole rows, or just captions where the icon
 * does not matter. RowOrder repeats the order check under several locales, and the Collator test
 * asks the comparison directly.
 */
#include "dummies/listing.h"
#include "platform/collate.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <unistd.h>

using morlaken::kDummyIcon;
using morlaken::kPictureIcon;
using morlaken::listJpgEntries;
using morlaken::ListRow;
using morlaken::platform::Collator;
using morlaken::test::TempDir;

namespace {

std::vector<std::string> captions(const std::vector<ListRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.caption);
    return out;
}

// gtest builds a new fixture object for each test, so every test starts with its own directory and
// collator.
class Listing : public ::testing::Test {
protected:
    TempDir dir;
    Collator collator{"de_DE"};
    std::vector<ListRow> list(const std::string& base) const {
        return listJpgEntries(base, collator);
    }
};

TEST_F(Listing, MissingDirectoryFileAndDirectoryWithoutJpgGiveNoRows) {
    EXPECT_TRUE(list(dir.file("fehlt")).empty());
    dir.write("notes.txt", "x");
    EXPECT_TRUE(list(dir.path()).empty());
    dir.write("a.jpg", "x");
    EXPECT_TRUE(list(dir.file("a.jpg")).empty()) << "a file is no directory to search";
}

TEST_F(Listing, IconTellsEmptyEntriesFromPictures) {
    dir.write("Image0001.jpg", "");
    dir.write("Image0002.jpg", "JFIF");
    dir.write("leer.jpg", "");
    dir.mkdir("ordner.jpg");
    // The target does not exist, yet the link must still be listed, with the dummy icon. The next
    // link leads to a four-byte file and must get the picture icon, so the target counts, not the
    // link.
    ASSERT_EQ(::symlink("nirgends", dir.file("kaputt.jpg").c_str()), 0);
    ASSERT_EQ(::symlink("Image0002.jpg", dir.file("verweis.jpg").c_str()), 0);
    // Vector equality also checks the order, so these rows must stand in collation order.
    const std::vector<ListRow> expected = {
        {"Image0001.jpg", kDummyIcon}, {"Image0002.jpg", kPictureIcon},
        {"kaputt.jpg", kDummyIcon},    {"leer.jpg", kDummyIcon},
        {"ordner.jpg", kDummyIcon},    {"verweis.jpg", kPictureIcon}};
    EXPECT_EQ(list(dir.path()), expected);
}

TEST_F(Listing, MatchesJpgInAnyLetterCaseAndNothingElse) {
    for (const char* name : {"PHOTO.JPG", "mixed.JpG", ".hidden.jpg", ".jpg", "x.jpeg", "x.jpg.txt",
                             "jpg", "xjpg", "x.jp", "x.gif"})
        dir.write(name, "1");
    EXPECT_EQ(captions(list(dir.path())),
              (std::vector<std::string>{".hidden.jpg", ".jpg", "mixed.JpG", "PHOTO.JPG"}));
}

TEST_F(Listing, TrailingSeparatorRelativeAndBackslashTexts) {
    dir.write("a.jpg", "");
    // The literal holds one backslash, so the directory's name is four characters long.
    dir.mkdir("sub\\");
    dir.write("sub\\/b.jpg", "");
    EXPECT_EQ(captions(list(dir.slash())), captions(list(dir.path())));
    EXPECT_EQ(captions(list(dir.file("sub\\"))), std::vector<std::string>{"b.jpg"})
        << "a backslash is an ordinary character of a name here";
    // With a null buffer getcwd allocates the result, hence the free below. The working directory
    // belongs to the whole process and must be restored for later tests.
    char* old = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    EXPECT_EQ(captions(list("sub\\")), std::vector<std::string>{"b.jpg"});
    EXPECT_EQ(captions(list(".")), std::vector<std::string>{"a.jpg"});
    ASSERT_EQ(::chdir(old), 0);
    std::free(old);
    EXPECT_EQ(list(""), list("/")) << "an empty text lists the root directory";
}

TEST_F(Listing, NameThatIsNotUtf8IsListed) {
    dir.write("\xFF\xFE.jpg", "");
    dir.write("b.jpg", "");
    const auto rows = list(dir.path());
    ASSERT_EQ(rows.size(), 2u);
    // Searched for rather than indexed: where undecodable bytes sort is not part of this check.
    EXPECT_NE(std::find(rows.begin(), rows.end(), ListRow{"\xFF\xFE.jpg", kDummyIcon}), rows.end());
}

TEST_F(Listing, TwoRefillsOfAnUnchangedDirectoryAgree) {
    // 7919 shares no factor with 1000, so the 300 names are distinct but scattered: i = 1 gives
    // f919.jpg, i = 2 gives f838.jpg. Odd i writes one byte, even i none.
    for (int i = 0; i < 300; ++i)
        dir.write("f" + std::to_string(i * 7919 % 1000) + ".jpg", i % 2 ? "x" : "");
    EXPECT_EQ(list(dir.path()), list(dir.path()));
}

struct OrderCase {
    const char* name;
    std::vector<std::string> sorted;
};

class RowOrder : public ::testing::TestWithParam<std::tuple<std::string, OrderCase>> {};

TEST_P(RowOrder, IsWordSortWhateverTheLocale) {
    const auto& [locale, c] = GetParam();
    TempDir dir;
    // Create the files in reverse so the directory's own order cannot make the test pass.
    for (auto it = c.sorted.rbegin(); it != c.sorted.rend(); ++it)
        dir.write(*it, "");
    Collator collator(locale);
    EXPECT_EQ(captions(listJpgEntries(dir.path(), collator)), c.sorted);
}

// Four locales times seven cases. In DigitsOneByOne, Image10 precedes Image9 because 1 sorts
// before 9.
INSTANTIATE_TEST_SUITE_P(
    Examples, RowOrder,
    ::testing::Combine(
        ::testing::Values(std::string(), std::string("de_DE"), std::string("en_US"),
                          std::string("root")),
        ::testing::Values(
            OrderCase{"LettersBeforeCase", {"apple.jpg", "image0001.jpg", "Image0002.jpg"}},
            OrderCase{"LowerCaseFirst", {"bild.jpg", "Bild.jpg", "BILD.jpg"}},
            OrderCase{"DigitsOneByOne", {"Image10.jpg", "Image9.jpg"}},
            OrderCase{"DummyNumbers",
                      {"Image0000.jpg", "Image0009.jpg", "Image0010.jpg", "Image9999.jpg"}},
            OrderCase{"HyphenAndApostropheIgnored",
                      {"co_op.jpg", "co-op.jpg", "coop.jpg", "cooq.jpg"}},
            OrderCase{"Apostrophe", {"dono.jpg", "don't.jpg", "dont.jpg"}},
            OrderCase{"Umlauts", {"Apfel.jpg", "Äpfel.jpg", "Birne.jpg"}})),
    [](const auto& row) {
        // The empty locale needs a word of its own, or the test name would end in a bare
        // underscore.
        const std::string loc = std::get<0>(row.param).empty() ? "user" : std::get<0>(row.param);
        return std::get<1>(row.param).name + std::string("_") + loc;
    });

TEST(Collator, OrderIsTotalForNamesThatCollateEqual) {
    Collator c("de_DE");
    // Ignoring the hyphen makes these names equal, so a tie-break must decide, with opposite signs
    // when the arguments are swapped.
    EXPECT_LT(c.compare("co-op.jpg", "coop.jpg"), 0);
    EXPECT_GT(c.compare("coop.jpg", "co-op.jpg"), 0);
    EXPECT_EQ(c.compare("coop.jpg", "coop.jpg"), 0);
    EXPECT_NE(c.compare("\xFF.jpg", "\xFE.jpg"), 0);
}

} // namespace
