// Small text helpers shared by both programs: bounded texts of fixed byte fields, the one
// Windows-1251 <-> UTF-8 conversion, and dotted IPv4 text.
// Stateless; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quarnet {

// The characters of a fixed-size byte field up to its first zero byte, never past its end.
std::string boundedText(std::span<const std::uint8_t> field);
inline std::string boundedText(const std::uint8_t* field, std::size_t size) {
    return boundedText(std::span<const std::uint8_t>(field, size));
}

// Texts on the wire are Windows-1251 ("ANSI"); the log, standard error and the windows use
// UTF-8. Every conversion between the two goes through these two functions.
// ansiToUtf8 is lossless (the one unassigned byte 0x98 maps to U+0098 and back);
// utf8ToAnsi turns characters that Windows-1251 cannot hold, and broken UTF-8, into '?'.
std::string ansiToUtf8(std::string_view ansi);
std::string utf8ToAnsi(std::string_view utf8);

// "a.b.c.d" for an address value whose low byte is the first octet (see ByteOrder.h).
std::string dottedAddress(std::uint32_t address);

}  // namespace quarnet
