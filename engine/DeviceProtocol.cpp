/*
 * Turns device datagram bytes into checked values and back. Identifications and command answers
 * are accepted only when the little-endian CRC-16 after their body matches it, and command
 * datagrams get that CRC appended. Models live in one ten-entry table that gives each index a
 * 4-byte wire code and a UTF-8 name. The names are converted to ANSI once, on first display, and
 * kept for the rest of the process.
 */
#include "engine/DeviceProtocol.h"

#include <cstdio>
#include <cstring>

#include "engine/Crc16.h"
#include "socket/ByteOrder.h"
#include "socket/SysUtil.h"

namespace quarnet::device {

namespace {

struct ModelEntry {
    // Five chars so that the four-letter literal and its terminator fit; comparisons use only the
    // first four.
    const char code[5];
    const char* nameUtf8;
};

constexpr ModelEntry kModels[kModelCount] = {
    {"RK21", "RK-21"},   {"LV32", "ЛВ-32"},   {"PT05", "ЛТВ-П05"}, {"PT07", "ЛТВ-П07"}, {"PT41", "ЛТВ-П41"},
    {"PT43", "ЛТВ-П43"}, {"PT45", "ЛТВ-П45"}, {"PT47", "ЛТВ-П47"}, {"LV34", "ЛВ-34"},   {"LV36", "ЛВ-36"},
};

const std::array<std::string, kModelCount>& ansiNames() {
    static const std::array<std::string, kModelCount> names = [] {
        std::array<std::string, kModelCount> n;
        for (std::size_t i = 0; i < kModelCount; ++i) n[i] = utf8ToAnsi(kModels[i].nameUtf8);
        return n;
    }();
    return names;
}

}  // namespace

std::optional<std::uint8_t> findModel(const std::uint8_t* code) {
    for (std::size_t i = 0; i < kModelCount; ++i)
        if (std::memcmp(code, kModels[i].code, 4) == 0) return static_cast<std::uint8_t>(i);
    return std::nullopt;
}

std::array<std::uint8_t, 4> modelCode(std::uint8_t index) {
    std::array<std::uint8_t, 4> code{};
    // An index outside the table yields four zero bytes.
    if (index < kModelCount) std::memcpy(code.data(), kModels[index].code, 4);
    return code;
}

const std::string& modelDisplayName(std::uint8_t index) {
    static const std::string none;
    return index < kModelCount ? ansiNames()[index] : none;
}

bool isIdentification(std::span<const std::uint8_t> datagram) {
    if (datagram.size() != kIdentificationSize || datagram[0] != kIdentificationType) return false;
    return CalcCrc16(datagram.data(), static_cast<std::uint16_t>(kIdentCrcAt)) == loadLe16(datagram.data() + kIdentCrcAt);
}

std::string channelDescription(std::uint8_t modelIndex, std::int8_t suffix0, std::int8_t suffix1,
                               std::uint8_t versionMajor, std::uint8_t versionMinor) {
    const std::string& name = modelDisplayName(modelIndex);
    char numbers[64];
    // The suffixes print as signed numbers, so a byte 0xFF shows as -1. An unknown model gives an
    // empty name, as in ".3.-1 ver 1.2".
    std::snprintf(numbers, sizeof numbers, ".%d.%d ver %u.%u", suffix0, suffix1, unsigned{versionMajor},
                  unsigned{versionMinor});
    return name + numbers;
}

std::array<std::uint8_t, kCommandSize> commandDatagram(std::uint8_t code) {
    // Bytes 2..3 start as zero and are overwritten by the CRC of bytes 0..1.
    std::array<std::uint8_t, kCommandSize> d{kCommandType, code, 0, 0};
    storeLe16(d.data() + 2, CalcCrc16(d.data(), 2));
    return d;
}

std::optional<std::uint8_t> commandAnswerCode(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < kCommandSize || datagram[0] != kCommandType) return std::nullopt;
    if (CalcCrc16(datagram.data(), 2) != loadLe16(datagram.data() + 2)) return std::nullopt;
    return datagram[1];
}

std::uint8_t commandResult(std::uint8_t answerCode) {
    if (answerCode == kCommandDisconnectNow) return 1;
    if (answerCode == kCommandDisconnectAfterPoll) return 2;
    return 0;
}

}  // namespace quarnet::device
