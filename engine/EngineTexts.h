// The engine's own texts as they travel: log messages and event texts in Windows-1251, made
// once from the UTF-8 literals, and the formatting helpers that fill them.
// Read-only after first use; safe on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace quarnet {

struct EngineTexts {
    // Log messages (column 5) and details formats (column 6).
    std::string serverStarted, serverStartedDetails, serverStopped;
    std::string deviceRegistered, deviceAddressDetails;
    std::string deviceMoved, deviceMovedDetails;
    std::string deviceStandby;
    std::string clientAccepted, clientAddressDetails;
    std::string clientIdentified;
    std::string deviceLinked;
    std::string clientClosed, clientClosedDetails;
    // Event texts by code 0..6.
    std::string event[7];
    // Byte count units.
    std::string bytesUnit, kilobytesUnit, megabytesUnit;
};

const EngineTexts& engineTexts();

// printf-style formatting of an ANSI format text; the arguments are ANSI texts and numbers.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "%d б" up to 600, "%.3f кб" up to 600000, "%.3f Mб" above (Latin M); the quotient is taken
// in single precision and the decimal separator is a point whatever the locale. ANSI text.
std::string ByteCountText(std::uint32_t count);

}  // namespace quarnet
