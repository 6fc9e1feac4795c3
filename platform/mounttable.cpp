#include "platform/mounttable.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/sysmacros.h>

namespace morlaken::platform {

namespace {

// "\040" and the like, as the mount table writes blanks and other bytes of a mount point.
std::string unescapeMountPoint(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](std::size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

std::string absoluteByName(const std::string& path) {
    std::filesystem::path full(path);
    if (!full.is_absolute()) {
        std::error_code error;
        const std::filesystem::path cwd = std::filesystem::current_path(error);
        full = (error ? std::filesystem::path("/") : cwd) / full;
    }
    std::string out = full.lexically_normal().native();
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

} // namespace

std::optional<std::vector<MountEntry>> mountTable() {
    std::ifstream table("/proc/self/mountinfo");
    if (!table)
        return std::nullopt;
    std::vector<MountEntry> mounts;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        MountEntry entry;
        std::string parent, device, root, point;
        unsigned major = 0, minor = 0;
        char colon = 0;
        if (!(fields >> entry.id >> parent >> device >> root >> point))
            continue;
        std::istringstream numbers(device);
        if (numbers >> major >> colon >> minor && colon == ':')
            entry.device = ::makedev(major, minor);
        entry.point = unescapeMountPoint(point);
        // Optional fields up to "-", then the type.
        for (std::string field; fields >> field;)
            if (field == "-") {
                fields >> entry.type;
                break;
            }
        mounts.push_back(std::move(entry));
    }
    return mounts;
}

std::optional<std::vector<std::string>> mountPoints() {
    const auto table = mountTable();
    if (!table)
        return std::nullopt;
    std::vector<std::string> points;
    for (const MountEntry& m : *table)
        points.push_back(m.point);
    return points;
}

namespace {

// Of `table`, the entry that `path` lies on by name (see mountPointByName()), the one mounted
// last on its point; none when no point covers it (an empty table).
const MountEntry* entryByName(const std::vector<MountEntry>& table, const std::string& path) {
    const std::string full = absoluteByName(path);
    const MountEntry* best = nullptr;
    for (const MountEntry& m : table) {
        const std::string& point = m.point;
        const bool covers = point == "/" || full == point ||
                            (full.size() > point.size() && full.compare(0, point.size(), point) == 0 &&
                             full[point.size()] == '/');
        // The table lists mounts in the order they were made: a later one on the same point
        // covers the earlier.
        if (covers && (!best || point.size() >= best->point.size()))
            best = &m;
    }
    return best;
}

} // namespace

std::string mountPointByName(const std::string& path) {
    const auto table = mountTable().value_or(std::vector<MountEntry>{});
    const MountEntry* m = entryByName(table, path);
    return m ? m->point : "/";
}

std::string mountTypeByName(const std::string& path) {
    const auto table = mountTable().value_or(std::vector<MountEntry>{});
    const MountEntry* m = entryByName(table, path);
    return m ? m->type : std::string();
}

} // namespace morlaken::platform
