/*
 * Keeps the process-wide server version in one atomic 32-bit word, so a reader never sees half of
 * a new version; SetServerVersion packs the four bytes and ServerVersion unpacks them in the same
 * order.
 */
#include "engine/ServerVersion.h"

#include <atomic>

namespace quarnet {

namespace {
std::atomic<std::uint32_t> gVersion{0};  // the four bytes packed, first number in the low byte
}

void SetServerVersion(link::VersionBytes version) {
    gVersion.store(static_cast<std::uint32_t>(version[0]) | (static_cast<std::uint32_t>(version[1]) << 8) |
                   (static_cast<std::uint32_t>(version[2]) << 16) | (static_cast<std::uint32_t>(version[3]) << 24));
}

link::VersionBytes ServerVersion() {
    const std::uint32_t v = gVersion.load();
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

}  // namespace quarnet
