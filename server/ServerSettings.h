// The server's eight engine settings (plus the tray window's AutoStart flag) as they are kept
// in a settings store, with every default and conversion in one place.
// Plain data; the owner (service start, a window) loads, edits and saves it on its own thread.
// It checks nothing at load time: addresses and port texts reach the engine as typed, and a bad
// address shows up only in the engine's log when it binds.
#pragma once

#include "server/RegistryKey.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarnet {

// Value names in the store.
inline constexpr std::string_view kUdpIpAddressName = "UdpIpAddress";
inline constexpr std::string_view kClientIpAddressName = "ClientIpAddress";
inline constexpr std::string_view kUdpPortName = "UdpPort";
inline constexpr std::string_view kTcpClientPortName = "TcpClientPort";
inline constexpr std::string_view kTimeoutChanelName = "TimeoutChanel";
inline constexpr std::string_view kLogFileName = "LogFile";
inline constexpr std::string_view kEnableLogName = "EnableLog";
inline constexpr std::string_view kChangeClientAddrName = "ChangeClientAddr";
inline constexpr std::string_view kAutoStartName = "AutoStart";

inline constexpr std::uint16_t kDefaultUdpPort = 5000;
inline constexpr std::uint16_t kDefaultTcpClientPort = 5100;
inline constexpr std::uint16_t kDefaultTimeoutChanel = 60;

// Who reads the store decides the defaults of the flags and how the default log path is formed.
enum class SettingsReader {
    Service,   // flags default to 0; log path = folder + "/quarnet.log", also for the folder "/"
    Window,    // flags default to 1; log path = folder + "/" (only when missing) + "quarnet.log"
};

struct ServerSettings {
    std::string UdpIpAddress = "127.0.0.1";
    std::string ClientIpAddress = "127.0.0.1";
    std::string UdpPort = "5000";          // kept as typed; see PortFromText
    std::string TcpClientPort = "5100";
    std::string TimeoutChanel = "60";
    std::string LogFile;
    bool EnableLog = false;
    bool ChangeClientAddr = false;
    bool AutoStart = true;                 // the tray window's store only

    // The defaults for `reader`, the log path formed from `currentFolder`.
    static ServerSettings Defaults(SettingsReader reader, std::string_view currentFolder);

    // Reads every value that exists with its expected type (text or 32-bit integer); the others
    // keep the defaults for `reader`. AutoStart is read only by a window.
    void load(const RegistryKey& key, SettingsReader reader);
    // Writes the texts, then the flags and the log path; AutoStart only when `withAutoStart`
    // (the tray window). False when any value could not be written.
    bool save(RegistryKey& key, bool withAutoStart) const;

    // The numbers as the engine takes them.
    std::uint16_t udpPortNumber() const;
    std::uint16_t tcpClientPortNumber() const;
    std::uint16_t timeoutChanelSeconds() const;

    bool operator==(const ServerSettings&) const = default;
};

// The standard integer conversion of typed text: leading blanks, an optional sign, then decimal
// digits, or hexadecimal digits after "$", "x" or "0x" (either case); nothing may follow.
// A decimal value outside the signed 32-bit range fails; a hexadecimal one up to FFFFFFFF wraps
// into it, as it always has (so "$FFFFFFFF" is -1).
std::optional<std::int32_t> StrToInt(std::string_view text);

// A port or time-out field for the engine: the low 16 bits of StrToInt(text), or `fallback`
// when the text is not an integer (70000 gives 4464, -1 gives 65535).
std::uint16_t PortFromText(std::string_view text, std::uint16_t fallback);

// The default log path in `currentFolder`.
std::string DefaultLogFile(SettingsReader reader, std::string_view currentFolder);

// The process's current folder as text; empty when it cannot be told (removed, too long).
std::string CurrentFolder();

}  // namespace quarnet
