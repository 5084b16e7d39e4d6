// The relay engine's thread: it opens the device and client sockets, runs the one-second timer
// and the event loop, and drives RelayEngine from their notifications until it is terminated.
// Owner: the server shell, which constructs it suspended, calls SetLogSink and Resume, and stops
// it with Terminate, WaitFor and delete on its own thread. Everything else happens on the engine
// thread; the object never restarts and never frees itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "socket/TThread.h"

namespace quarnet {

class QuarnetThread : public TThread {
public:
    QuarnetThread(bool CreateSuspended, std::string UdpIpAddress, std::string ClientIpAddress, std::uint16_t UdpPort,
                  std::uint16_t TcpClientPort, std::uint16_t TimeoutChanel, std::string LogFile, bool EnableLog,
                  bool ChangeClientAddr);
    ~QuarnetThread() override;

    // Before Resume: every log line (UTF-8, without CR LF) also goes here, whether or not
    // EnableLog is on. Called on the engine thread.
    void SetLogSink(std::function<void(const std::string& utf8Line)> sink);

protected:
    void Execute() override;

private:
    const std::string UdpIpAddress;
    const std::string ClientIpAddress;
    const std::uint16_t UdpPort;
    const std::uint16_t TcpClientPort;
    const std::uint16_t TimeoutChanel;
    const std::string LogFile;
    const bool EnableLog;
    const bool ChangeClientAddr;
    std::function<void(const std::string&)> sink_;
};

}  // namespace quarnet
