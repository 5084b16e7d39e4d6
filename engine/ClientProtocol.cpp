/*
 * Encodes and decodes the link protocol's messages and rows at fixed byte offsets through
 * little-endian load and store helpers, so the layout depends neither on struct packing nor on
 * host byte order. Request builders size a zeroed buffer from requestSize, then place the code and
 * fields, so any unset byte is sent as 0. Each row type's write and read use the same offsets, and
 * tableRowSize gives the stride of a table reply's rows. The remaining helpers build version
 * replies and event records and produce display text and durations.
 */
#include "ClientProtocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "socket/ByteOrder.h"
#include "socket/SysUtil.h"

namespace quarnet::link {

// Each size is the code byte plus the builder's fields: Link 1 + 16, ChannelCommand 1 + 1 + 16,
// Identify 1 + 6 + 4, CloseClient 1 + 4 + 2. The table requests are the code alone.
std::size_t requestSize(std::uint8_t code) {
    switch (code) {
    case kVersion: return 1;
    case kDeviceCount: return 2;
    case kDeviceList: return 2;
    case kLink: return 17;
    case kChannelCommand: return 18;
    case kIdentify: return 11;
    case kCloseClient: return 7;
    case kChannelTable:
    case kChannelStatus:
    case kClientTable:
    case kClientStatus: return 1;
    // Zero marks any code that is not a client request, including reply-only codes such as 0x06.
    default: return 0;
    }
}

std::size_t tableRowSize(std::uint8_t code) {
    switch (code) {
    case kChannelTable: return ChannelRow::kSize;
    case kChannelStatus: return ChannelStatusRow::kSize;
    case kClientTable: return ClientRow::kSize;
    case kClientStatus: return ClientStatusRow::kSize;
    default: return 0;
    }
}

void writeTableHeader(std::uint8_t* out, std::uint8_t code, std::uint32_t count) {
    out[0] = code;
    storeLe32(out + 1, count);
}

// The record is 27 bytes: index at 0, model code 1 to 4, suffix 5 to 6, version 7 to 8, options 9,
// device ID 10 to 25, link flag 26.
void DeviceRecord::write(std::uint8_t* out) const {
    out[0] = modelIndex;
    std::memcpy(out + 1, modelCode.data(), 4);
    out[5] = static_cast<std::uint8_t>(modelSuffix[0]);
    out[6] = static_cast<std::uint8_t>(modelSuffix[1]);
    out[7] = version[0];
    out[8] = version[1];
    out[9] = options;
    std::memcpy(out + 10, deviceId.data(), kDeviceIdSize);
    out[26] = linkFlag;
}

DeviceRecord DeviceRecord::read(const std::uint8_t* in) {
    DeviceRecord r;
    r.modelIndex = in[0];
    std::memcpy(r.modelCode.data(), in + 1, 4);
    r.modelSuffix = {static_cast<std::int8_t>(in[5]), static_cast<std::int8_t>(in[6])};
    r.version = {in[7], in[8]};
    r.options = in[9];
    std::memcpy(r.deviceId.data(), in + 10, kDeviceIdSize);
    r.linkFlag = in[26];
    return r;
}

// The device record fills bytes 0 to 26, so the link fields start at 27; clientHandle at 49 to 52
// ends the 53-byte row.
void ChannelRow::write(std::uint8_t* out) const {
    device.write(out);
    storeLe32(out + 27, address);
    storeLe16(out + 31, port);
    storeLe32(out + 33, seconds);
    storeLe32(out + 37, received);
    storeLe32(out + 41, sent);
    storeLe32(out + 45, handle);
    storeLe32(out + 49, clientHandle);
}

ChannelRow ChannelRow::read(const std::uint8_t* in) {
    ChannelRow r;
    r.device = DeviceRecord::read(in);
    r.address = loadLe32(in + 27);
    r.port = loadLe16(in + 31);
    r.seconds = loadLe32(in + 33);
    r.received = loadLe32(in + 37);
    r.sent = loadLe32(in + 41);
    r.handle = loadLe32(in + 45);
    r.clientHandle = loadLe32(in + 49);
    return r;
}

// A flag byte is followed by five 32-bit fields at 1, 5, 9, 13 and 17, making 21 bytes; the client
// status row has the same layout.
void ChannelStatusRow::write(std::uint8_t* out) const {
    out[0] = linkFlag;
    storeLe32(out + 1, seconds);
    storeLe32(out + 5, received);
    storeLe32(out + 9, sent);
    storeLe32(out + 13, handle);
    storeLe32(out + 17, clientHandle);
}

ChannelStatusRow ChannelStatusRow::read(const std::uint8_t* in) {
    ChannelStatusRow r;
    r.linkFlag = in[0];
    r.seconds = loadLe32(in + 1);
    r.received = loadLe32(in + 5);
    r.sent = loadLe32(in + 9);
    r.handle = loadLe32(in + 13);
    r.clientHandle = loadLe32(in + 17);
    return r;
}

// Kind at 0 to 5, version 6 to 9, address 10 to 13, port 14 to 15, seconds 16 to 19, mode 20, then
// four 32-bit fields from 21, the last ending at byte 36 of the 37-byte row.
void ClientRow::write(std::uint8_t* out) const {
    std::memcpy(out, kind.data(), kKindSize);
    std::memcpy(out + 6, version.data(), 4);
    storeLe32(out + 10, address);
    storeLe16(out + 14, port);
    storeLe32(out + 16, seconds);
    out[20] = mode;
    storeLe32(out + 21, received);
    storeLe32(out + 25, sent);
    storeLe32(out + 29, handle);
    storeLe32(out + 33, channelHandle);
}

ClientRow ClientRow::read(const std::uint8_t* in) {
    ClientRow r;
    std::memcpy(r.kind.data(), in, kKindSize);
    std::memcpy(r.version.data(), in + 6, 4);
    r.address = loadLe32(in + 10);
    r.port = loadLe16(in + 14);
    r.seconds = loadLe32(in + 16);
    r.mode = in[20];
    r.received = loadLe32(in + 21);
    r.sent = loadLe32(in + 25);
    r.handle = loadLe32(in + 29);
    r.channelHandle = loadLe32(in + 33);
    return r;
}

void ClientStatusRow::write(std::uint8_t* out) const {
    out[0] = mode;
    storeLe32(out + 1, seconds);
    storeLe32(out + 5, received);
    storeLe32(out + 9, sent);
    storeLe32(out + 13, handle);
    storeLe32(out + 17, channelHandle);
}

ClientStatusRow ClientStatusRow::read(const std::uint8_t* in) {
    ClientStatusRow r;
    r.mode = in[0];
    r.seconds = loadLe32(in + 1);
    r.received = loadLe32(in + 5);
    r.sent = loadLe32(in + 9);
    r.handle = loadLe32(in + 13);
    r.channelHandle = loadLe32(in + 17);
    return r;
}

std::vector<std::uint8_t> versionRequest() { return {kVersion}; }
std::vector<std::uint8_t> deviceCountRequest(std::uint8_t filter) { return {kDeviceCount, filter}; }
std::vector<std::uint8_t> deviceListRequest(std::uint8_t filter) { return {kDeviceList, filter}; }
std::vector<std::uint8_t> simpleRequest(std::uint8_t code) { return {code}; }

// Copies at most 16 bytes and leaves the rest zero: "AB" gives 'A', 'B' and fourteen zeros, and a
// longer text is cut.
DeviceIdField deviceIdField(std::string_view text) {
    DeviceIdField f{};
    std::memcpy(f.data(), text.data(), std::min(text.size(), f.size()));
    return f;
}

// Applies the same rule with six bytes, so "QUVIEW" fills the code exactly.
KindCode kindCode(std::string_view text) {
    KindCode k{};
    std::memcpy(k.data(), text.data(), std::min(text.size(), k.size()));
    return k;
}

std::vector<std::uint8_t> linkRequest(std::string_view field) {
    std::vector<std::uint8_t> m(requestSize(kLink), 0);
    m[0] = kLink;
    const DeviceIdField f = deviceIdField(field);
    std::copy(f.begin(), f.end(), m.begin() + 1);
    return m;
}

std::vector<std::uint8_t> channelCommand(std::uint8_t action, const DeviceIdField& deviceId) {
    std::vector<std::uint8_t> m(requestSize(kChannelCommand), 0);
    m[0] = kChannelCommand;
    m[1] = action;
    std::copy(deviceId.begin(), deviceId.end(), m.begin() + 2);
    return m;
}

std::vector<std::uint8_t> identify(const KindCode& kind, const VersionBytes& version) {
    std::vector<std::uint8_t> m(requestSize(kIdentify), 0);
    m[0] = kIdentify;
    std::copy(kind.begin(), kind.end(), m.begin() + 1);
    std::copy(version.begin(), version.end(), m.begin() + 7);
    return m;
}

std::vector<std::uint8_t> closeClientRequest(std::uint32_t address, std::uint16_t port) {
    std::vector<std::uint8_t> m(requestSize(kCloseClient), 0);
    m[0] = kCloseClient;
    storeLe32(m.data() + 1, address);
    storeLe16(m.data() + 5, port);
    return m;
}

// Byte 0 is the code, bytes 1 to 7 the seven magic bytes, bytes 8 to 11 the version, 12 bytes in
// all.
std::array<std::uint8_t, kVersionReplySize> versionReply(const VersionBytes& version) {
    std::array<std::uint8_t, kVersionReplySize> r{};
    r[0] = kVersion;
    std::memcpy(r.data() + 1, kServerMagic.data(), kServerMagic.size());
    std::copy(version.begin(), version.end(), r.begin() + 8);
    return r;
}

std::optional<VersionBytes> parseVersionReply(std::span<const std::uint8_t> reply) {
    // Longer input is accepted; only the first 12 bytes are checked and read.
    if (reply.size() < kVersionReplySize || reply[0] != kVersion) return std::nullopt;
    if (std::memcmp(reply.data() + 1, kServerMagic.data(), kServerMagic.size()) != 0) return std::nullopt;
    return VersionBytes{reply[8], reply[9], reply[10], reply[11]};
}

void appendEventRecord(std::vector<std::uint8_t>& out, std::uint8_t code, std::string_view ansiText) {
    // The same cut length sizes the header field, the resize and the copy, so the record stays
    // self-consistent.
    const auto length = static_cast<std::uint16_t>(ansiText.size());  // 16-bit on the wire
    const std::size_t at = out.size();
    out.resize(at + kEventHeaderSize + length);
    out[at] = kEvent;
    out[at + 1] = code;
    storeLe16(out.data() + at + 2, length);
    std::memcpy(out.data() + at + kEventHeaderSize, ansiText.data(), length);
}

std::string ClientKindText(const KindCode& kind, const VersionBytes& version) {
    // Converted once, on the first call, so the Cyrillic names come out in the same ANSI encoding
    // as the rest of the result.
    static const std::string zeltar = utf8ToAnsi("Зелтар");
    static const std::string morvex = utf8ToAnsi("Морвекс");
    static const std::string unknown = utf8ToAnsi("Неизвестный клиент");
    std::string text;
    if (kind == kindCode("QUVIEW")) text = "Quview";
    else if (kind == kindCode("ZELTAR")) text = zeltar;
    else if (kind == kindCode("MORVEX")) text = morvex;
    else {
        // An unlisted kind shows its own bytes; when that gives an empty text, the unknown-client
        // caption is used instead.
        text = boundedText(kind.data(), kind.size());
        if (text.empty()) text = unknown;
    }
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, " %u.%u.%u.%u", version[0], version[1], version[2], version[3]);
    return text + suffix;
}

std::uint32_t SessionSeconds(std::chrono::steady_clock::time_point since,
                             std::chrono::steady_clock::time_point now) {
    // A now not later than since gives 0 instead of a negative count.
    if (now <= since) return 0;
    // duration_cast truncates, so 59.9 s reports 59.
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

}  // namespace quarnet::link
