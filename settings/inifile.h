#pragma once

// The program's settings file: an INI file read and written the way the Windows
// private-profile functions do it. It holds the path only; every call goes to the file.

#include "platform/exception.h"

#include <cstddef>
#include <string>

namespace morlaken {

class EIniFileException : public Exception {
public:
    using Exception::Exception;
};

class IniFile {
public:
    // No settings file is larger; a larger one is damaged.
    static constexpr std::size_t kMaxFileBytes = 1024 * 1024;

    explicit IniFile(std::string path) : path_(std::move(path)) {}
    const std::string& fileName() const { return path_; }

    // The value of `key` in `section`, or `fallback` when the file, the section or the key is
    // missing, the file cannot be read, is no regular file or is larger than kMaxFileBytes
    // (damaged). A key that is present with an empty value gives an empty text. The whole
    // value comes back, however long. Never fails.
    std::string readString(const std::string& section, const std::string& key,
                           const std::string& fallback) const;

    // Sets `key` in `section` to `value`, creating the file and the section when missing and
    // keeping every other line of the file byte for byte. The file is replaced as a whole, so
    // a failure leaves it exactly as it was. Throws EIniFileException
    // ("In <path> kann nicht geschrieben werden") when the file cannot be written, and for a
    // value that holds a line break or a NUL byte, which would break the file's lines. A
    // damaged file (larger than kMaxFileBytes) is kept beside it as "<path>.damaged" (the
    // first free "<path>.damaged.<n>" when that is taken) and a fresh file is written.
    void writeString(const std::string& section, const std::string& key, const std::string& value);

    // Writes out whatever is held of the file. Nothing is held, so this does nothing.
    void updateFile() {}

private:
    void keepDamagedFile() const;

    std::string path_;
};

} // namespace morlaken
