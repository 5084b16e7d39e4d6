/*
 * Turns the quarnet-devsim command line into a SimulatorOptions and derives each device's identity
 * from it. parseOptions starts from the defaults, walks the arguments once and checks numeric
 * values with the small parsers in the anonymous namespace, which reject out-of-range input rather
 * than clamp it. identity() is also used at the end of parsing to check that the largest Device ID
 * fits its fixed field. Any failure returns at once with a one-line reason and no options.
 */
#include "tools/SimulatorOptions.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>

#include "socket/SysUtil.h"

namespace quarnet::devsim {

namespace {

// Parses the whole string as a base-10 integer, going through long long so one template serves
// int8_t, uint8_t, unsigned and size_t; trailing text such as "12x" leaves p short of end and
// fails, and from_chars accepts no leading '+' or space.
template <typename T>
bool parseNumber(const std::string& text, T& out, T min, T max) {
    long long value = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || p != end || text.empty()) return false;
    // The range is checked before the narrowing cast, so "300" for a uint8_t field fails instead
    // of wrapping to 44.
    if (value < static_cast<long long>(min) || value > static_cast<long long>(max)) return false;
    out = static_cast<T>(value);
    return true;
}

bool parseSeconds(const std::string& text, double& out) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // !(v >= 0) also rejects NaN, the upper bound rejects infinity, and trailing characters leave
    // end short of the string's end.
    if (text.empty() || end != text.c_str() + text.size() || !(v >= 0) || v > 31'536'000) return false;
    out = v;
    return true;
}

// Keeps empty pieces: "a,,b" gives three parts and "" gives one empty part, so the result is never
// an empty list.
std::vector<std::string> splitComma(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

}  // namespace

Identity SimulatorOptions::identity(int index) const {
    Identity id;
    // The modulo needs a non-empty model list, which parsing keeps because splitComma never
    // returns one; with models {PT05, LV34}, prefix "DEV" and idStart 9, index 2 gives PT05 and
    // "DEV11".
    id.modelCode = models[static_cast<std::size_t>(index) % models.size()];
    id.modelNumber1 = modelNumber1;
    id.modelNumber2 = modelNumber2;
    id.versionMajor = versionMajor;
    id.versionMinor = versionMinor;
    id.options = options;
    id.deviceId = idPrefix + std::to_string(idStart + static_cast<unsigned>(index));
    return id;
}

std::optional<sockaddr_in> parseEndpoint(const std::string& text) {
    // The port follows the last colon; inet_pton takes only a dotted IPv4 host, so
    // "localhost:5000", a missing colon and port 0 all give nullopt.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) return std::nullopt;
    std::uint16_t port = 0;
    if (!parseNumber<std::uint16_t>(text.substr(colon + 1), port, 1, 65535)) return std::nullopt;
    a.sin_port = htons(port);
    return a;
}

std::string usageText() {
    return
        "Usage: quarnet-devsim [options]\n"
        "Simulates GPRS metering devices: each identifies itself to the relay from its own UDP\n"
        "port, then sends data at a fixed period to keep its channel alive. A device answers a\n"
        "disconnect command (codes 2 and 6) with the same 4 bytes and then stops.\n"
        "\n"
        "  --server HOST:PORT   the relay's device port (default 127.0.0.1:5000)\n"
        "  --count N            number of devices, 1..50000 (default 1)\n"
        "  --model CODE[,CODE]  model codes, cycled over the devices (default RK21);\n"
        "                       RK21 LV32 PT05 PT07 PT41 PT43 PT45 PT47 LV34 LV36\n"
        "  --id-prefix TEXT     Device ID prefix; the ID is prefix + number, at most 16 bytes\n"
        "                       in Windows-1251 (default DEV)\n"
        "  --id-start N         number of the first device (default 1)\n"
        "  --period-ms MS       data period per device, 0 = identify only (default 1000)\n"
        "  --payload-bytes B    size of each data datagram, 1..65507 (default 32)\n"
        "  --echo               send every datagram the relay passes on back to it\n"
        "  --duration-s S       stop after S seconds (default: run until Ctrl+C)\n"
        "  --model-numbers A,B  the two signed model numbers (default 0,0)\n"
        "  --version MAJ.MIN    device version (default 1.0)\n"
        "  --options BITS       option byte 0..255 (default 0)\n"
        "  --quiet              no progress line on standard error\n"
        "  --help               this text\n";
}

