/*
 * Chooses between keeping the settings beside the executable and keeping them in the user's
 * configuration directory. findSettingsPlace looks for a writable file beside the program first,
 * then for an installed layout, then at the directory's write access. startFile decides at each
 * call which file gives the start value. Nothing is created here.
 */
#include "settings/place.h"

#include "platform/fs.h"
#include "settings/userdirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morlaken {

namespace {

const char* const kFileName = "Morlaken.prp";

bool isWritableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

bool isInstalled(const std::string& programDir, const std::string& desktopId) {
    constexpr std::string_view bin = "/bin/";
    if (programDir.size() < bin.size() ||
        programDir.compare(programDir.size() - bin.size(), bin.size(), bin) != 0)
        return false;
    // The + 1 keeps the slash in front of "bin": "/usr/bin/" gives "/usr/", to which the share
    // path is appended directly.
    const std::string prefix = programDir.substr(0, programDir.size() - bin.size() + 1);
    struct stat st {};
    return ::stat((prefix + "share/applications/" + desktopId + ".desktop").c_str(), &st) == 0;
}

} // namespace

SettingsPlace findSettingsPlace(const std::string& programDir, const std::string& desktopId) {
    const std::string beside = programDir + kFileName;
    if (isWritableFile(beside) ||
        (!isInstalled(programDir, desktopId) && isWritableDirectory(programDir)))
        return {beside, programDir, false};
    SettingsPlace place{configHome() + "/Morlaken/" + kFileName, picturesDirectory() + "/", true};
    struct stat st {};
    if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        place.preset = beside;
    return place;
}

std::string SettingsPlace::startFile() const {
    struct stat st {};
    // lstat also finds a dangling link, which then counts as the user's own file and rules out the
    // preset.
    if (!perUser || preset.empty() || ::lstat(file.c_str(), &st) == 0)
        return file;
    return preset;
}

} // namespace morlaken
