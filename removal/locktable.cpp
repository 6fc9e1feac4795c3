#include "removal/locktable.h"

#include "platform/descriptor.h"
#include "platform/mounttable.h"

#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace morlaken::removal {

using namespace morlaken::platform;

namespace {

// The whole of a file of /proc; nothing when it cannot be read. `reads`, when given, receives
// the number of reads that gave text.
std::optional<std::string> readProcFile(const char* path, int* reads = nullptr) {
    const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    std::string text;
    char buf[16384];
    for (int n = 0;; ++n) {
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got < 0)
            return std::nullopt;
        if (got == 0) {
            if (reads)
                *reads = n;
            return text;
        }
        text.append(buf, static_cast<std::size_t>(got));
    }
}

// The next word of `line` from `at` on, words being separated by blanks.
std::string_view nextWord(std::string_view line, std::size_t& at) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
        ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t')
        ++at;
    return line.substr(start, at - start);
}

template <typename Number> bool parseWhole(std::string_view text, Number& out, int base) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out, base);
    return ec == std::errc() && ptr == end && !text.empty();
}

// "MAJOR:MINOR" in the given base.
bool parseDevice(std::string_view text, dev_t& out, int base) {
    const auto colon = text.find(':');
    unsigned major = 0, minor = 0;
    if (colon == std::string_view::npos || !parseWhole(text.substr(0, colon), major, base) ||
        !parseWhole(text.substr(colon + 1), minor, base))
        return false;
    out = ::makedev(major, minor);
    return true;
}

} // namespace

dev_t lockTableDevice(int dirFd) {
    struct statx sx {};
    if (::statx(dirFd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 ||
        (sx.stx_mask & STATX_MNT_ID) == 0)
        return 0;
    for (const MountEntry& m : mountTable().value_or(std::vector<MountEntry>{}))
        if (m.id == sx.stx_mnt_id)
            return m.device;
    return 0;
}

bool listsFlockOrLease(std::string_view table, ino_t inode, dev_t device, dev_t alsoDevice) {
    // "1: FLOCK  ADVISORY  READ  1234 08:01:5678 0 EOF", "2: LEASE  BREAKING  READ ...", and a
    // waiter below its holder as "2: -> FLOCK ...". The device is in hex, the inode in decimal.
    while (!table.empty()) {
        const auto eol = table.find('\n');
        const std::string_view line = table.substr(0, eol);
        table = eol == std::string_view::npos ? std::string_view() : table.substr(eol + 1);
        std::size_t at = 0;
        nextWord(line, at); // "1:"
        std::string_view kind = nextWord(line, at);
        if (kind == "->")
            kind = nextWord(line, at);
        if (kind != "FLOCK" && kind != "LEASE")
            continue;
        for (std::string_view word = nextWord(line, at); !word.empty(); word = nextWord(line, at)) {
            const auto last = word.rfind(':');
            if (last == std::string_view::npos || word.find(':') == last)
                continue; // not "MAJOR:MINOR:INODE"
            dev_t dev = 0;
            ino_t ino = 0;
            if (parseDevice(word.substr(0, last), dev, 16) &&
                parseWhole(word.substr(last + 1), ino, 10) && ino == inode &&
                (dev == device || dev == alsoDevice))
                return true;
            break;
        }
    }
    return false;
}

std::optional<bool> flockOrLeaseListed(ino_t inode, dev_t device, dev_t alsoDevice) {
    // The kernel hands the table out a page (about 80 locks) per read, each page as it is at
    // that instant, and a page starts by count: a lock that stays can be skipped when locks
    // listed before it go between two reads. A table of one read is whole; a longer one is
    // read again, up to three times, and a lock listed in any of them counts.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int reads = 0;
        const std::optional<std::string> table = readProcFile("/proc/locks", &reads);
        if (!table)
            return attempt == 0 ? std::nullopt : std::optional<bool>(false);
        if (listsFlockOrLease(*table, inode, device, alsoDevice))
            return true;
        if (reads <= 1)
            return false;
    }
    return false;
}

} // namespace morlaken::removal
