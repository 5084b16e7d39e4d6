/*
 * Parses INI text into sections of key/value pairs. The constructor splits the text into lines,
 * trims and classifies each one, and collects sections in file order. It then folds sections with
 * the same name (ASCII case ignored) into the first of them. Load reads a whole file through the
 * constructor, and lookups walk the sections in order and return the first match.
 */
#include "server/IniFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quarnet {

namespace {

// Blanks are space, tab and CR, so each line of a CR LF file loses its CR here.
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Only A to Z are folded; every other byte, including each byte of a UTF-8 letter, must match
// exactly.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

IniFile::IniFile(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    Section* current = nullptr;
    std::vector<Section> all;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        // A last line without '\n' (find gives npos) consumes the rest of the text and ends the
        // loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            const auto close = line.find(']');
            // "[Main]" has its ']' at index 5, so substr(1, 4) gives "Main". Without ']' the rest
            // of the line is the name, and text after ']' is ignored.
            const std::string_view name = trim(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
            all.push_back(Section{std::string(name), {}});
            // current is reset after every push_back, so it never points into storage the vector
            // has since moved.
            current = &all.back();
            continue;
        }
        const auto eq = line.find('=');
        if (current == nullptr || eq == std::string_view::npos) continue;   // not a key line
        const std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        // Key="a b" gives a b. A lone quote is shorter than two characters and stays, and
        // mismatched quotes such as "a' stay as typed.
        if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                                  (value.front() == '\'' && value.back() == '\''))) {
            value = value.substr(1, value.size() - 2);
        }
        if (key.empty()) continue;
        current->keys.emplace_back(std::string(key), std::string(value));
    }
    // Merge repeated sections under the first one, so the first of repeated keys still wins.
    for (auto& section : all) {
        Section* first = nullptr;
        for (auto& kept : sections_) {
            if (sameName(kept.name, section.name)) first = &kept;
        }
        if (first == nullptr) {
            sections_.push_back(std::move(section));
        } else {
            for (auto& kv : section.keys) first->keys.push_back(std::move(kv));
        }
    }
}

std::optional<IniFile> IniFile::Load(const std::filesystem::path& file, std::string* error) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is an empty configuration, not an error; any other open failure is one.
        if (errno == ENOENT) return IniFile(std::string_view());
        if (error) *error = file.string() + ": " + std::system_category().message(errno);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (error) *error = file.string() + ": " + std::system_category().message(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return IniFile(text);
}

const IniFile::Section* IniFile::find(std::string_view section) const {
    for (const auto& s : sections_) {
        if (sameName(s.name, section)) return &s;
    }
    return nullptr;
}

bool IniFile::SectionExists(std::string_view section) const {
    const Section* s = find(section);
    return s != nullptr && !s->keys.empty();
}

std::optional<std::string> IniFile::ReadString(std::string_view section, std::string_view key) const {
    const Section* s = find(section);
    if (s == nullptr) return std::nullopt;
    for (const auto& [name, value] : s->keys) {
        // After merging, repeated keys sit in file order, so this returns the earliest one.
        if (sameName(name, key)) return value;
    }
    return std::nullopt;
}

}  // namespace quarnet
