// A small reader of INI files ("[Section]", "Key=Value", ";" or "#" comments), enough for
// srvcfg.ini. Section and key names compare without regard to ASCII case, values lose their
// surrounding blanks and one pair of surrounding quotes; the first of repeated sections or keys
// wins. Read-only, loaded whole at construction; any thread once built.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnet {

class IniFile {
public:
    // Parses `text` (a leading UTF-8 byte order mark is skipped).
    explicit IniFile(std::string_view text);

    // Reads `file`; an empty IniFile when it does not exist, nullopt with *error when it exists
    // but cannot be read.
    static std::optional<IniFile> Load(const std::filesystem::path& file, std::string* error);

    // A section counts only when it holds at least one key.
    bool SectionExists(std::string_view section) const;
    std::optional<std::string> ReadString(std::string_view section, std::string_view key) const;

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> keys;
    };
    const Section* find(std::string_view section) const;
    std::vector<Section> sections_;
};

}  // namespace quarnet
