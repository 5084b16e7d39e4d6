// Helpers for the socket layer tests: plain POSIX peers on 127.0.0.1 with ephemeral ports, and
// loop runners that always stop at a deadline.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "socket/EventLoop.h"
#include "socket/SocketCore.h"

namespace quarnet::test {

constexpr int kDeadlineMs = 2000;

// An owned descriptor for the test's side of a connection.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

inline std::uint16_t localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

inline Fd udpPeer() {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(0);
    ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return fd;
}

inline void sendDatagram(int fd, std::uint16_t port, const std::string& bytes) {
    const sockaddr_in to = loopback(port);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A blocking client connected to 127.0.0.1:port (the connect itself is bounded by the kernel
// on loopback: a listener answers at once).
inline Fd tcpClient(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fd.reset();
    return fd;
}

inline Fd tcpListener(int backlog = 8) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(0);
    ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ::listen(fd.get(), backlog);
    return fd;
}

inline bool pollFor(int fd, short events, int ms = kDeadlineMs) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & events) != 0;
}

inline Fd acceptFrom(int listener) {
    if (!pollFor(listener, POLLIN)) return Fd();
    return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Runs the loop until cond() holds or the deadline passes; returns cond().
inline bool runUntil(EventLoop& loop, const std::function<bool()>& cond, int ms = kDeadlineMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        loop.runOnce(20);
    }
    return true;
}

// Dispatches whatever is ready now (bounded), so a test starts from a quiet loop.
inline void drain(EventLoop& loop) {
    for (int i = 0; i < 100 && loop.runOnce(0); ++i) {
    }
}

// True when the loop has nothing to do in a few short rounds: nothing is being re-raised.
inline bool staysIdle(EventLoop& loop, int rounds = 3, int ms = 20) {
    for (int i = 0; i < rounds; ++i)
        if (loop.runOnce(ms)) return false;
    return true;
}

// Makes a connected pair: `ours` (a TAsyncSocket accepted by a listener of the layer) and the
// test's plain client. Events is the mask selected on ours.
struct AcceptedPair {
    TAsyncSocket listener;
    TAsyncSocket ours;
    Fd peer;
    bool open(int events) {
        if (!listener.Open(0, "127.0.0.1", FD_ACCEPT, SOCK_STREAM, IPPROTO_TCP) || !listener.Listen(5)) return false;
        peer = tcpClient(localPort(listener.Handle));
        if (peer.get() < 0 || !pollFor(listener.Handle, POLLIN)) return false;
        return listener.Accept(ours, nullptr, nullptr) && ours.AsyncSelect(events);
    }
};

}  // namespace quarnet::test
