/*
 * Reads a number field in two steps: a strict parse that takes the whole text or nothing, then a
 * clamp into the caller's range.
 */
#include "dummies/numberfield.h"

#include <algorithm>

namespace morlaken {

std::optional<long long> parseFieldNumber(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') // blanks only: a tab is no blank
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // A sign or prefix with no digit behind it, such as "-" or "0x", ends here; a lone "0" stays
    // decimal.
    if (i == text.size())
        return std::nullopt;
    constexpr long long kLimit = 1LL << 40; // far beyond any field value; keeps the sum exact
    long long value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return std::nullopt;
        // Capping at every digit keeps the product within 2^44, so long texts cannot overflow,
        // while the loop still rejects a bad character further on.
        value = std::min(value * base + digit, kLimit);
    }
    return negative ? -value : value;
}

int readFieldValue(std::string_view text, int min, int max) {
    const auto n = parseFieldNumber(text);
    // This 0 skips the clamp, so it can lie outside min..max, for example when min is 5.
    if (!n)
        return 0;
    // Clamped as long long before narrowing, with min <= max required: "70000" in 0..9999 gives
    // 9999.
    return static_cast<int>(std::clamp<long long>(*n, min, max));
}

} // namespace morlaken
