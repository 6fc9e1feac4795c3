/*
 * Finds the user's directories from the environment, the account database and the user-dirs.dirs
 * text, and tests or creates directories. picturesDirectory builds on configHome and
 * homeDirectory, and each of these lookups ends in a fallback. Nothing is cached, so a changed
 * variable counts at the next call.
 */
#include "settings/userdirs.h"

#include "platform/fs.h"
#include "platform/savefile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace morlaken {

namespace {

std::string withoutTrailingSlashes(std::string s) {
    // The size test keeps the root: "///" becomes "/", not an empty text.
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// The value of `key` in a user-dirs.dirs text: KEY="value", with $HOME at its start replaced.
std::string userDirsValue(std::string_view text, std::string_view key, const std::string& home) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        // Requiring =" right after the key keeps longer names with the same beginning from
        // matching.
        if (line.substr(0, key.size()) != key || line.substr(key.size(), 2) != "=\"")
            continue;
        line.remove_prefix(key.size() + 2);
        const auto close = line.find('"');
        if (close == std::string_view::npos)
            continue;
        std::string value(line.substr(0, close));
        // With the home directory "/home/u", "$HOME/Bilder" becomes "/home/u/Bilder".
        if (value.rfind("$HOME", 0) == 0)
            value = home + value.substr(5);
        // An empty or relative value does not end the search; a later line with the same key can
        // still count.
        if (!value.empty() && value.front() == '/')
            return value;
    }
    return {};
}

} // namespace

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return withoutTrailingSlashes(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return withoutTrailingSlashes(pw->pw_dir);
    return "/";
}

std::string configHome() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return withoutTrailingSlashes(config);
    return homeDirectory() + "/.config";
}

std::string picturesDirectory() {
    const std::string home = homeDirectory();
    int error = 0;
    if (const auto text = platform::readRegularFile(configHome() + "/user-dirs.dirs", &error)) {
        const std::string pictures =
            withoutTrailingSlashes(userDirsValue(*text, "XDG_PICTURES_DIR", home));
        if (!pictures.empty() && pictures != home && platform::isDirectory(pictures))
            return pictures;
    }
    return home;
}

// Adding an entry needs search permission as well as write permission. AT_EACCESS asks for the
// effective user, as a real open would.
bool isWritableDirectory(const std::string& dir) {
    return platform::isDirectory(dir) &&
           ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

int makeDirectories(const std::string& dir) {
    if (dir.empty() || platform::isDirectory(dir))
        return 0;
    const std::string path = withoutTrailingSlashes(dir);
    const auto slash = path.rfind('/');
    // Stops below the root: "/a" has its only slash at 0, so no empty parent is tried, and "a" has
    // none.
    if (slash != std::string::npos && slash > 0) {
        if (const int err = makeDirectories(path.substr(0, slash)))
            return err;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

} // namespace morlaken
