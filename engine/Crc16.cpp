/*
 * Computes the reflected CRC-16 one byte per step, through a 256-entry table that makeTable builds
 * at compile time.
 */
#include "engine/Crc16.h"

#include <array>

namespace quarnet {

namespace {

constexpr std::array<std::uint16_t, 256> makeTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        // Entry i is the CRC of byte i alone: eight shifts, XORing 0xA001 whenever a 1 bit drops
        // out.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1;
        table[i] = static_cast<std::uint16_t>(crc);
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> kTable = makeTable();

}  // namespace

std::uint16_t CalcCrc16(const std::uint8_t* bytes, std::uint16_t length) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint16_t i = 0; i < length; ++i)
        crc = static_cast<std::uint16_t>(kTable[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8));
    return crc;
}

}  // namespace quarnet
