// What the console remembers per user: the server it last connected to, the history of servers
// for the address box and the three options of the request bar, in Quview.toml.
// A plain value with load/save over SettingsStore; the window applies it to its controls.
// Every value falls back to its own default on its own: one missing or mistyped value never
// stops the reading of the next.
#pragma once

#include <QString>

#include <cstdint>
#include <list>
#include <optional>
#include <string>

// One typed settings key (a TOML file): strings and 32-bit integers by value name.
// A read gives nullopt when the value is missing or of another type.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual std::optional<std::string> ReadString(const std::string& name) const = 0;
    virtual std::optional<std::uint32_t> ReadDword(const std::string& name) const = 0;
    virtual bool WriteString(const std::string& name, const std::string& value) = 0;
    virtual bool WriteDword(const std::string& name, std::uint32_t value) = 0;
};

struct ServerInfo {
    QString address;  // as typed: dotted address or host name
    std::uint16_t port = 0;
    bool operator==(const ServerInfo&) const = default;
};

// Puts a server at the head of the history; an entry with the same address (exact,
// case-sensitive) is replaced.
void RememberServer(std::list<ServerInfo>& servers, const QString& address, std::uint16_t port);

// The port of the address box's text: a decimal number, 5100 when the text is none.
std::uint16_t PortFromText(const QString& text);

struct ConsoleSettings {
    static constexpr int kMinInterval = 1;
    static constexpr int kMaxInterval = 100;
    static constexpr std::uint32_t kMaxHistory = 4096;  // entries read back at most

    // The window's own values, kept when the store cannot be opened at all.
    QString serverAddress;
    QString serverPort;
    bool autoRequest = true;
    int autoRequestInterval = 1;
    bool enableEventTranslate = true;
    std::list<ServerInfo> servers;  // most recent first

    // Reads every value, each with its own default when missing or of another type.
    void load(const SettingsStore& store);
    // At each successful connection: address and port texts and the history.
    bool saveConnection(SettingsStore& store) const;
    // When the window closes: the three options.
    bool saveOptions(SettingsStore& store) const;
};
