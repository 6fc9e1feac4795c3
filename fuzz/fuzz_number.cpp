// The number reader on arbitrary field texts and bounds: a number comes back within its
// bounds, and any other text reads as 0.
//
// Input: two 16-bit bounds, then the text; shorter inputs are texts for a field of 0 to 9999.

#include "dummies/numberfield.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    int min = 0, max = 9999;
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    if (size >= 4) {
        min = static_cast<std::int16_t>(bytes[0] | (bytes[1] << 8));
        max = static_cast<std::int16_t>(bytes[2] | (bytes[3] << 8));
        if (min > max)
            std::swap(min, max);
        text.remove_prefix(4);
    }
    const int value = morlaken::readFieldValue(text, min, max);
    if (morlaken::parseFieldNumber(text)) {
        if (value < min || value > max)
            std::abort();
    } else if (value != 0) {
        std::abort();
    }
    const int field = morlaken::readFieldValue(text, 0, 9999);
    if (field < 0 || field > 9999)
        std::abort();
    return 0;
}
