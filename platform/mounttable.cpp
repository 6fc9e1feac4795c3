#include "platform/mounttable.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unistd.h>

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
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[4096];
        const char* const here = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
        full = std::string(here) + "/" + full;
    }
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= full.size()) {
        const std::size_t slash = std::min(full.find('/', at), full.size());
        const std::string part = full.substr(at, slash - at);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    std::string out;
    for (const std::string& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

} // namespace

std::optional<std::vector<std::string>> mountPoints() {
    std::ifstream table("/proc/self/mountinfo");
    if (!table)
        return std::nullopt;
    std::vector<std::string> points;
    for (std::string line; std::getline(table, line);) {
        // id parent major:minor root mount-point ...
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point)
            points.push_back(unescapeMountPoint(point));
    }
    return points;
}

std::string mountPointByName(const std::string& path) {
    const std::string full = absoluteByName(path);
    std::string best = "/";
    for (const std::string& point : mountPoints().value_or(std::vector<std::string>{})) {
        const bool covers = point == "/" || full == point ||
                            (full.size() > point.size() && full.compare(0, point.size(), point) == 0 &&
                             full[point.size()] == '/');
        if (covers && point.size() > best.size())
            best = point;
    }
    return best;
}

} // namespace morlaken::platform
