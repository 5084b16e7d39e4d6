#include "server/EngineStarter.h"

namespace quarnet {

// The relay engine is not part of this build yet: the service cannot start.
std::unique_ptr<EngineHandle> StartQuarnetEngine(const std::string&, const std::string&, std::uint16_t,
                                                 std::uint16_t, std::uint16_t, const std::string&, bool, bool,
                                                 LogSink) {
    return nullptr;
}

void StoreServerVersion(const link::VersionBytes&) {}

}  // namespace quarnet
