/*
 * Runs one relay engine for the service. ServiceStart opens the service's store and fills
 * ServerSettings from the Service defaults plus the stored values. It then hands the converted
 * values to the injected starter. ServiceStop and the destructor drop the handle, which stops the
 * engine.
 */
#include "server/ServiceGprs.h"

#include "server/RegistryKey.h"

#include <unistd.h>

#include <cerrno>

namespace quarnet {

TGprsService::TGprsService(ServiceNames names, EngineStarter starter, LogSink sink)
    : names_(std::move(names)), starter_(std::move(starter)), sink_(std::move(sink)) {}

// Because the destructor stops the engine, destroying the service always ends its engine.
TGprsService::~TGprsService() { ServiceStop(); }

bool TGprsService::ServiceStart(std::string* error) {
    std::string why;
    auto key = RegistryKey::Open(ServiceStorePath(names_.name), &why);
    if (!key) {
        if (error) *error = "cannot open the settings of service " + names_.name + ": " + why;
        return false;
    }
    ServerSettings s = ServerSettings::Defaults(SettingsReader::Service, CurrentFolder());
    s.load(*key, SettingsReader::Service);
    // With an engine already running, the store is still read, but its values are neither used nor
    // recorded, and the call succeeds.
    if (Engine == nullptr) {
        Engine = starter_(s.UdpIpAddress, s.ClientIpAddress, s.udpPortNumber(), s.tcpClientPortNumber(),
                          s.timeoutChanelSeconds(), s.LogFile, s.EnableLog, s.ChangeClientAddr, sink_);
        if (Engine == nullptr) {
            if (error) *error = "the relay engine could not be created";
            return false;
        }
        // Recorded only once an engine exists, so Settings shows what the running engine was
        // given.
        settings_ = s;
    }
    return true;
}

void TGprsService::ServiceStop() { Engine.reset(); }

std::optional<std::string> TGprsService::EngineFailure() const {
    return Engine ? Engine->Failure() : std::nullopt;
}

void WriteLineToStderr(const std::string& line) {
    std::string out = line;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    out += '\n';
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t put = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;   // nobody reads standard error: the log file still has the line
        done += static_cast<std::size_t>(put);
    }
}

}  // namespace quarnet
