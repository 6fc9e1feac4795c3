#include "settings/inifile.h"

#include "platform/savefile.h"
#include "settings/initext.h"

#include <cerrno>

namespace morlaken {

std::string IniFile::readString(const std::string& section, const std::string& key,
                                const std::string& fallback) const {
    int error = 0;
    const auto data = platform::readRegularFile(path_, &error);
    if (!data)
        return fallback;
    return iniValue(*data, section, key).value_or(fallback);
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
    if (auto existing = platform::readRegularFile(path_, &error))
        data = std::move(*existing);
    else if (error != ENOENT)
        fail(); // a file that exists but cannot be read would be overwritten blindly

    if (platform::replaceFile(path_, iniWithValue(data, section, key, value)) != 0)
        fail();
}

} // namespace morlaken
