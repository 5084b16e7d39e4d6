// The relays the benchmark compares, each started fresh for a workload, and the
// device/client pairs that talk through them.
// Owned by the driver's main thread; a started relay is stopped when its object goes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bench/BenchSupport.h"

namespace quarnet::bench {

enum class RelayKind { Quarnet, Socat, Simple, PlainUdp };
const char* relayName(RelayKind kind);

struct BenchPaths {
    std::string quarnet;       // empty = not built
    std::string socat;         // empty = not installed
    std::string simpleRelay;
    std::string workDir;       // a private temporary folder
};

// One device socket and one client connection joined through a relay. For the plain UDP
// baseline the "client" is a UDP socket that the device sends to directly.
struct Pair {
    Fd device;                 // UDP, bound to 127.0.0.1
    sockaddr_in deviceTarget{};   // where the device sends
    Fd client;                 // TCP to the relay, or UDP for the baseline
    bool clientIsUdp = false;
    sockaddr_in clientTarget{};   // baseline only: the device socket's address

    bool sendFromDevice(const void* data, std::size_t size) const;
    bool sendFromClient(const void* data, std::size_t size) const;
};

class Relay {
public:
    // Starts the relay and links its first pair. cpu pins the relay process (-1: no pinning).
    // For PlainUdp the process is a UDP echo (only used for round trips, echo = true).
    static std::unique_ptr<Relay> start(RelayKind kind, const BenchPaths& paths, int cpu, bool echo,
                                        std::string& error);
    ~Relay();

    RelayKind kind() const { return kind_; }
    Pair& pair() { return pair_; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    std::uint16_t udpPort() const { return udpPort_; }
    std::uint16_t tcpPort() const { return tcpPort_; }
    // Quarnet only: another device with this ID, identified and linked with its own client.
    std::optional<Pair> linkQuarnetPair(const std::string& deviceId, std::string& error);
    // Why the relay process failed, from its standard error.
    std::string diagnostics() const;

private:
    Relay() = default;
    bool startQuarnet(const BenchPaths& paths, int cpu, std::string& error);
    bool startSocat(const BenchPaths& paths, int cpu, std::string& error);
    bool startSimple(const BenchPaths& paths, int cpu, bool echo, std::string& error);

    RelayKind kind_ = RelayKind::PlainUdp;
    std::unique_ptr<Child> process_;
    std::string stderrPath_;
    std::string configDir_;
    std::uint16_t udpPort_ = 0;
    std::uint16_t tcpPort_ = 0;
    Pair pair_;
};

}  // namespace quarnet::bench
