// The one place that knows how the relay engine is constructed, started and stopped for the
// service; everything else sees only EngineHandle. Main thread only.
#pragma once

#include "engine/ClientProtocol.h"
#include "server/ServiceGprs.h"

namespace quarnet {

// Starts a QuarnetThread (created suspended, log sink set, then resumed); its handle stops it
// with Terminate, WaitFor and delete.
std::unique_ptr<EngineHandle> StartQuarnetEngine(const std::string& udpIpAddress,
                                                 const std::string& clientIpAddress, std::uint16_t udpPort,
                                                 std::uint16_t tcpClientPort, std::uint16_t timeoutChanel,
                                                 const std::string& logFile, bool enableLog,
                                                 bool changeClientAddr, LogSink sink);

// Sets the version bytes the engine reports to clients.
void StoreServerVersion(const link::VersionBytes& bytes);

}  // namespace quarnet