// Options apply in order, so a repeated option overrides the earlier one and --model replaces the
// whole list; --help returns before later arguments are read.
ParseResult parseOptions(const std::vector<std::string>& args) {
    SimulatorOptions o;
    // The default serverText is a valid endpoint, so this dereference never meets nullopt.
    o.server = *parseEndpoint(o.serverText);
    auto fail = [](std::string why) { return ParseResult{std::nullopt, std::move(why), false}; };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") return ParseResult{std::nullopt, usageText(), true};
        if (a == "--echo") { o.echo = true; continue; }
        if (a == "--quiet") { o.quiet = true; continue; }
        // A last argument that takes a value but has none lands here, and so does a lone unknown
        // option such as "--frobnicate".
        if (i + 1 >= args.size()) return fail("unknown option or missing value: " + a);
        const std::string& v = args[++i];
        if (a == "--server") {
            auto e = parseEndpoint(v);
            if (!e) return fail("--server needs an IPv4 HOST:PORT, got '" + v + "'");
            o.server = *e;
            o.serverText = v;
        } else if (a == "--count") {
            if (!parseNumber(v, o.count, 1, 50000)) return fail("--count must be 1..50000, got '" + v + "'");
        } else if (a == "--model") {
            o.models = splitComma(v);
            for (const auto& m : o.models)
                if (!isModelCode(m)) return fail("unknown model code '" + m + "'");
        } else if (a == "--id-prefix") {
            // The stored prefix is the converted bytes, so the length check below counts those
            // bytes, not the UTF-8 input.
            o.idPrefix = utf8ToAnsi(v);
        } else if (a == "--id-start") {
            if (!parseNumber(v, o.idStart, 0U, 999'999'999U)) return fail("--id-start must be 0..999999999, got '" + v + "'");
        } else if (a == "--period-ms") {
            if (!parseNumber(v, o.periodMs, 0, 3'600'000)) return fail("--period-ms must be 0..3600000, got '" + v + "'");
        } else if (a == "--payload-bytes") {
            if (!parseNumber<std::size_t>(v, o.payloadBytes, 1, 65507)) return fail("--payload-bytes must be 1..65507, got '" + v + "'");
        } else if (a == "--duration-s") {
            if (!parseSeconds(v, o.durationS)) return fail("--duration-s must be a number of seconds, got '" + v + "'");
        } else if (a == "--model-numbers") {
            const auto p = splitComma(v);
            if (p.size() != 2 || !parseNumber<std::int8_t>(p[0], o.modelNumber1, -128, 127) ||
                !parseNumber<std::int8_t>(p[1], o.modelNumber2, -128, 127))
                return fail("--model-numbers needs two numbers -128..127, got '" + v + "'");
        } else if (a == "--version") {
            // Splits at the first dot: "1.2.3" leaves "2.3" as the minor part and fails.
            const std::size_t dot = v.find('.');
            if (dot == std::string::npos || !parseNumber<std::uint8_t>(v.substr(0, dot), o.versionMajor, 0, 255) ||
                !parseNumber<std::uint8_t>(v.substr(dot + 1), o.versionMinor, 0, 255))
                return fail("--version needs MAJOR.MINOR, each 0..255, got '" + v + "'");
        } else if (a == "--options") {
            if (!parseNumber<std::uint8_t>(v, o.options, 0, 255)) return fail("--options must be 0..255, got '" + v + "'");
        } else {
            return fail("unknown option: " + a);
        }
    }
    // The server keys channels by Device ID: an ID cut to 16 bytes would merge two devices.
    const std::string longest = o.identity(o.count - 1).deviceId;
    // The number only grows with the index, so the last device's ID is the longest: a 15-byte
    // prefix with count 10 gives a 17-byte ID and fails.
    if (longest.size() > kDeviceIdSize)
        return fail("Device ID '" + ansiToUtf8(longest) + "' is longer than 16 bytes; shorten --id-prefix");
    return ParseResult{o, {}, false};
}

}  // namespace quarnet::devsim
