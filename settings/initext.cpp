#include "settings/initext.h"

#include <optional>
#include <string>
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

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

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

} // namespace

std::optional<std::string> iniValue(std::string_view data, std::string_view section,
                                    std::string_view key) {
    const auto lines = splitLines(data);
    const Place p = locate(lines, section, key);
    if (!p.key)
        return std::nullopt;
    return std::string(unquote(p.value));
}

std::string iniWithValue(std::string_view data, std::string_view section, std::string_view key,
                         std::string_view value) {
    const auto lines = splitLines(data);
    const Place p = locate(lines, section, key);
    const std::string eol = (!lines.empty() && lines.front().end == "\r\n") ? "\r\n" : "\n";
    const std::string keyLine = std::string(key) + "=" + quoteIfNeeded(std::string(value));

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
        out = std::string(data);
        if (!out.empty() && out.back() != '\n')
            out.append(eol);
        out.append("[" + std::string(section) + "]" + eol + keyLine + eol);
    }
    return out;
}

} // namespace morlaken
