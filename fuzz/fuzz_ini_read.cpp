// The settings reader on arbitrary file bytes: it never fails, and a value it finds is one
// line of the file.

#include "settings/initext.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    for (const auto& [section, key] : {std::pair{"Settings", "BaseDir"}, std::pair{"", ""}}) {
        const auto value = morlaken::iniValue(data, section, key);
        if (value && (value->find('\n') != std::string::npos || value->size() > data.size()))
            std::abort();
    }
    return 0;
}
