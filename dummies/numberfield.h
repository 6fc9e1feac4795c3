#pragma once

// How the number fields' texts are read.

#include <optional>
#include <string_view>

namespace morlaken {

// The whole number a field's text denotes: leading blanks, one sign, then decimal digits, or
// hexadecimal digits behind "$", "x" or "0x". Values stop growing at 2^40 (either sign), far
// beyond the int range. No value for any other text (empty, a lone sign, a decimal
// separator, letters, trailing blanks).
std::optional<long long> parseFieldNumber(std::string_view text);

// The value a handler reads: the number brought into min..max, or 0 when the text denotes no
// number.
int readFieldValue(std::string_view text, int min, int max);

} // namespace morlaken
