/*
 * Checks where the program keeps its settings file and which picture directory it starts with,
 * given the executable's directory and the program's id. The fixture builds a throwaway home and
 * install prefix and points HOME and XDG_CONFIG_HOME at them. Each test then varies what lies on
 * disk or in the environment, calls findSettingsPlace and compares the result.
 */
#include "settings/place.h"
#include "support/faults.h"
#include "support/tempdir.h"

#include <filesystem>
#include <gtest/gtest.h>

using morlaken::findSettingsPlace;
using morlaken::SettingsPlace;
using morlaken::test::ReadOnlyBind;
using morlaken::test::ScopedEnv;
using morlaken::test::TempDir;

namespace {

constexpr const char* kId = "de.norva.Morlaken";

// A user with a home, a configuration directory and a pictures directory, and a prefix into
// which the program may be installed.
class Place : public ::testing::Test {
protected:
    TempDir home;
    TempDir prefix;
    // Members are built in declaration order, so home has to stand above the two variables that
    // take their paths from it.
    ScopedEnv homeEnv{"HOME", home.path()};
    ScopedEnv configEnv{"XDG_CONFIG_HOME", home.file("conf")};
    // The trailing slash matters: the tests append "Morlaken.prp" directly, and expect this same
    // string as defaultBaseDir.
    std::string bin = prefix.file("bin/");

    void SetUp() override {
        home.mkdir("conf");
        home.mkdir("Bilder");
        home.write("conf/user-dirs.dirs",
                   "# written by xdg-user-dirs-update\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
        prefix.mkdir("bin");
    }
    void installDesktopEntry() const {
        prefix.mkdir("share/applications");
        prefix.write(std::string("share/applications/") + kId + ".desktop", "[Desktop Entry]\n");
    }
    SettingsPlace perUser() const {
        return {home.file("conf/Morlaken/Morlaken.prp"), home.file("Bilder/"), true};
    }
};

// Leaves preset out of the comparison; the test that expects one checks it separately.
void expectPlace(const SettingsPlace& got, const SettingsPlace& want) {
    EXPECT_EQ(got.file, want.file);
    EXPECT_EQ(got.defaultBaseDir, want.defaultBaseDir);
    EXPECT_EQ(got.perUser, want.perUser);
}

TEST_F(Place, CopyRunWhereItWasBuiltKeepsEverythingBesideTheExecutable) {
    expectPlace(findSettingsPlace(bin, kId), {bin + "Morlaken.prp", bin, false});
}

TEST_F(Place, InstalledCopyUsesTheUsersConfigurationAndPictures) {
    installDesktopEntry();
    expectPlace(findSettingsPlace(bin, kId), perUser());
}

TEST_F(Place, WritableSettingsFileBesideAnInstalledExecutableWins) {
    installDesktopEntry();
    prefix.write("bin/Morlaken.prp", "[Settings]\nBaseDir=/x/\n");
    expectPlace(findSettingsPlace(bin, kId), {bin + "Morlaken.prp", bin, false});
}

TEST_F(Place, DirectoryTheUserCannotWriteUsesTheUsersConfiguration) {
    // Written before the bind, since the directory takes no new file once it is read-only.
    prefix.write("bin/Morlaken.prp", "[Settings]\nBaseDir=/x/\n"); // on the medium, not writable
    ReadOnlyBind readOnly(prefix.file("bin"));
    if (!readOnly.mounted())
        GTEST_SKIP() << "cannot make a read-only bind mount here (needs root)";
    expectPlace(findSettingsPlace(bin, kId), perUser());
}

// An administrator's settings file beside a copy the user cannot write, installed or not:
// it gives the start value until the user has a file of their own, which then wins.
TEST_F(Place, UnwritableSettingsFileBesideTheExecutableIsThePresetUntilTheUserHasOne) {
    // The uninstalled pass has to come first: prefix outlives both passes, so a desktop entry
    // written once would still be there.
    for (const bool installed : {false, true}) {
        SCOPED_TRACE(installed ? "installed" : "a copy in a folder");
        if (installed)
            installDesktopEntry();
        prefix.write("bin/Morlaken.prp", "[Settings]\nBaseDir=/var/\n");
        ReadOnlyBind readOnly(prefix.file("bin"));
        if (!readOnly.mounted())
            GTEST_SKIP() << "cannot make a read-only bind mount here (needs root)";
        const SettingsPlace place = findSettingsPlace(bin, kId);
        expectPlace(place, perUser());
        EXPECT_EQ(place.preset, bin + "Morlaken.prp");
        EXPECT_EQ(place.startFile(), bin + "Morlaken.prp");
        home.mkdir("conf/Morlaken");
        home.write("conf/Morlaken/Morlaken.prp", "[Settings]\nBaseDir=/home/\n");
        // The same place object now answers differently, so startFile() looks at the disk when
        // called, not when the place was found.
        EXPECT_EQ(place.startFile(), place.file);
        // Otherwise the second pass would find the user's file and not start from the preset.
        std::filesystem::remove(home.file("conf/Morlaken/Morlaken.prp"));
    }
    EXPECT_EQ(SettingsPlace{}.startFile(), "");
}

TEST_F(Place, WithoutAConfiguredPicturesDirectoryTheHomeIsTheDefault) {
    installDesktopEntry();
    // Three cases: no entry at all, an entry for a directory that does not exist, and one that
    // names the home itself.
    for (const char* userDirs :
         {"", "XDG_PICTURES_DIR=\"$HOME/Fehlt\"\n", "XDG_PICTURES_DIR=\"$HOME/\"\n"}) {
        home.write("conf/user-dirs.dirs", userDirs);
        EXPECT_EQ(findSettingsPlace(bin, kId).defaultBaseDir, home.slash()) << userDirs;
    }
}

TEST_F(Place, EmptyConfigHomeMeansDotConfig) {
    installDesktopEntry();
    // Overrides the fixture's value for this test only.
    ScopedEnv empty("XDG_CONFIG_HOME", "");
    EXPECT_EQ(findSettingsPlace(bin, kId).file, home.file(".config/Morlaken/Morlaken.prp"));
}

} // namespace
