#include "platform/collate.h"

#include <algorithm>
#include <numeric>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

namespace morlaken::platform {

struct Collator::Impl {
    UCollator* coll = nullptr;
    ~Impl() {
        if (coll)
            ucol_close(coll);
    }
};

namespace {

// The user's collation locale as ICU derives it from the process locale. The C and POSIX
// locales name no language; ICU maps them to "en_US_POSIX", whose collation is plain code
// point order, so they get the root collation instead.
std::string userCollationLocale() {
    const std::string def = uloc_getDefault();
    if (def.empty() || def.find("POSIX") != std::string::npos || def == "c" || def == "C")
        return "root";
    return def;
}

} // namespace

Collator::Collator(const std::string& locale) : impl_(std::make_unique<Impl>()) {
    UErrorCode status = U_ZERO_ERROR;
    const std::string name = locale.empty() ? userCollationLocale() : locale;
    impl_->coll = ucol_open(name.c_str(), &status);
    if (U_FAILURE(status) || !impl_->coll) {
        status = U_ZERO_ERROR;
        impl_->coll = ucol_open("", &status);
    }
    if (impl_->coll) {
        status = U_ZERO_ERROR;
        ucol_setStrength(impl_->coll, UCOL_TERTIARY);
        ucol_setAttribute(impl_->coll, UCOL_NUMERIC_COLLATION, UCOL_OFF, &status);
        ucol_setAttribute(impl_->coll, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
    }
}

Collator::~Collator() = default;

namespace {

// The name as UTF-16 without hyphens and apostrophes, which word sort passes over.
void toCollationText(std::string_view name, std::u16string& out) {
    out.clear();
    bool ascii = true;
    for (unsigned char c : name)
        ascii = ascii && c < 0x80;
    if (ascii) {
        for (unsigned char c : name)
            if (c != '-' && c != '\'')
                out.push_back(static_cast<char16_t>(c));
        return;
    }
    std::string stripped;
    stripped.reserve(name.size());
    for (char c : name)
        if (c != '-' && c != '\'')
            stripped.push_back(c);
    out.resize(stripped.size() + 1);
    int32_t len = 0;
    int32_t subs = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                         &len, stripped.data(), static_cast<int32_t>(stripped.size()), 0xFFFD,
                         &subs, &status);
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(len) : 0);
}

} // namespace

std::string Collator::sortKey(std::string_view name) const {
    std::u16string text;
    toCollationText(name, text);
    std::string key(text.size() * 4 + 16, '\0');
    const auto* src = reinterpret_cast<const UChar*>(text.data());
    const auto srcLen = static_cast<int32_t>(text.size());
    int32_t n = ucol_getSortKey(impl_->coll, src, srcLen, reinterpret_cast<uint8_t*>(key.data()),
                                static_cast<int32_t>(key.size()));
    if (n > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(n));
        n = ucol_getSortKey(impl_->coll, src, srcLen, reinterpret_cast<uint8_t*>(key.data()),
                            static_cast<int32_t>(key.size()));
    }
    // ICU ends the key with a zero byte, which then separates it from the raw bytes that
    // break ties between names the collation calls equal.
    key.resize(static_cast<std::size_t>(std::max(n, 0)));
    if (key.empty() || key.back() != '\0')
        key.push_back('\0');
    key.append(name);
    return key;
}

int Collator::compare(std::string_view a, std::string_view b) const {
    const int c = sortKey(a).compare(sortKey(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void Collator::sortByKeys(std::vector<std::string>& keys, std::vector<std::size_t>& order) const {
    order.resize(keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
}

} // namespace morlaken::platform
