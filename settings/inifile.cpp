#include "settings/inifile.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace morlaken {

namespace {

// One line of the file: its text without the line end, and the line end itself.
struct Line {
    std::string_view text;
    std::string_view end;
};

std::vector<Line> splitLines(std::string_view data) {
    std::vector<Line> lines;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const auto nl = data.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back({data.substr(pos), {}});
            break;
        }
        std::size_t textEnd = nl;
        if (textEnd > pos && data[textEnd - 1] == '\r')
            --textEnd;
        lines.push_back({data.substr(pos, textEnd - pos), data.substr(textEnd, nl + 1 - textEnd)});
        pos = nl + 1;
    }
    return lines;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// The section name of a "[name]" line.
std::optional<std::string_view> sectionName(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.front() != '[')
        return std::nullopt;
    const auto close = text.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    return trim(text.substr(1, close - 1));
}

bool keyMatches(std::string_view text, std::string_view key, std::string_view* value) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || !equalsIgnoringAsciiCase(trim(text.substr(0, eq)), key))
        return false;
    if (value)
        *value = text.substr(eq + 1);
    return true;
}

// Where the key stands in the file: the line of the first section of that name, and the first
// line of that key within it. The first occurrence wins, as with the private-profile functions.
struct Place {
    std::optional<std::size_t> section;
    std::optional<std::size_t> key;
    std::size_t sectionEnd = 0; // one past the last non-blank line of the section
    std::string_view value;
};

Place locate(const std::vector<Line>& lines, std::string_view section, std::string_view key) {
    Place p;
    std::size_t i = 0;
    // A byte-order mark in front of the first line is not part of it.
    auto textOf = [&lines](std::size_t n) {
        std::string_view t = lines[n].text;
        if (n == 0 && t.substr(0, 3) == "\xEF\xBB\xBF")
            t.remove_prefix(3);
        return t;
    };
    for (; i < lines.size(); ++i) {
        const auto name = sectionName(textOf(i));
        if (name && equalsIgnoringAsciiCase(*name, section)) {
            p.section = i;
            break;
        }
    }
    if (!p.section)
        return p;
    p.sectionEnd = i + 1;
    for (++i; i < lines.size(); ++i) {
        const auto text = textOf(i);
        if (sectionName(text))
            break;
        if (!trim(text).empty())
            p.sectionEnd = i + 1;
        if (!p.key && keyMatches(text, key, &p.value))
            p.key = i;
    }
    return p;
}

// Reading trims blanks and one pair of enclosing quotes; writing quotes exactly the values
// that would otherwise not read back as written.
std::string_view unquote(std::string_view v) {
    v = trim(v);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

std::string quoteIfNeeded(const std::string& v) {
    if (unquote(v) == v)
        return v;
    return '"' + v + '"';
}

std::optional<std::string> readWholeFile(const std::string& path, int* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return std::nullopt;
    }
    std::string data;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

bool writeWholeFile(const std::string& path, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::ftruncate(fd, static_cast<off_t>(data.size())) == 0;
    ok = (::close(fd) == 0) && ok;
    return ok;
}

std::string cut(std::string s) {
    if (s.size() > IniFile::kMaxValueLength)
        s.resize(IniFile::kMaxValueLength);
    return s;
}

} // namespace

std::string IniFile::readString(const std::string& section, const std::string& key,
                                const std::string& fallback) const {
    int error = 0;
    const auto data = readWholeFile(path_, &error);
    if (!data)
        return cut(fallback);
    const auto lines = splitLines(*data);
    const Place p = locate(lines, section, key);
    if (!p.key)
        return cut(fallback);
    return cut(std::string(unquote(p.value)));
}

void IniFile::writeString(const std::string& section, const std::string& key,
                          const std::string& value) {
    const auto fail = [this] {
        throw EIniFileException("In " + path_ + " kann nicht geschrieben werden");
    };
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        fail();

    std::string data;
    int error = 0;
    if (auto existing = readWholeFile(path_, &error))
        data = std::move(*existing);
    else if (error != ENOENT)
        fail(); // a file that exists but cannot be read would be overwritten blindly

    const auto lines = splitLines(data);
    const Place p = locate(lines, section, key);
    const std::string eol = (!lines.empty() && lines.front().end == "\r\n") ? "\r\n" : "\n";
    const std::string keyLine = key + "=" + quoteIfNeeded(value);

    std::string out;
    out.reserve(data.size() + keyLine.size() + section.size() + 8);
    auto appendLine = [&out](const Line& l) {
        out.append(l.text);
        out.append(l.end);
    };
    if (p.key) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i == *p.key) {
                out.append(keyLine);
                out.append(lines[i].end);
            } else {
                appendLine(lines[i]);
            }
        }
    } else if (p.section) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            appendLine(lines[i]);
            if (i + 1 == p.sectionEnd) {
                if (lines[i].end.empty())
                    out.append(eol);
                out.append(keyLine);
                out.append(eol);
            }
        }
    } else {
        out = data;
        if (!out.empty() && out.back() != '\n')
            out.append(eol);
        out.append("[" + section + "]" + eol + keyLine + eol);
    }
    if (!writeWholeFile(path_, out))
        fail();
}

} // namespace morlaken
