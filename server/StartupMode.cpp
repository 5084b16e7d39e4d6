/*
 * Turns the program's arguments into a CommandLine and turns a dotted file version into caption
 * text plus four version bytes. The help and version flags are gathered in a separate pass over
 * every argument, so they are found wherever they stand, even after "/app".
 */
#include "server/StartupMode.h"

#include <cstdint>

namespace quarnet {

CommandLine ParseCommandLine(std::span<const std::string_view> args) {
    CommandLine line;
    bool install = false;
    bool uninstall = false;
    for (std::string_view arg : args) {
        if (arg == "--help" || arg == "-h") line.help = true;
        if (arg == "--version") line.version = true;
    }
    // The first "/config" or "/app" returns at once. For example, {"/install", "/app"} gives
    // TrayApp with the action left at Run.
    for (std::string_view arg : args) {
        if (arg == "/config") {
            line.mode = StartupMode::ConfigWindow;
            return line;
        }
        if (arg == "/app") {
            line.mode = StartupMode::TrayApp;
            return line;
        }
        if (arg == "/install") install = true;
        if (arg == "/uninstall") uninstall = true;
    }
    // When both "/install" and "/uninstall" are given, the result is Install.
    line.action = install ? ServiceAction::Install
                          : (uninstall ? ServiceAction::Uninstall : ServiceAction::Run);
    return line;
}

std::string VersionText(std::optional<std::string_view> fileVersion, link::VersionBytes& bytes) {
    std::string text(kVersionTextPrefix);
    if (!fileVersion) return text;
    text += *fileVersion;
    text += ')';
    std::string_view rest = *fileVersion;
    for (std::uint8_t& byte : bytes) {
        std::size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        bool negative = false;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) negative = rest[i++] == '-';
        std::uint32_t value = 0;   // wraps modulo 2^32, which keeps the low 8 bits right
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
            value = value * 10u + static_cast<std::uint32_t>(rest[i] - '0');
            ++i;
        }
        if (negative) value = 0u - value;
        byte = static_cast<std::uint8_t>(value & 0xFFu);
        // Exactly one character is skipped, whatever it is, so "1..2" gives 1, 0, 2, 0.
        if (i < rest.size()) ++i;   // the separator after the number
        rest.remove_prefix(i);
    }
    return text;
}

std::optional<std::string_view> CompiledFileVersion() {
#ifdef QUARNET_FILE_VERSION
    return std::string_view(QUARNET_FILE_VERSION);
#else
    return std::nullopt;
#endif
}

}  // namespace quarnet
