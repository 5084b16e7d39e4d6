/*
 * Wraps the relay engine's thread in an EngineHandle. StartQuarnetEngine builds the thread from
 * the converted settings, attaches the sink and resumes it. The handle's destructor stops and
 * joins the thread, and Failure turns a finished thread's stored exception into text.
 */
#include "server/EngineStarter.h"

#include "engine/QuarnetThread.h"
#include "engine/ServerVersion.h"

#include <exception>

namespace quarnet {

namespace {

class QuarnetEngine final : public EngineHandle {
public:
    explicit QuarnetEngine(std::unique_ptr<QuarnetThread> thread) : thread_(std::move(thread)) {}
    ~QuarnetEngine() override {
        // The engine leaves its loop at once and runs its stop sequence (channels released,
        // clients closed, "Сервер остановлен") before WaitFor returns.
        thread_->Terminate();
        // Joining here, before the unique_ptr frees the thread, keeps the thread object alive
        // through its own stop sequence.
        thread_->WaitFor();
    }
    std::optional<std::string> Failure() const override {
        if (!thread_->Finished()) return std::nullopt;
        if (const auto fatal = thread_->FatalException()) {
            try {
                // Rethrowing is the only way to read an exception_ptr; an exception not derived
                // from std::exception falls through to the generic text below.
                std::rethrow_exception(fatal);
            } catch (const std::exception& e) {
                return std::string("the relay engine stopped: ") + e.what();
            } catch (...) {
            }
        }
        return std::string("the relay engine stopped by itself");
    }

private:
    std::unique_ptr<QuarnetThread> thread_;
};

}  // namespace

std::unique_ptr<EngineHandle> StartQuarnetEngine(const std::string& udpIpAddress,
                                                 const std::string& clientIpAddress, std::uint16_t udpPort,
                                                 std::uint16_t tcpClientPort, std::uint16_t timeoutChanel,
                                                 const std::string& logFile, bool enableLog,
                                                 bool changeClientAddr, LogSink sink) {
    auto thread = std::make_unique<QuarnetThread>(true, udpIpAddress, clientIpAddress, udpPort, tcpClientPort,
                                                  timeoutChanel, logFile, enableLog, changeClientAddr);
    // Attached before Resume, so the sink is in place before the thread runs.
    if (sink) thread->SetLogSink(std::move(sink));
    thread->Resume();
    return std::make_unique<QuarnetEngine>(std::move(thread));
}

void StoreServerVersion(const link::VersionBytes& bytes) { SetServerVersion(bytes); }

}  // namespace quarnet
