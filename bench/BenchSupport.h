// Small pieces the benchmark driver is built from: owned descriptors, loopback sockets,
// child processes that cannot outlive the driver, and resident memory of a process.
// Used on the driver's threads; every wait here has a deadline. Loopback only: nothing in
// this file can address another host.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarnet::bench {

using Clock = std::chrono::steady_clock;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) { reset(); fd_ = std::exchange(o.fd_, -1); }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

// 127.0.0.1:port, or another loopback address given in host order (0x7F000002 = 127.0.0.2).
sockaddr_in loopback(std::uint16_t port, std::uint32_t hostOrderAddress = 0x7F000001);
// A blocking UDP socket bound to the address; invalid Fd on failure.
Fd udpBound(std::uint16_t port = 0, std::uint32_t hostOrderAddress = 0x7F000001);
std::uint16_t localPort(int fd);
// A port that was free a moment ago (for programs that must be told their port).
std::uint16_t probeFreePort(bool tcp);
// Connects to 127.0.0.1:port, retrying while the server starts; TCP_NODELAY is set.
Fd tcpConnect(std::uint16_t port, Clock::time_point deadline);
bool sendAll(int fd, const void* data, std::size_t size);
bool recvExactly(int fd, void* data, std::size_t size, Clock::time_point deadline);
// One datagram or one read, waiting at most until the deadline; -1 on time-out or error.
long recvWithin(int fd, void* data, std::size_t size, Clock::time_point deadline);
bool sendTo(int fd, const sockaddr_in& to, const void* data, std::size_t size);

// A program started by the driver. It gets SIGKILL if the driver dies, and SIGTERM
// (SIGKILL after 2 s) when this object goes away.
class Child {
public:
    struct Spec {
        std::vector<std::string> argv;
        std::vector<std::pair<std::string, std::string>> env;
        std::string workDir;      // empty = the driver's
        std::string stderrPath;   // empty = /dev/null
        bool captureStdout = false;
        int cpu = -1;             // pin to this CPU, as taskset -c would
    };
    static std::unique_ptr<Child> spawn(const Spec& spec, std::string& error);
    ~Child();
    pid_t pid() const { return pid_; }
    bool alive();
    void stop();
    // A line the child printed on its standard output (captureStdout), within the deadline.
    std::optional<std::string> readLine(Clock::time_point deadline);

private:
    Child() = default;
    pid_t pid_ = -1;
    Fd stdout_;
    std::string pending_;
};

// VmRSS of a process in kB; 0 when it cannot be read.
long residentKb(pid_t pid);
// Pins the calling thread to one CPU (-1 = all CPUs again).
void pinThisThread(int cpu);
std::string tailOfFile(const std::string& path, std::size_t maxBytes = 600);

}  // namespace quarnet::bench
