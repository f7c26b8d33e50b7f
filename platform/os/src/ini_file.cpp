#include "os/ini_file.h"

#include "os/file_system.h"
#include "os/files.h"
#include "os/folder_lock.h"

#include <array>
#include <cstdio>
#include <vector>

namespace os {

namespace {

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// One line of the file as it stands, its line end included (the last line may have none).
struct Line {
    std::string_view full;
    std::string_view content; // without the line end
};

std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view full = text.substr(start, next - start);
        std::string_view content = full;
        if (!content.empty() && content.back() == '\n')
            content.remove_suffix(1);
        if (!content.empty() && content.back() == '\r')
            content.remove_suffix(1);
        lines.push_back({full, content});
        start = next;
    }
    return lines;
}

// The section name of a header line, or nullopt for any other line.
std::optional<std::string_view> section_of(std::string_view content) {
    std::string_view s = trim(content);
    if (s.empty() || s.front() != '[')
        return std::nullopt;
    s.remove_prefix(1);
    const std::size_t close = s.find(']');
    return trim(close == std::string_view::npos ? s : s.substr(0, close));
}

struct KeyLine {
    std::string_view key;
    std::string_view value;
};

std::optional<KeyLine> key_of(std::string_view content) {
    const std::size_t eq = content.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    return KeyLine{trim(content.substr(0, eq)), trim(content.substr(eq + 1))};
}

// Index range [first, last) of the lines that belong to the first section of that name (header excluded),
// or nullopt when there is none.
struct SectionRange {
    std::size_t header;
    std::size_t end;
};

std::optional<SectionRange> find_section(const std::vector<Line>& lines, std::string_view section) {
    const std::string_view wanted = trim(section);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto name = section_of(lines[i].content);
        if (!name || !iequal(*name, wanted))
            continue;
        std::size_t end = i + 1;
        while (end < lines.size() && !section_of(lines[end].content))
            ++end;
        return SectionRange{i, end};
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> ini_lookup(std::string_view text, std::string_view section, std::string_view key) {
    const auto lines = split_lines(text);
    const auto range = find_section(lines, section);
    if (!range)
        return std::nullopt;
    const std::string_view wanted = trim(key);
    for (std::size_t i = range->header + 1; i < range->end; ++i) {
        const auto entry = key_of(lines[i].content);
        if (entry && iequal(entry->key, wanted))
            return std::string(entry->value);
    }
    return std::nullopt;
}

bool ini_has_section(std::string_view text, std::string_view section) {
    return find_section(split_lines(text), section).has_value();
}

std::string ini_update(std::string_view text, std::string_view section, std::string_view key,
                       std::string_view value) {
    const auto lines = split_lines(text);
    const std::string eol = (!lines.empty() && lines[0].full.size() >= 2 &&
                             lines[0].full.substr(lines[0].full.size() - 2) == "\r\n")
                                ? "\r\n"
                                : "\n";
    std::string key_line(trim(key));
    key_line += '=';
    key_line += value;
    key_line += eol;

    std::string out;
    out.reserve(text.size() + key_line.size() + section.size() + 4);
    const auto range = find_section(lines, section);
    if (!range) {
        out.append(text);
        if (!out.empty() && out.back() != '\n')
            out += eol;
        out += '[';
        out += trim(section);
        out += ']';
        out += eol;
        out += key_line;
        return out;
    }
    // Where the key goes: over its own line, else after the section's last key (or its header).
    std::size_t replace = lines.size();
    std::size_t insert_after = range->header;
    for (std::size_t i = range->header + 1; i < range->end; ++i) {
        const auto entry = key_of(lines[i].content);
        if (!entry)
            continue;
        if (iequal(entry->key, trim(key))) {
            replace = i;
            break;
        }
        insert_after = i;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == replace) {
            out += key_line;
            continue;
        }
        out.append(lines[i].full);
        if (replace == lines.size() && i == insert_after) {
            if (out.back() != '\n')
                out += eol;
            out += key_line;
        }
    }
    return out;
}

std::optional<std::string> ini_read(const std::filesystem::path& file, std::string_view section,
                                    std::string_view key) {
    const auto text = read_saved_file(file);
    return text ? ini_lookup(*text, section, key) : std::nullopt;
}

bool ini_file_has_section(const std::filesystem::path& file, std::string_view section) {
    const auto text = read_saved_file(file);
    return text && ini_has_section(*text, section);
}

bool ini_write(const std::filesystem::path& file, std::string_view section, std::string_view key,
               std::string_view value, std::chrono::milliseconds wait) {
    // The folder of the file that is saved: a link's own folder holds nothing of it.
    const auto named = followed_name(file);
    if (!named)
        return false;
    const FolderLock lock(std::array{*named}, wait);
    if (!lock.held())
        return false;
    // A link changed while this write waited may name a file in a folder that is not held.
    if (followed_name(file) != named)
        return false;

    std::error_code ec;
    std::string text;
    if (std::filesystem::exists(file, ec)) {
        auto old = read_saved_file(file);
        if (!old)
            return false; // never replace a file that could not be read: its other sections would be lost
        text = std::move(*old);
    }
    return save_file(file, ini_update(text, section, key, value));
}

} // namespace os
