/*
 * Builds and checks the datagrams a device exchanges. The identification holds a type byte, up to
 * four model code bytes, two model numbers, the version, options and an ID of up to 16 bytes
 * padded with zeros, followed by a little-endian CRC of the first 26 bytes. A command holds type,
 * code and a CRC of those two bytes, and parsing accepts only that exact 4-byte shape.
 */
#include "tools/DeviceDatagram.h"

#include <algorithm>

#include "socket/ByteOrder.h"

namespace quarnet::devsim {

bool isModelCode(std::string_view code) {
    return std::find(kModelCodes.begin(), kModelCodes.end(), code) != kModelCodes.end();
}

Identification buildIdentification(const Identity& id) {
    Identification d{};
    d[0] = kIdentificationType;
    // A shorter model code leaves zero bytes behind, because d is value-initialised.
    for (std::size_t i = 0; i < 4 && i < id.modelCode.size(); ++i)
        d[1 + i] = static_cast<std::uint8_t>(id.modelCode[i]);
    d[5] = static_cast<std::uint8_t>(id.modelNumber1);
    d[6] = static_cast<std::uint8_t>(id.modelNumber2);
    d[7] = id.versionMajor;
    d[8] = id.versionMinor;
    d[9] = id.options;
    const std::size_t idLength = std::min(id.deviceId.size(), kDeviceIdSize);
    for (std::size_t i = 0; i < idLength; ++i)
        d[10 + i] = static_cast<std::uint8_t>(id.deviceId[i]);
    storeLe16(&d[26], CalcCrc16(d.data(), 26));
    return d;
}

CommandDatagram buildCommand(std::uint8_t code) {
    CommandDatagram d{kCommandType, code, 0, 0};
    storeLe16(&d[2], CalcCrc16(d.data(), 2));
    return d;
}

std::optional<std::uint8_t> parseCommand(std::span<const std::uint8_t> datagram) {
    if (datagram.size() != kCommandSize || datagram[0] != kCommandType) return std::nullopt;
    // The CRC is read back little-endian from bytes 2 and 3, as buildCommand stores it.
    if (loadLe16(&datagram[2]) != CalcCrc16(datagram.data(), 2)) return std::nullopt;
    return datagram[1];
}

}  // namespace quarnet::devsim
