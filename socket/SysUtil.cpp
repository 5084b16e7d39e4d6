/*
 * Converts text between a single-byte code page and UTF-8, cuts a zero-padded fixed field down to
 * text, and prints a 32-bit address in dotted form. ansiToUtf8 looks each high byte up in
 * kHigh1251 and encodes the result with appendUtf8. utf8ToAnsi decodes each sequence and searches
 * the same table through ansiFor, so both directions share one mapping. Input that cannot be
 * mapped, or is malformed, becomes '?' instead of failing.
 */
#include "SysUtil.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace quarnet {

namespace {

// Unicode code points of the Windows-1251 bytes 0x80..0xFF.
constexpr std::array<char16_t, 128> kHigh1251 = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// Writes one, two or three bytes; table entries and ASCII are below 0x10000, so no four-byte form
// is needed. Example: 0x0410 gives 0xD0 0x90.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Does a linear search of the 128 entries, where index i stands for byte 0x80+i; a code point
// missing from the table gives '?'.
char ansiFor(char32_t cp) {
    if (cp < 0x80) return static_cast<char>(cp);
    for (std::size_t i = 0; i < kHigh1251.size(); ++i)
        if (kHigh1251[i] == cp) return static_cast<char>(0x80 + i);
    return '?';
}

}  // namespace

// The text stops at the first zero byte, or at the end of the field when there is none. An 8-byte
// field holding "abc" and then zeros gives "abc".
std::string boundedText(std::span<const std::uint8_t> field) {
    const void* zero = std::memchr(field.data(), 0, field.size());
    const std::size_t n = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - field.data())
                               : field.size();
    return std::string(reinterpret_cast<const char*>(field.data()), n);
}

std::string ansiToUtf8(std::string_view ansi) {
    std::string out;
    // This is only a hint: entries at 0x800 and above take three bytes, so the string may still
    // grow.
    out.reserve(ansi.size() * 2);
    for (char ch : ansi) {
        const auto b = static_cast<std::uint8_t>(ch);
        if (b < 0x80) out.push_back(ch);
        else appendUtf8(out, kHigh1251[b - 0x80]);
    }
    return out;
}

std::string utf8ToAnsi(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto b = static_cast<std::uint8_t>(utf8[i]);
        if (b < 0x80) { out.push_back(static_cast<char>(b)); ++i; continue; }
        // The lead byte sets the length: 110xxxxx means two bytes, 1110xxxx three, and 11110xxx
        // four. A stray continuation byte, or a sequence running past the end, gives '?' and moves
        // on by one byte.
        std::size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > utf8.size()) { out.push_back('?'); ++i; continue; }
        char32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<std::uint8_t>(utf8[i + k]);
            if ((c & 0xC0) != 0x80) { ok = false; break; }
            cp = (cp << 6) | (c & 0x3F);
        }
        // The next byte is examined again, so a valid sequence that follows a broken one is still
        // decoded.
        if (!ok) { out.push_back('?'); ++i; continue; }
        out.push_back(ansiFor(cp));
        i += len;
    }
    return out;
}

std::string dottedAddress(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address & 0xFFu, (address >> 8) & 0xFFu,
                  (address >> 16) & 0xFFu, (address >> 24) & 0xFFu);
    return text;
}

}  // namespace quarnet
