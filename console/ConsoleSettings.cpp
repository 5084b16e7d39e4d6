/*
 * Loads and saves the console's connection and option settings through a SettingsStore, with a
 * default for every value that is missing. The server history is stored as ServerListCount plus
 * indexed pairs Server000/Port000, Server001/Port001 and so on. load reads at most kMaxHistory
 * entries, while saveConnection writes the count and every entry in list order. RememberServer
 * keeps the list most-recent-first, and PortFromText turns the stored port text into a number.
 */
#include "ConsoleSettings.h"

#include <algorithm>
#include <cstdio>

namespace {

// Zero-pads the index to three digits: ("Port", 7) gives "Port007".
std::string indexedName(const char* prefix, std::size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%03zu", prefix, i);
    return name;
}

}  // namespace

// Drops every entry with the same address, whatever its port, then puts the new pair at the front.
void RememberServer(std::list<ServerInfo>& servers, const QString& address, std::uint16_t port) {
    servers.remove_if([&](const ServerInfo& s) { return s.address == address; });
    servers.push_front(ServerInfo{address, port});
}

// Reads a base-10 number after trimming: " 8080 " gives 8080, while "abc", an empty text or
// "70000" give 5100, the same default load uses.
std::uint16_t PortFromText(const QString& text) {
    bool ok = false;
    const uint value = text.trimmed().toUInt(&ok, 10);
    // A text that is no port number at all would connect to a port nobody asked for.
    if (!ok || value > 65535) return 5100;
    return static_cast<std::uint16_t>(value);
}

void ConsoleSettings::load(const SettingsStore& store) {
    const auto address = store.ReadString("ServerAddress");
    serverAddress = address ? QString::fromStdString(*address) : QStringLiteral("127.0.0.1");
    const auto port = store.ReadString("ServerPort");
    serverPort = port ? QString::fromStdString(*port) : QStringLiteral("5100");
    const auto autoReq = store.ReadDword("AutoRequest");
    autoRequest = autoReq ? *autoReq != 0 : true;
    const auto interval = store.ReadDword("AutoRequestInterval");
    const std::uint32_t seconds = interval ? *interval : 3;
    // The period control only holds 1..100 seconds.
    autoRequestInterval = static_cast<int>(std::clamp<std::uint32_t>(seconds, kMinInterval, kMaxInterval));
    const auto events = store.ReadDword("EnableEventTranslate");
    enableEventTranslate = events ? *events != 0 : true;

    servers.clear();
    // A corrupt count of millions would freeze the window while it fills memory with blanks.
    const std::uint32_t count = std::min(store.ReadDword("ServerListCount").value_or(0), kMaxHistory);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each half of an entry falls back on its own; the entry is added whatever was found.
        const auto name = store.ReadString(indexedName("Server", i));
        const auto entryPort = store.ReadDword(indexedName("Port", i));
        // A missing name gives an empty address and a missing port gives 0; only the low 16 bits
        // of the port are kept, so 70000 becomes 4464.
        servers.push_back(ServerInfo{name ? QString::fromStdString(*name) : QString(),
                                     static_cast<std::uint16_t>(entryPort.value_or(0) & 0xFFFF)});
    }
}

// The write comes before && ok, so every write is attempted even after one fails; the result is
// false if any write failed.
bool ConsoleSettings::saveConnection(SettingsStore& store) const {
    bool ok = store.WriteString("ServerAddress", serverAddress.toStdString());
    ok = store.WriteString("ServerPort", serverPort.toStdString()) && ok;
    ok = store.WriteDword("ServerListCount", static_cast<std::uint32_t>(servers.size())) && ok;
    std::size_t i = 0;
    for (const ServerInfo& s : servers) {
        ok = store.WriteString(indexedName("Server", i), s.address.toStdString()) && ok;
        ok = store.WriteDword(indexedName("Port", i), s.port) && ok;
        ++i;
    }
    return ok;
}

// Same pattern: all three writes are attempted and the results are combined.
bool ConsoleSettings::saveOptions(SettingsStore& store) const {
    bool ok = store.WriteDword("AutoRequest", autoRequest ? 1 : 0);
    ok = store.WriteDword("AutoRequestInterval", static_cast<std::uint32_t>(autoRequestInterval)) && ok;
    ok = store.WriteDword("EnableEventTranslate", enableEventTranslate ? 1 : 0) && ok;
    return ok;
}
