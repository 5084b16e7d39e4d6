// How the quarnet program runs, chosen from its command line, and the version text that the
// windows show in their captions and that sets the version the server reports to clients.
// Plain functions; called on the main thread at start-up.
#pragma once

#include "engine/ClientProtocol.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarnet {

enum class StartupMode {
    Service,     // no mode argument: run the service, or install/uninstall it
    TrayApp,     // "/app"
    ConfigWindow,// "/config"
};

enum class ServiceAction { Run, Install, Uninstall };

struct CommandLine {
    StartupMode mode = StartupMode::Service;
    ServiceAction action = ServiceAction::Run;   // service mode only
    bool help = false;                           // "--help" or "-h" anywhere
    bool version = false;                        // "--version" anywhere
};

// `args` are the arguments after the program name. The first one equal to "/config" or "/app"
// (exactly, case included) decides the mode and later ones are not looked at; otherwise the
// service mode, where "/install" wins over "/uninstall" and any other argument is ignored.
CommandLine ParseCommandLine(std::span<const std::string_view> args);

inline constexpr std::string_view kVersionTextPrefix = "(Версия : ";

// "(Версия : <fileVersion>)", and the four numbers of fileVersion stored in `bytes` (each read
// as a decimal integer after optional blanks and a sign, up to the first non-digit; the one
// character after it is skipped; only the low 8 bits are kept). Without version information
// (nullopt) the text is only the prefix and `bytes` is left as it was.
std::string VersionText(std::optional<std::string_view> fileVersion, link::VersionBytes& bytes);

// The file version compiled into this program ("1.2.0.1"), or nullopt in a build without it.
std::optional<std::string_view> CompiledFileVersion();

}  // namespace quarnet
