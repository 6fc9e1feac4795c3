#pragma once

// The program's settings file: an INI file read and written the way the Windows
// private-profile functions do it. It holds the path only; every call goes to the file.

#include "platform/exception.h"

#include <string>

namespace morlaken {

class EIniFileException : public Exception {
public:
    using Exception::Exception;
};

class IniFile {
public:
    static constexpr std::size_t kMaxValueLength = 2047;

    explicit IniFile(std::string path) : path_(std::move(path)) {}
    const std::string& fileName() const { return path_; }

    // The value of `key` in `section`, or `fallback` when the file, the section or the key is
    // missing or the file cannot be read. A key that is present with an empty value gives an
    // empty text. The result is cut after kMaxValueLength bytes. Never fails.
    std::string readString(const std::string& section, const std::string& key,
                           const std::string& fallback) const;

    // Sets `key` in `section` to `value`, creating the file and the section when missing and
    // keeping every other line of the file byte for byte. Throws EIniFileException
    // ("In <path> kann nicht geschrieben werden") when the file cannot be written, and for a
    // value that holds a line break or a NUL byte, which would break the file's lines.
    void writeString(const std::string& section, const std::string& key, const std::string& value);

    // Writes out whatever is held of the file. Nothing is held, so this does nothing.
    void updateFile() {}

private:
    std::string path_;
};

} // namespace morlaken
