// CRC-16/MODBUS, the checksum of every identification, command and command answer datagram.
// Stateless, table driven; safe on any thread.
#pragma once

#include <cstdint>

namespace quarnet {

// Polynomial 0xA001 (0x8005 reflected), initial value 0xFFFF, no final XOR.
// "123456789" gives 0x4B37. Devices send the result low byte first.
std::uint16_t CalcCrc16(const std::uint8_t* bytes, std::uint16_t length);

}  // namespace quarnet
