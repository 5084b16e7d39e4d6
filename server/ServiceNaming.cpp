/*
 * Reads the service's name and display name from an INI file and refuses any that could not serve
 * as a unit name or a single unit-file line. ServiceNamesFromIni starts from the module's built-in
 * names and replaces them only when the INI section exists. ReadServiceNames loads the file,
 * re-encodes any name that is not valid UTF-8 through ansiToUtf8, then runs CheckServiceName and
 * CheckDisplayName in that order and stops at the first refusal.
 */
#include "server/ServiceNaming.h"

#include "server/TextCheck.h"
#include "socket/SysUtil.h"

namespace quarnet {

ServiceNames ServiceNamesFromIni(const IniFile& ini) {
    ServiceNames names;
    if (ini.SectionExists(kIniSection)) {
        // When the section exists but a key is missing, the name becomes kIniDefaultName rather
        // than the module's own name; with no section at all, both fields keep the struct's
        // defaults.
        names.name = ini.ReadString(kIniSection, kIniServiceNameKey).value_or(std::string(kIniDefaultName));
        names.displayName =
            ini.ReadString(kIniSection, kIniDisplayNameKey).value_or(std::string(kIniDefaultName));
    }
    return names;
}

std::optional<std::string> CheckServiceName(std::string_view name) {
    if (name.empty()) return std::string("the service name is empty");
    // 247 plus the 8 characters of ".service" gives 255, the longest unit name systemd takes.
    if (name.size() > 247) return std::string("the service name is longer than 247 characters");
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '.' || c == ':';
        if (!ok) {
            return std::string("the service name may hold only ASCII letters, digits, \"_\", \"-\", "
                               "\".\" and \":\"");
        }
    }
    // These checks run after the character loop, so "-x" passes the loop and is refused here,
    // while "-x/" reports the character rule instead.
    if (name.front() == '.') return std::string("the service name starts with \".\"");
    if (name.front() == '-') return std::string("the service name starts with \"-\"");
    // Single dots such as "a.b" are allowed; "a..b" is refused.
    if (name.find("..") != std::string_view::npos) return std::string("the service name holds \"..\"");
    return std::nullopt;
}

std::optional<std::string> CheckDisplayName(std::string_view displayName) {
    if (hasControlCharacter(displayName)) return std::string("the display name holds a control character");
    // A backslash at the end of a unit file line joins the next line to it.
    if (!displayName.empty() && displayName.back() == '\\') {
        return std::string("the display name ends with a backslash");
    }
    return std::nullopt;
}

namespace {

// A refused name is shown in the message; its control characters must not reach the terminal.
std::string printable(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return text;
}

}  // namespace

std::optional<ServiceNames> ReadServiceNames(const std::filesystem::path& file, std::string* error) {
    std::string why;
    auto ini = IniFile::Load(file, &why);
    if (!ini) {
        if (error) *error = why;
        return std::nullopt;
    }
    ServiceNames names = ServiceNamesFromIni(*ini);
    // Conversion comes before the checks, so they always see UTF-8; text that is already valid
    // UTF-8 is left as it is.
    if (!isValidUtf8(names.name)) names.name = ansiToUtf8(names.name);
    if (!isValidUtf8(names.displayName)) names.displayName = ansiToUtf8(names.displayName);
    if (auto refused = CheckServiceName(names.name)) {
        // Only the service name is echoed, passed through printable; a refused display name is not
        // shown in the message.
        if (error) *error = file.string() + ": service name \"" + printable(names.name) + "\" refused: " + *refused;
        return std::nullopt;
    }
    if (auto refused = CheckDisplayName(names.displayName)) {
        if (error) *error = file.string() + ": display name refused: " + *refused;
        return std::nullopt;
    }
    return names;
}

}  // namespace quarnet
