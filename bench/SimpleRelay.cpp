// bench-simple-relay: the least a UDP<->TCP relay can do, as the benchmark's yardstick.
// One device, one client, one thread: a datagram from the device is written to the TCP
// connection, a TCP read is sent to the device as one datagram. With --udp-echo it is a plain
// UDP echo instead (the ping-pong baseline). Listens on 127.0.0.1 only and prints its ports.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reports errno from the last failed call and returns exit status 1, which main passes back.
int fail(const char* what) {
    std::fprintf(stderr, "bench-simple-relay: %s: %s\n", what, std::strerror(errno));
    return 1;
}

sockaddr_in loopback(unsigned port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

// Gives the port the kernel chose for a socket bound to port 0.
unsigned portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Blocks until all bytes are in the TCP stream, so device data is never cut short. Returns false
// once the client is gone; MSG_NOSIGNAL makes that an error return rather than SIGPIPE.
bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

// Any argument other than the two options, or --device-port without a value, prints the usage and
// exits with 2.
int main(int argc, char** argv) {
    unsigned devicePort = 0;
    bool echo = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--udp-echo") echo = true;
        else if (a == "--device-port" && i + 1 < argc) devicePort = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else {
            std::fprintf(stderr, "usage: bench-simple-relay --device-port PORT | --udp-echo\n");
            return 2;
        }
    }
    if (!echo && (devicePort == 0 || devicePort > 65535)) {
        std::fprintf(stderr, "bench-simple-relay: --device-port 1..65535 is needed\n");
        return 2;
    }
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = loopback(0);
    if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any) < 0) return fail("udp");
    std::vector<std::uint8_t> buffer(65536);

    // Each datagram is echoed to the address it came from, so echo mode needs no device port. This
    // loop ends only on a recvfrom error.
    if (echo) {
        std::printf("udp %u\n", portOf(udp));
        std::fflush(stdout);
        while (true) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(udp, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail("recvfrom");
            }
            ::sendto(udp, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    // The port line is printed only after both sockets are bound and the listener is listening, so
    // the driver can connect as soon as it reads the line. The relay accepts a single client and
    // then closes the listener, so it serves exactly one client.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) < 0 || ::listen(listener, 1) < 0)
        return fail("tcp");
    std::printf("udp %u tcp %u\n", portOf(udp), portOf(listener));
    std::fflush(stdout);
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return fail("accept");
    ::close(listener);
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in device = loopback(devicePort);

    pollfd fds[2] = {{udp, POLLIN, 0}, {client, POLLIN, 0}};
    while (true) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return fail("poll");
        }
        // A failed or empty UDP read is ignored. Only a failed TCP write ends the relay, with exit
        // 0.
        if (fds[0].revents & (POLLIN | POLLERR)) {
            const ssize_t n = ::recv(udp, buffer.data(), buffer.size(), 0);
            if (n > 0 && !writeAll(client, buffer.data(), static_cast<std::size_t>(n))) return 0;
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            // 65507 bytes is the largest IPv4 UDP payload, so whatever one read returns can always
            // go out as one datagram.
            const ssize_t n = ::recv(client, buffer.data(), 65507, 0);   // one read, one datagram
            if (n <= 0) return 0;                                        // the client left
            ::sendto(udp, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&device),
                     sizeof device);
        }
    }
}
