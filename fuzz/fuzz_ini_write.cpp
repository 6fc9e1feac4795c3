// The settings writer on arbitrary file bytes and values: the value reads back as written, and
// every other line of the file is kept byte for byte.
//
// Input: the value, a NUL byte, then the file. Line breaks in the value are turned into other
// bytes, as the settings file refuses them before it gets this far.

#include "settings/initext.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The lines of a text with their line ends: what must survive unchanged.
std::vector<std::string_view> linesOf(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        const auto nl = s.find('\n');
        const auto len = nl == std::string_view::npos ? s.size() : nl + 1;
        out.push_back(s.substr(0, len));
        s.remove_prefix(len);
    }
    return out;
}

void check(bool ok) {
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(bytes), size);
    const auto nul = input.find('\0');
    std::string value(input.substr(0, nul));
    const std::string_view data =
        nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    std::replace(value.begin(), value.end(), '\n', 'n');
    std::replace(value.begin(), value.end(), '\r', 'r');

    const std::string out = morlaken::iniWithValue(data, "Settings", "BaseDir", value);
    check(morlaken::iniValue(out, "Settings", "BaseDir") == value);

    // The old lines stand in the new text in their order, each byte for byte, except that
    // one key line was replaced, or one key line was inserted, or the section was appended;
    // a last line without a line end may have got one.
    const auto before = linesOf(data);
    const auto after = linesOf(out);
    const auto same = [&](std::size_t i, std::size_t j) {
        if (j >= after.size())
            return false;
        if (after[j] == before[i])
            return true;
        if (i + 1 != before.size() || before[i].back() == '\n' ||
            after[j].substr(0, before[i].size()) != before[i])
            return false;
        const std::string_view added = after[j].substr(before[i].size());
        return added == "\n" || added == "\r\n";
    };
    const auto sameFrom = [&](std::size_t i, std::size_t j) {
        for (; i < before.size(); ++i, ++j)
            if (!same(i, j))
                return false;
        return true;
    };
    std::size_t k = 0;
    while (k < before.size() && same(k, k))
        ++k;
    if (k == before.size())
        check(after.size() <= before.size() + 2);
    else
        check((after.size() == before.size() && sameFrom(k + 1, k + 1)) ||
              (after.size() == before.size() + 1 && sameFrom(k, k + 1)));
    return 0;
}
