// The datagrams devices exchange with the server: identification, command and command answer,
// the model table, and the channel description text. Plain functions over byte spans; no state
// beyond constant tables; safe on any thread. Data datagrams are never looked into here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quarnet::device {

inline constexpr std::size_t kIdentificationSize = 28;
inline constexpr std::uint8_t kIdentificationType = 0x00;
inline constexpr std::uint8_t kCommandType = 0x02;
inline constexpr std::size_t kCommandSize = 4;
inline constexpr std::size_t kModelCount = 10;

// Offsets inside the identification datagram.
inline constexpr std::size_t kModelCodeAt = 1;
inline constexpr std::size_t kDeviceIdAt = 10;
inline constexpr std::size_t kIdentCrcAt = 26;

// Device command codes carried in byte 1 of a command datagram.
inline constexpr std::uint8_t kCommandDisconnectNow = 2;
inline constexpr std::uint8_t kCommandDisconnectAfterPoll = 6;

// Index 0..9 of the model whose 4-byte code (case-sensitive) starts at code, if any.
std::optional<std::uint8_t> findModel(const std::uint8_t* code);
// The model's 4-byte code as devices send it ("RK21").
std::array<std::uint8_t, 4> modelCode(std::uint8_t index);
// Display name of a model in Windows-1251 ("ЛВ-32"); empty for an index outside the table.
const std::string& modelDisplayName(std::uint8_t index);

// True for a 28-byte datagram of type 0 whose CRC over bytes 0..25 matches bytes 26..27.
// The model code is checked separately with findModel.
bool isIdentification(std::span<const std::uint8_t> datagram);

// "%s.%d.%d ver %d.%d": display name, the two signed model numbers, the two version bytes (ANSI).
std::string channelDescription(std::uint8_t modelIndex, std::int8_t suffix0, std::int8_t suffix1,
                               std::uint8_t versionMajor, std::uint8_t versionMinor);

// 0x02, code, CRC of the first two bytes low byte first.
std::array<std::uint8_t, kCommandSize> commandDatagram(std::uint8_t code);

// The device's answer code when the datagram is a valid command answer (at least 4 bytes,
// type 0x02, CRC of bytes 0..1 in bytes 2..3); further bytes are ignored.
std::optional<std::uint8_t> commandAnswerCode(std::span<const std::uint8_t> datagram);

// Result byte of ChannelCommandReply for a device's answer code: 2 -> 1, 6 -> 2, else 0.
std::uint8_t commandResult(std::uint8_t answerCode);

}  // namespace quarnet::device
