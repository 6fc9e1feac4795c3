#pragma once

// The list of ".jpg" entries of the base directory, in the order the window shows them.

#include "platform/fs.h"

#include <string>
#include <string_view>
#include <vector>

namespace morlaken {

namespace platform {
class Collator;
}

enum ListIcon : int { kPictureIcon = 0, kDummyIcon = 1 };

struct ListRow {
    std::string caption; // the entry's name as stored on disk, without directory
    int icon = kPictureIcon;
    bool operator==(const ListRow&) const = default;
};

// True for names ending in ".jpg" in any ASCII letter case.
bool isJpgName(std::string_view name);

// One row per ".jpg" entry of the directory named by `baseDir` (joined with "*.jpg" like a
// dummy file name), the dummy icon for empty entries, sorted by `collator`. A directory that
// cannot be searched gives no rows.
// On a share the sizes are asked for several at a time: `inFlight` calls, 0 taking
// platform::callsInFlight() of the directory. `names`, when given, receives every file name of
// the directory with its inode number, for the watcher's poll. The window runs it on a listing
// lane's thread (work/workers.h), never on its own: it waits for the directory.
std::vector<ListRow> listJpgEntries(const std::string& baseDir, const platform::Collator& collator,
                                    platform::NameSnapshot* names = nullptr, int inFlight = 0);

} // namespace morlaken
