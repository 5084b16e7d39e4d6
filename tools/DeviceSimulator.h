// A crowd of simulated devices, each on its own UDP socket, all driven by one epoll loop.
// Owned by whoever runs it; run() blocks on the calling thread, and only stop() may be
// called from another thread or a signal handler. It never binds a listening port: every
// device socket is connected to the relay, so it hears only the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/SimulatorOptions.h"

namespace quarnet::devsim {

struct SimulatorStats {
    std::uint64_t identifications = 0;   // identification datagrams sent
    std::uint64_t dataSent = 0;          // data datagrams sent
    std::uint64_t bytesSent = 0;         // all bytes sent, echoes and answers included
    std::uint64_t received = 0;          // datagrams from the relay (commands included)
    std::uint64_t bytesReceived = 0;
    std::uint64_t echoed = 0;
    std::uint64_t commandsAnswered = 0;
    std::uint64_t refused = 0;           // the relay's port was closed (ICMP unreachable)
    std::uint64_t sendErrors = 0;
    int activeDevices = 0;
};

class DeviceSimulator {
public:
    explicit DeviceSimulator(SimulatorOptions options);
    ~DeviceSimulator();
    DeviceSimulator(const DeviceSimulator&) = delete;
    DeviceSimulator& operator=(const DeviceSimulator&) = delete;

    // Creates every device socket; false with a reason when the system refuses.
    bool open(std::string& error);
    // Runs until the duration is over, every device has stopped, or stop() is called.
    void run();
    // Async-signal-safe and thread-safe.
    void stop();

    const SimulatorStats& stats() const { return stats_; }
    // Local UDP port of device i, for tests and for matching a relay's channel table.
    std::uint16_t localPort(int index) const;
    std::string progressLine(double elapsedS) const;
    std::string summary(double elapsedS) const;

private:
    using Clock = std::chrono::steady_clock;
    struct Device {
        int fd = -1;
        Identification identification{};
        bool needsIdentification = true;
        std::uint32_t sequence = 0;
        bool active = true;
    };

    void sendScheduled(int index);
    void readDevice(int index);
    void stopDevice(int index);
    bool sendBytes(Device& d, const std::uint8_t* bytes, std::size_t size);

    SimulatorOptions options_;
    std::vector<Device> devices_;
    std::vector<std::uint8_t> payload_;
    std::vector<std::uint8_t> receiveBuffer_;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    SimulatorStats stats_;
};

}  // namespace quarnet::devsim
