/*
 * Lists a directory's matching names as rows: the search filters by name and gets a callback that
 * spreads the size queries over worker threads, then size picks each row's icon and the collator
 * orders the rows last.
 */
#include "dummies/listing.h"

#include "dummies/dummies.h"
#include "platform/collate.h"
#include "platform/filesystemkind.h"
#include "platform/fs.h"
#include "work/workers.h"

#include <algorithm>
#include <atomic>

namespace morlaken {

bool isJpgName(std::string_view name) {
    if (name.size() < 4)
        return false;
    const auto ext = name.substr(name.size() - 4);
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return ext[0] == '.' && lower(ext[1]) == 'j' && lower(ext[2]) == 'p' && lower(ext[3]) == 'g';
}

std::vector<ListRow> listJpgEntries(const std::string& baseDir, const platform::Collator& collator,
                                    platform::NameSnapshot* names, int inFlight) {
    // The directory part of the search pattern "<baseDir>/*.jpg", with its '/'.
    const std::string dir = joinToBaseDir(baseDir, "");

    const int width = inFlight > 0 ? inFlight : platform::callsInFlight(dir);
    // On a share every size is a round trip: `width` of them at once.
    auto askSizes = [width](std::size_t count, const std::function<void(std::size_t)>& ask) {
        std::atomic<std::size_t> next{0};
        // The inner max keeps the upper bound at 1 or more, as std::clamp needs: width 8 with 3
        // entries gives 3, with none gives 1.
        work::workers().shareAmong(std::clamp(width, 1, std::max(static_cast<int>(count), 1)), [&] {
            // fetch_add hands each index to one thread only; a thread leaves once its index
            // reaches count, so next may end above count.
            for (std::size_t k; (k = next.fetch_add(1)) < count;)
                ask(k);
        });
    };
    auto entries = platform::searchDirectory(dir, &isJpgName, names, askSizes);
    std::vector<ListRow> rows;
    rows.reserve(entries.size());
    for (auto& e : entries)
        rows.push_back({std::move(e.name), e.size == 0 ? kDummyIcon : kPictureIcon});
    collator.sort(rows, [](const ListRow& r) -> std::string_view { return r.caption; });
    return rows;
}

} // namespace morlaken
