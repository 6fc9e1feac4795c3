#include "settings/inifile.h"

#include "platform/rename.h"
#include "platform/savefile.h"
#include "settings/initext.h"

#include <cerrno>
#include <fcntl.h>

namespace morlaken {

std::string IniFile::readString(const std::string& section, const std::string& key,
                                const std::string& fallback) const {
    int error = 0;
    const auto data = platform::readRegularFile(path_, &error, kMaxFileBytes);
    if (!data)
        return fallback; // missing, unreadable, or too large to be a settings file: damaged
    return iniValue(*data, section, key).value_or(fallback);
}

void IniFile::keepDamagedFile() const {
    // "Morlaken.prp.damaged", or the first free "Morlaken.prp.damaged.<n>": an older damaged
    // file is never replaced.
    for (int n = 1; n <= 100; ++n) {
        const std::string kept =
            path_ + ".damaged" + (n == 1 ? std::string() : "." + std::to_string(n));
        const int err = platform::renameNoReplace(AT_FDCWD, path_, kept);
        if (err == 0)
            return;
        if (err != EEXIST)
            break;
    }
    throw EIniFileException("In " + path_ + " kann nicht geschrieben werden");
}

void IniFile::writeString(const std::string& section, const std::string& key,
                          const std::string& value) {
    const auto fail = [this] {
        throw EIniFileException("In " + path_ + " kann nicht geschrieben werden");
    };
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        fail();

    std::string data;
    int error = 0;
    if (auto existing = platform::readRegularFile(path_, &error, kMaxFileBytes))
        data = std::move(*existing);
    else if (error == EFBIG)
        keepDamagedFile(); // a fresh file takes its place
    else if (error != ENOENT)
        fail(); // a file that exists but cannot be read would be overwritten blindly

    if (platform::replaceFile(path_, iniWithValue(data, section, key, value)) != 0)
        fail();
}

} // namespace morlaken
