// The client link protocol over TCP: message codes, sizes, and the byte layout of every
// record, written and read field by field (little-endian, no packed structs).
// Shared by the server's engine and by the console; plain functions, no state, any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarnet::link {

// Message codes (byte 0 of every message).
inline constexpr std::uint8_t kVersion = 0x00;
inline constexpr std::uint8_t kDeviceCount = 0x01;
inline constexpr std::uint8_t kDeviceList = 0x02;
inline constexpr std::uint8_t kLink = 0x03;
inline constexpr std::uint8_t kChannelCommand = 0x04;
inline constexpr std::uint8_t kEvent = 0x06;
inline constexpr std::uint8_t kIdentify = 0x10;
inline constexpr std::uint8_t kCloseClient = 0x11;
inline constexpr std::uint8_t kChannelTable = 0x20;
inline constexpr std::uint8_t kChannelStatus = 0x21;
inline constexpr std::uint8_t kClientTable = 0x30;
inline constexpr std::uint8_t kClientStatus = 0x31;
inline constexpr std::uint8_t kError = 0xFF;

// Size of a request from a client, code byte included; 0 for a code that is no request.
std::size_t requestSize(std::uint8_t code);

inline constexpr std::size_t kVersionReplySize = 12;
inline constexpr std::size_t kDeviceCountReplySize = 6;
inline constexpr std::size_t kDeviceListHeaderSize = 6;
inline constexpr std::size_t kTableHeaderSize = 5;   // code + 32-bit count
inline constexpr std::size_t kEventHeaderSize = 4;   // code, event code, 16-bit length
inline constexpr std::size_t kDeviceIdSize = 16;
inline constexpr std::size_t kKindSize = 6;
inline constexpr std::string_view kServerMagic = "QUARNET";

// Device filter bits of DeviceCountRequest / DeviceListRequest.
inline constexpr std::uint8_t kFilterFree = 1;
inline constexpr std::uint8_t kFilterLinked = 2;

// Client modes as carried in client rows.
inline constexpr std::uint8_t kCommandMode = 0;
inline constexpr std::uint8_t kRelayMode = 1;
inline constexpr std::uint8_t kEventMode = 2;

// Channel actions of ChannelCommand.
inline constexpr std::uint8_t kActionReset = 0;
inline constexpr std::uint8_t kActionClose = 1;
inline constexpr std::uint8_t kActionCloseAfterPoll = 2;

using DeviceIdField = std::array<std::uint8_t, kDeviceIdSize>;
using KindCode = std::array<std::uint8_t, kKindSize>;
using VersionBytes = std::array<std::uint8_t, 4>;

// GPRS_UDP_CHANEL_DATA: the 27-byte device record sent to clients byte for byte.
struct DeviceRecord {
    static constexpr std::size_t kSize = 27;
    std::uint8_t modelIndex = 0;
    std::array<std::uint8_t, 4> modelCode{};
    std::array<std::int8_t, 2> modelSuffix{};
    std::array<std::uint8_t, 2> version{};
    std::uint8_t options = 0;
    DeviceIdField deviceId{};
    std::uint8_t linkFlag = 0;

    void write(std::uint8_t* out) const;
    static DeviceRecord read(const std::uint8_t* in);
    bool operator==(const DeviceRecord&) const = default;
};

struct ChannelRow {
    static constexpr std::size_t kSize = 53;
    DeviceRecord device;
    std::uint32_t address = 0;   // network-order bytes, first octet in the low byte
    std::uint16_t port = 0;
    std::uint32_t seconds = 0;
    std::uint32_t received = 0;
    std::uint32_t sent = 0;
    std::uint32_t handle = 0;
    std::uint32_t clientHandle = 0;

    void write(std::uint8_t* out) const;
    static ChannelRow read(const std::uint8_t* in);
    bool operator==(const ChannelRow&) const = default;
};

struct ChannelStatusRow {
    static constexpr std::size_t kSize = 21;
    std::uint8_t linkFlag = 0;
    std::uint32_t seconds = 0;
    std::uint32_t received = 0;
    std::uint32_t sent = 0;
    std::uint32_t handle = 0;
    std::uint32_t clientHandle = 0;

    void write(std::uint8_t* out) const;
    static ChannelStatusRow read(const std::uint8_t* in);
    bool operator==(const ChannelStatusRow&) const = default;
};

struct ClientRow {
    static constexpr std::size_t kSize = 37;
    KindCode kind{};
    VersionBytes version{};
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::uint32_t seconds = 0;
    std::uint8_t mode = 0;
    std::uint32_t received = 0;
    std::uint32_t sent = 0;
    std::uint32_t handle = 0;
    std::uint32_t channelHandle = 0;

    void write(std::uint8_t* out) const;
    static ClientRow read(const std::uint8_t* in);
    bool operator==(const ClientRow&) const = default;
};

struct ClientStatusRow {
    static constexpr std::size_t kSize = 21;
    std::uint8_t mode = 0;
    std::uint32_t seconds = 0;
    std::uint32_t received = 0;
    std::uint32_t sent = 0;
    std::uint32_t handle = 0;
    std::uint32_t channelHandle = 0;

    void write(std::uint8_t* out) const;
    static ClientStatusRow read(const std::uint8_t* in);
    bool operator==(const ClientStatusRow&) const = default;
};

// Size of one row of a table reply (0x20, 0x21, 0x30, 0x31); 0 for any other code.
std::size_t tableRowSize(std::uint8_t code);
// Writes code and count into the first 5 bytes of a table reply.
void writeTableHeader(std::uint8_t* out, std::uint8_t code, std::uint32_t count);

// Requests, as a client sends them (each with a single send).
std::vector<std::uint8_t> versionRequest();
std::vector<std::uint8_t> deviceCountRequest(std::uint8_t filter);
std::vector<std::uint8_t> deviceListRequest(std::uint8_t filter);
// The 16-byte field: the text's bytes, zero-padded, cut at 16.
std::vector<std::uint8_t> linkRequest(std::string_view field);
std::vector<std::uint8_t> channelCommand(std::uint8_t action, const DeviceIdField& deviceId);
std::vector<std::uint8_t> identify(const KindCode& kind, const VersionBytes& version);
std::vector<std::uint8_t> closeClientRequest(std::uint32_t address, std::uint16_t port);
std::vector<std::uint8_t> simpleRequest(std::uint8_t code);  // 0x20, 0x21, 0x30, 0x31

DeviceIdField deviceIdField(std::string_view text);
KindCode kindCode(std::string_view text);

// VersionReply: code 0x00, the magic, four version bytes.
std::array<std::uint8_t, kVersionReplySize> versionReply(const VersionBytes& version);
// The version bytes when the 12 bytes are a Quarnet server's version reply.
std::optional<VersionBytes> parseVersionReply(std::span<const std::uint8_t> reply);

// EventRecord: 0x06, code, 16-bit length, the text (ANSI bytes, no terminator).
void appendEventRecord(std::vector<std::uint8_t>& out, std::uint8_t code, std::string_view ansiText);

// Display text of a client's kind and version, e.g. "Quview 1.1.5.11" (ANSI text, as in the log).
std::string ClientKindText(const KindCode& kind, const VersionBytes& version);

// Whole seconds between a record's creation and now, milliseconds dropped. Durations are
// measured on the monotonic clock so that clock changes never make them jump.
std::uint32_t SessionSeconds(std::chrono::steady_clock::time_point since,
                             std::chrono::steady_clock::time_point now);

}  // namespace quarnet::link
