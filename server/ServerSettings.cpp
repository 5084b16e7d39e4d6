/*
 * Holds the server's settings as typed text and flags, together with the defaults, load and save
 * against a RegistryKey, and the conversions the engine needs. Port and time-out texts stay as
 * typed in the store and are cut to 16 bits only when read for the engine.
 */
#include "server/ServerSettings.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace quarnet {

ServerSettings ServerSettings::Defaults(SettingsReader reader, std::string_view currentFolder) {
    ServerSettings s;
    s.LogFile = DefaultLogFile(reader, currentFolder);
    // A window gets EnableLog and AutoStart on, the service gets both off, and ChangeClientAddr is
    // off for both.
    const bool windowFlags = reader == SettingsReader::Window;
    s.EnableLog = windowFlags;
    s.AutoStart = windowFlags;
    s.ChangeClientAddr = false;
    return s;
}

void ServerSettings::load(const RegistryKey& key, SettingsReader reader) {
    auto text = [&key](std::string_view name, std::string& field) {
        // A value that is missing or of the wrong type leaves the field as it was, so the defaults
        // (or earlier values) remain; for flags, any non-zero number such as 2 is true.
        if (auto value = key.ReadString(name)) field = *value;
    };
    auto flag = [&key](std::string_view name, bool& field) {
        if (auto value = key.ReadDword(name)) field = *value != 0;
    };
    text(kUdpIpAddressName, UdpIpAddress);
    text(kClientIpAddressName, ClientIpAddress);
    text(kUdpPortName, UdpPort);
    text(kTcpClientPortName, TcpClientPort);
    text(kTimeoutChanelName, TimeoutChanel);
    text(kLogFileName, LogFile);
    flag(kEnableLogName, EnableLog);
    flag(kChangeClientAddrName, ChangeClientAddr);
    if (reader == SettingsReader::Window) flag(kAutoStartName, AutoStart);
}

bool ServerSettings::save(RegistryKey& key, bool withAutoStart) const {
    // `&=` keeps going after a failed write, so every value is still tried. Each call re-reads and
    // replaces the whole file, which makes nine replacements when withAutoStart is set.
    bool ok = true;
    ok &= key.WriteString(kUdpIpAddressName, UdpIpAddress);
    ok &= key.WriteString(kClientIpAddressName, ClientIpAddress);
    ok &= key.WriteString(kUdpPortName, UdpPort);
    ok &= key.WriteString(kTcpClientPortName, TcpClientPort);
    ok &= key.WriteString(kTimeoutChanelName, TimeoutChanel);
    if (withAutoStart) ok &= key.WriteDword(kAutoStartName, AutoStart ? 1 : 0);
    ok &= key.WriteDword(kEnableLogName, EnableLog ? 1 : 0);
    ok &= key.WriteString(kLogFileName, LogFile);
    ok &= key.WriteDword(kChangeClientAddrName, ChangeClientAddr ? 1 : 0);
    return ok;
}

std::uint16_t ServerSettings::udpPortNumber() const { return PortFromText(UdpPort, kDefaultUdpPort); }
std::uint16_t ServerSettings::tcpClientPortNumber() const {
    return PortFromText(TcpClientPort, kDefaultTcpClientPort);
}
std::uint16_t ServerSettings::timeoutChanelSeconds() const {
    return PortFromText(TimeoutChanel, kDefaultTimeoutChanel);
}

std::optional<std::int32_t> StrToInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    // A bare "x" also starts hexadecimal, so "x1F" is 31. "0x" needs a character after the 0, so
    // "0" alone stays decimal.
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i == text.size()) return std::nullopt;   // nothing, a lone sign or a lone prefix
    std::uint64_t value = 0;
    // A negative decimal may reach one more than a positive one: "-2147483648" is accepted and
    // "2147483648" is not. Hexadecimal allows up to FFFFFFFF whatever the sign.
    const std::uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    for (; i < text.size(); ++i) {
        const char c = text[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * (hex ? 16u : 10u) + digit;
        if (value > limit) return std::nullopt;
    }
    // Two's complement wrap: hexadecimal FFFFFFFF is -1, and -80000000 decimal is INT_MIN.
    auto bits = static_cast<std::uint32_t>(value);
    // The sign is applied in 32-bit unsigned arithmetic. "-2147483648" gives 0x80000000, and 0
    // minus that is 0x80000000 again, read as INT_MIN. "-$1" gives 0xFFFFFFFF, which is -1.
    if (negative) bits = 0u - bits;
    return static_cast<std::int32_t>(bits);
}

std::uint16_t PortFromText(std::string_view text, std::uint16_t fallback) {
    const auto value = StrToInt(text);
    if (!value) return fallback;
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(*value) & 0xFFFFu);
}

std::string DefaultLogFile(SettingsReader reader, std::string_view currentFolder) {
    std::string path(currentFolder);
    // For Service, "/srv" gives "/srv/quarnet.log" and "/" gives "//quarnet.log". For Window, "/"
    // gives "/quarnet.log". An empty folder gives "/quarnet.log" for both.
    if (reader == SettingsReader::Service || path.empty() || path.back() != '/') path += '/';
    path += "quarnet.log";
    return path;
}

std::string CurrentFolder() {
    std::vector<char> buf(4096);
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
        // The buffer doubles from 4096 on ERANGE. Once a 2 MiB attempt fails (size above 1 MiB),
        // it gives up with an empty string, as it does on any other error.
        if (errno != ERANGE || buf.size() > (1u << 20)) return std::string();
        buf.resize(buf.size() * 2);
    }
}

}  // namespace quarnet
