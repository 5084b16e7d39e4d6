// Command line of quarnet-devsim: what to simulate and where to send it.
// Plain data and a parser; no sockets, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "tools/DeviceDatagram.h"

namespace quarnet::devsim {

struct SimulatorOptions {
    sockaddr_in server{};            // where the relay's device port is
    std::string serverText = "127.0.0.1:5000";
    int count = 1;                   // number of devices
    std::vector<std::string> models{"RK21"};   // cycled over the devices
    std::string idPrefix = "DEV";    // Windows-1251 bytes
    unsigned idStart = 1;            // the first device's number
    int periodMs = 1000;             // data period; 0 = identification only
    std::size_t payloadBytes = 32;   // size of every data datagram
    bool echo = false;               // send every relayed datagram back
    double durationS = 0;            // 0 = until SIGINT/SIGTERM or every device stopped
    bool quiet = false;              // no progress line
    std::int8_t modelNumber1 = 0;
    std::int8_t modelNumber2 = 0;
    std::uint8_t versionMajor = 1;
    std::uint8_t versionMinor = 0;
    std::uint8_t options = 0;

    // The identity of device i (0-based): its model and Device ID.
    Identity identity(int index) const;
};

struct ParseResult {
    std::optional<SimulatorOptions> options;   // empty on error or --help
    std::string message;                       // error text, or the help text
    bool help = false;
};

ParseResult parseOptions(const std::vector<std::string>& args);
std::string usageText();

// "host:port" with a dotted IPv4 host; nullopt for anything else.
std::optional<sockaddr_in> parseEndpoint(const std::string& text);

}  // namespace quarnet::devsim
