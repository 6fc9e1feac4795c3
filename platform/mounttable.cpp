#include "platform/mounttable.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string_view>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace morlaken::platform {

namespace {

// "\040" and the like, as the mount table writes blanks and other bytes of a mount point.
std::string unescapeMountPoint(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](std::size_t k) {
            return k < field.size() && field[k] >= '0' && field[k] <= '7';
        };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                     (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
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

bool covers(const std::string& point, const std::string& full) {
    return point == "/" || full == point ||
           (full.size() > point.size() && full.compare(0, point.size(), point) == 0 &&
            full[point.size()] == '/');
}

// Of `table`, the entry that the absolute, normal `full` lies on by name, the one mounted last
// on its point; none when no point covers it (an empty table).
const MountEntry* entryByName(const std::vector<MountEntry>& table, const std::string& full) {
    const MountEntry* best = nullptr;
    for (const MountEntry& m : table)
        // The table lists mounts in the order they were made: a later one on the same point
        // covers the earlier.
        if (covers(m.point, full) && (!best || m.point.size() >= best->point.size()))
            best = &m;
    return best;
}

// File systems whose look-ups are answered by this machine's kernel from its own disks or
// memory: reading a link there waits for no other machine and no daemon.
bool looksUpLocally(const std::string& type) {
    static const char* const kLocal[] = {
        "ext2",     "ext3",     "ext4",    "xfs",   "btrfs", "tmpfs",    "ramfs",
        "rootfs",   "devtmpfs", "overlay", "f2fs",  "jfs",   "reiserfs", "nilfs2",
        "bcachefs", "zfs",      "vfat",    "msdos", "exfat", "ntfs3",    "hfsplus",
        "squashfs", "erofs",    "iso9660", "udf",   "proc",  "sysfs"};
    return std::find(std::begin(kLocal), std::end(kLocal), type) != std::end(kLocal);
}

// True when a walk to the absolute, normal `full` crosses only mounts that look up locally,
// and `full` is no mount point itself (which is a directory, never a link).
bool linkMayBeRead(const std::vector<MountEntry>& table, const std::string& full) {
    std::map<std::string_view, const MountEntry*> crossed; // the visible mount of each point
    for (const MountEntry& m : table) {
        if (m.point == full)
            return false;
        if (covers(m.point, full))
            crossed[m.point] = &m;
    }
    return !crossed.empty() && std::all_of(crossed.begin(), crossed.end(), [](const auto& c) {
        return looksUpLocally(c.second->type);
    });
}

// `path` as the kernel walks it, as far as links may be read (see mountOf()).
std::string walked(const std::vector<MountEntry>& table, const std::string& path) {
    std::string start = path;
    if (start.empty() || start.front() != '/') {
        std::error_code error;
        const std::filesystem::path cwd = std::filesystem::current_path(error);
        start = (error ? std::string("/") : cwd.native()) + "/" + path;
    }
    // The names still to walk, the next one last.
    std::vector<std::string> ahead;
    const auto push = [&ahead](const std::string& text) {
        for (std::size_t end = text.size(); end > 0;) {
            const std::size_t slash = text.rfind('/', end - 1);
            const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
            if (end > begin)
                ahead.push_back(text.substr(begin, end - begin));
            if (slash == std::string::npos)
                break;
            end = slash;
        }
    };
    push(start);
    std::string done; // "" for the root, else "/a/b"
    int links = 0;
    constexpr int kMaxLinks = 40; // as the kernel's ELOOP
    while (!ahead.empty()) {
        const std::string name = std::move(ahead.back());
        ahead.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            done.erase(done.empty() ? 0 : done.rfind('/'));
            continue;
        }
        std::string next = done + "/" + name;
        if (links < kMaxLinks && linkMayBeRead(table, next)) {
            std::array<char, 4096> target{};
            const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
            if (n > 0 && static_cast<std::size_t>(n) < target.size()) {
                ++links;
                const std::string text(target.data(), static_cast<std::size_t>(n));
                push(text);
                if (text.front() == '/')
                    done.clear();
                continue;
            }
        }
        done = std::move(next);
    }
    return done.empty() ? "/" : done;
}

} // namespace

MountEntry mountOf(const std::string& path) {
    const auto table = mountTable();
    MountEntry root;
    root.point.assign(1, '/');
    if (!table)
        return root;
    const MountEntry* m = entryByName(*table, walked(*table, path));
    return m ? *m : root;
}

} // namespace morlaken::platform
