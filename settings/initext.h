#pragma once

// The text of an INI file, read and changed the way the Windows private-profile functions do
// it: names ignore letter case, the first section and the first key of a name win, blanks
// around names and values and one pair of enclosing quotes are not part of them.

#include <optional>
#include <string>
#include <string_view>

namespace morlaken {

// The value of `key` in `section` of the file text `data`, or nothing when the section or
// the key is missing. A key that is present with an empty value gives an empty text.
std::optional<std::string> iniValue(std::string_view data, std::string_view section,
                                    std::string_view key);

// `data` with `key` in `section` set to `value`: the key's line is replaced, or added at the
// end of its section, or the section is appended. Every other byte stays as it was, and the
// file's line-end style is kept. A value whose edge blanks or enclosing quotes would not read
// back is written in quotes. `value` must hold no CR, LF or NUL.
std::string iniWithValue(std::string_view data, std::string_view section, std::string_view key,
                         std::string_view value);

} // namespace morlaken
