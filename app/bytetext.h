#pragma once

// Byte strings (file names, paths, settings values) shown and edited as text without losing
// a byte: valid UTF-8 becomes its characters, and every byte that is not part of valid UTF-8
// becomes one lone surrogate U+DC80..U+DCFF, which turns back into the same byte.

#include <QString>
#include <string>
#include <string_view>

namespace morlaken {

QString textFromBytes(std::string_view bytes);
std::string bytesFromText(const QString& text);

} // namespace morlaken
