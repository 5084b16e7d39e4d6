// Checks on texts that come from files and users before they reach a TOML store, a unit file or
// a command line. Stateless; any thread.
#pragma once

#include <string_view>

namespace quarnet {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isValidUtf8(std::string_view text);

// True when `text` holds a byte below 0x20 or the byte 0x7F.
bool hasControlCharacter(std::string_view text);

}  // namespace quarnet
