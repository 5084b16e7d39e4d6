// Installs and removes the quarnet service as a systemd unit: the unit file in the unit folder,
// then systemctl daemon-reload and enable (or disable, remove, daemon-reload).
// Called from main on the main thread of a short "/install" or "/uninstall" run; it does not
// start or stop the service (systemctl start/stop does that).
#pragma once

#include "server/ServiceNaming.h"

#include <filesystem>
#include <string>

namespace quarnet {

inline constexpr std::string_view kServiceDescription =
    "Ожидает подключение приборов через интернет по GPRS каналу и позволяет осуществить соединение с ними";

struct UnitPlaces {
    std::filesystem::path unitDir;      // $QUARNET_UNITDIR, default /etc/systemd/system
    std::filesystem::path logDir;       // $QUARNET_LOGDIR, default /var/log/quarnet: the working folder
    std::filesystem::path sysconfDir;   // written into the unit only when $QUARNET_SYSCONFDIR is set
    std::string systemctl;              // SystemctlProgram()

    static UnitPlaces FromEnvironment();
};

// The unit file's text for `names`, running `executable`. nullopt with *error when a path
// cannot stand in a unit file (not absolute, control characters).
std::optional<std::string> UnitFileText(const ServiceNames& names, const std::filesystem::path& executable,
                                        const UnitPlaces& places, std::string* error);

// The absolute path of the running program.
std::optional<std::filesystem::path> OwnExecutable(std::string* error);

// "/install" and "/uninstall". False with *error on any failure; an install that fails after
// writing the unit file removes it again.
bool InstallService(const ServiceNames& names, const UnitPlaces& places, std::string* error);
bool UninstallService(const ServiceNames& names, const UnitPlaces& places, std::string* error);

}  // namespace quarnet
