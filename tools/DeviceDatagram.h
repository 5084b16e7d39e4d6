// What a metering device puts into its UDP datagrams: the 28-byte identification, the
// 4-byte command datagram it is sent and the answer it gives, and their CRC-16/MODBUS.
// Used by the device simulator and the benchmark; plain functions, no state, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/Crc16.h"

namespace quarnet::devsim {

inline constexpr std::size_t kIdentificationSize = 28;
inline constexpr std::size_t kCommandSize = 4;
inline constexpr std::size_t kDeviceIdSize = 16;
inline constexpr std::uint8_t kIdentificationType = 0x00;
inline constexpr std::uint8_t kCommandType = 0x02;
inline constexpr std::uint8_t kCommandDisconnect = 2;            // disconnect now
inline constexpr std::uint8_t kCommandDisconnectAfterPoll = 6;   // after the current polling interval

// The ten model codes a device may report, in the order of the server's model table.
inline constexpr std::array<std::string_view, 10> kModelCodes = {
    "RK21", "LV32", "PT05", "PT07", "PT41", "PT43", "PT45", "PT47", "LV34", "LV36"};

bool isModelCode(std::string_view code);

// CRC-16/MODBUS, the same routine the server checks with.
using quarnet::CalcCrc16;

struct Identity {
    std::string modelCode = "RK21";   // one of kModelCodes
    std::int8_t modelNumber1 = 0;
    std::int8_t modelNumber2 = 0;
    std::uint8_t versionMajor = 1;
    std::uint8_t versionMinor = 0;
    std::uint8_t options = 0;
    std::string deviceId;   // Windows-1251 bytes, at most 16; zero-padded on the wire
};

using Identification = std::array<std::uint8_t, kIdentificationSize>;
using CommandDatagram = std::array<std::uint8_t, kCommandSize>;

// The identification datagram; the model code and Device ID must already be valid
// (the simulator's option parser checks them), longer IDs are cut at 16 bytes.
Identification buildIdentification(const Identity& id);

// The command datagram with a given code (also the shape of a device's answer).
CommandDatagram buildCommand(std::uint8_t code);

// The command code when the datagram is exactly a command datagram with a valid CRC.
// A device takes only these 4 bytes as a command: anything else is data.
std::optional<std::uint8_t> parseCommand(std::span<const std::uint8_t> datagram);

}  // namespace quarnet::devsim
