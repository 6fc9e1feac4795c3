/*
 * Builds the rows of a directory's ".jpg" entries: the name filter is handed to the search, each
 * entry found becomes a row whose icon follows from its size, and the collator orders the rows
 * last.
 */
#include "dummies/listing.h"

#include "dummies/dummies.h"
#include "platform/collate.h"
#include "platform/filesystemkind.h"
#include "platform/fs.h"

namespace morlaken {

bool isJpgName(std::string_view name) {
    // With fewer than four characters the subtraction below would wrap around and substr would
    // throw; a bare ".jpg" passes.
    if (name.size() < 4)
        return false;
    const auto ext = name.substr(name.size() - 4);
    // Bytes outside A to Z stay as they are, whatever the locale.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return ext[0] == '.' && lower(ext[1]) == 'j' && lower(ext[2]) == 'p' && lower(ext[3]) == 'g';
}

std::vector<ListRow> listJpgEntries(const std::string& baseDir, const platform::Collator& collator,
                                    platform::NameSnapshot* names, int inFlight) {
    // The directory part of the search pattern "<baseDir>/*.jpg", with its '/'.
    const std::string dir = joinToBaseDir(baseDir, "");

    auto entries =
        platform::searchDirectory(dir, &isJpgName, inFlight > 0 ? inFlight : platform::callsInFlight(dir), names);
    std::vector<ListRow> rows;
    rows.reserve(entries.size());
    for (auto& e : entries)
        rows.push_back({std::move(e.name), e.size == 0 ? kDummyIcon : kPictureIcon});
    collator.sort(rows, [](const ListRow& r) -> std::string_view { return r.caption; });
    return rows;
}

} // namespace morlaken
