/*
 * Two byte scans used before text goes into files or command lines. isValidUtf8 decodes each
 * multi-byte sequence from its lead byte, accumulates the code point, and rejects truncated
 * sequences, overlong forms, surrogates and values past U+10FFFF. hasControlCharacter flags C0
 * control bytes and DEL.
 */
#include "server/TextCheck.h"

#include <cstdint>

namespace quarnet {

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        // C0 and C1 are left out because as lead bytes they could only encode values below 0x80.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07u;
        } else {
            return false;   // stray continuation byte, overlong lead (C0, C1) or F5..FF
        }
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<std::uint8_t>(text[i + k]);
            if ((cc & 0xC0u) != 0x80u) return false;
            // For example, E2 82 AC gives 2, then 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        // For example, E0 80 80 decodes to 0, below 0x800, and F4 90 80 80 decodes to 0x110000;
        // both are refused.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        // For example, ED A0 80 decodes to the surrogate 0xD800 and is refused.
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        i += len;
    }
    return true;
}

bool hasControlCharacter(std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<std::uint8_t>(ch);
        // Tab and newline count as control characters; bytes from 0x80 up do not.
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

}  // namespace quarnet
