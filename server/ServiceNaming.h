// The service's name and display name, as srvcfg.ini may set them, and the checks that keep a
// name from that file from reaching outside its folders: the name becomes a settings file name,
// a unit file name and a systemctl argument, the display name a line of the unit file.
// Plain functions; any thread.
#pragma once

#include "server/IniFile.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarnet {

inline constexpr std::string_view kModuleServiceName = "GprsService";
inline constexpr std::string_view kModuleDisplayName = "Quarnet Ворнекс";
inline constexpr std::string_view kIniDefaultName = "Quarnet";   // section present, key missing
inline constexpr std::string_view kIniSection = "Name";
inline constexpr std::string_view kIniServiceNameKey = "ServiceName";
inline constexpr std::string_view kIniDisplayNameKey = "DisplayName";

struct ServiceNames {
    std::string name{kModuleServiceName};
    std::string displayName{kModuleDisplayName};
    bool operator==(const ServiceNames&) const = default;
};

// The names the module's own names become under `ini`. No checks here.
ServiceNames ServiceNamesFromIni(const IniFile& ini);

// Reads srvcfg.ini at `file` (missing file: the module's names) and checks both names.
// nullopt with *error when the file cannot be read or a name is refused. A file that is not
// UTF-8 is taken as Windows-1251, the encoding such files were written in on Windows.
std::optional<ServiceNames> ReadServiceNames(const std::filesystem::path& file, std::string* error);

// nullopt when `name` is a safe service name; otherwise why it is refused. Safe means: 1 to 247
// characters (the unit name "<name>.service" fits systemd's 255), only ASCII letters, digits,
// "_", "-", "." and ":", not starting with "." or "-", no "..".
std::optional<std::string> CheckServiceName(std::string_view name);

// nullopt when `displayName` can stand on one line of a unit file; otherwise why not.
std::optional<std::string> CheckDisplayName(std::string_view displayName);

}  // namespace quarnet
