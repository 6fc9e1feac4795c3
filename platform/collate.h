#pragma once

// Linguistic, case-sensitive "word sort" of byte strings, for the order of the file list.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morlaken::platform {

class Collator {
public:
    // `locale` is an ICU locale id; empty means the user's collation locale. Falls back to the
    // root collation when the locale has none.
    explicit Collator(const std::string& locale = {});
    ~Collator();
    Collator(const Collator&) = delete;
    Collator& operator=(const Collator&) = delete;

    // A key whose byte-wise order is the order of the names: letters alphabetically first,
    // then a lower-case letter before its upper-case form, digits one at a time, hyphens and
    // apostrophes ignored; names that still tie are ordered by their bytes, so the order is
    // total. Names that are not valid UTF-8 are compared with replacement characters.
    std::string sortKey(std::string_view name) const;

    // Sorts `items` by the names `nameOf` gives them, each key computed once.
    template <class T, class NameOf> void sort(std::vector<T>& items, NameOf nameOf) const;

    int compare(std::string_view a, std::string_view b) const;

private:
    void sortByKeys(std::vector<std::string>& keys, std::vector<std::size_t>& order) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

template <class T, class NameOf> void Collator::sort(std::vector<T>& items, NameOf nameOf) const {
    std::vector<std::string> keys;
    keys.reserve(items.size());
    for (const auto& item : items)
        keys.push_back(sortKey(nameOf(item)));
    std::vector<std::size_t> order;
    sortByKeys(keys, order);
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (std::size_t i : order)
        sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

} // namespace morlaken::platform
