// The service module: at start it reads the service store and starts one relay engine with
// those settings; at stop it ends and deletes that engine. systemd plays the service control
// manager: main runs the module in the foreground until SIGTERM or SIGINT.
// Owned by main; every call on the main thread. It never restarts an engine by itself.
#pragma once

#include "server/ServerSettings.h"
#include "server/ServiceNaming.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quarnet {

// A running engine; destroying it stops the engine (Terminate, WaitFor, delete).
class EngineHandle {
public:
    virtual ~EngineHandle() = default;
    // Why the engine's thread ended although nobody stopped it (an exception escaped a
    // handler); nullopt while it runs.
    virtual std::optional<std::string> Failure() const { return std::nullopt; }
};

// Every engine log line, also sent to standard error in service mode.
using LogSink = std::function<void(const std::string&)>;

// Starts an engine with the converted settings; nullptr when none could be created.
using EngineStarter = std::function<std::unique_ptr<EngineHandle>(
    const std::string& udpIpAddress, const std::string& clientIpAddress, std::uint16_t udpPort,
    std::uint16_t tcpClientPort, std::uint16_t timeoutChanel, const std::string& logFile, bool enableLog,
    bool changeClientAddr, LogSink sink)>;

class TGprsService {
public:
    TGprsService(ServiceNames names, EngineStarter starter, LogSink sink);
    ~TGprsService();

    // Reads the store and starts the engine unless one runs already. False with *error when the
    // store cannot be opened or parsed (then no engine is created).
    bool ServiceStart(std::string* error);
    // Stops and deletes the engine, if any.
    void ServiceStop();

    bool Running() const { return Engine != nullptr; }
    // Why the running engine ended by itself; nullopt while it runs or when there is none.
    std::optional<std::string> EngineFailure() const;
    // The settings the last successful start used.
    const ServerSettings& Settings() const { return settings_; }

private:
    ServiceNames names_;
    EngineStarter starter_;
    LogSink sink_;
    ServerSettings settings_;
    std::unique_ptr<EngineHandle> Engine;
};

// Writes one log line to standard error as a single write, so lines from the engine thread and
// the main thread never interleave; the file's CR LF becomes the terminal's LF.
void WriteLineToStderr(const std::string& line);

}  // namespace quarnet
