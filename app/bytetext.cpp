/*
 * Turns byte strings into text and back. One direction cuts off a valid UTF-8 sequence at a time
 * and replaces each byte that starts none by a lone low surrogate; the other direction turns such
 * surrogates into single bytes and encodes the rest. Valid UTF-8 never decodes to a lone
 * surrogate, so the replacements cannot be mistaken for characters.
 */
#include "app/bytetext.h"

namespace morlaken {

namespace {

// Added to the byte, so 0xFF becomes U+DCFF. Bytes below 0x80 are valid by themselves and never
// get here.
constexpr char16_t kEscapeBase = 0xDC00;

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t validSequenceLength(std::string_view s) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative.
    const auto b = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Checks the length first, so a sequence cut off at the end counts as invalid and is not read
    // past.
    const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return i < s.size() && b(i) >= lo && b(i) <= hi;
    };
    // Needs a non-empty `s`; the caller's loop sees to that.
    const unsigned c = b(0);
    if (c < 0x80)
        return 1;
    // 0xC0 and 0xC1 could only begin overlong forms.
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // No overlong forms, no encoded surrogates.
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = c == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
        // Stops at U+10FFFF: F4 90 is refused.
        const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// For U+00E4 the two-byte branch gives C3 A4.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace

QString textFromBytes(std::string_view bytes) {
    QString out;
    out.reserve(static_cast<qsizetype>(bytes.size()));
    while (!bytes.empty()) {
        const std::size_t n = validSequenceLength(bytes);
        if (n == 0) {
            out.append(
                QChar(static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(bytes[0]))));
            // Only one byte is given up, so reading resumes right after it: E4 41 becomes U+DCE4
            // and "A".
            bytes.remove_prefix(1);
            continue;
        }
        out.append(QString::fromUtf8(bytes.data(), static_cast<qsizetype>(n)));
        bytes.remove_prefix(n);
    }
    return out;
}

std::string bytesFromText(const QString& text) {
    std::string out;
    out.reserve(static_cast<std::size_t>(text.size()));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        // Pairs must be tested before the escapes, since a low half can lie in their range:
        // U+1F480 is D83D DC80, and its second half alone would turn into the byte 0x80.
        if (QChar::isHighSurrogate(u) && i + 1 < text.size() &&
            QChar::isLowSurrogate(text[i + 1].unicode())) {
            appendUtf8(out, QChar::surrogateToUcs4(u, text[i + 1].unicode()));
            ++i;
        } else if (u >= kEscapeBase + 0x80 && u <= kEscapeBase + 0xFF) {
            out.push_back(static_cast<char>(u - kEscapeBase));
        } else if (QChar::isSurrogate(u)) {
            appendUtf8(out, 0xFFFD); // a lone surrogate of another origin has no bytes
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

} // namespace morlaken
