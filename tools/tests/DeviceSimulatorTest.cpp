/*
 * End-to-end tests of DeviceSimulator over loopback UDP. FakeRelay plays the relay's device port
 * on one socket, and RunningSimulator runs the simulator on a second thread, stopping and joining
 * it before statistics are read. The first test drives identification, periodic data, echo and a
 * disconnect command. The second runs against a closed port until sends are refused, then opens
 * that port and expects an identification first.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/DeviceSimulator.h"

namespace quarnet::devsim {
namespace {

using namespace std::chrono_literals;

// The relay's device port as the simulated devices see it: one UDP socket on 127.0.0.1.
class FakeRelay {
public:
    // Port 0 lets the kernel pick a free port, read back by getsockname; a fixed port can fail to
    // bind if taken, which bound() reports.
    explicit FakeRelay(std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~FakeRelay() { ::close(fd_); }
    bool bound() const { return bound_; }
    std::uint16_t port() const { return port_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

    struct Datagram {
        std::uint16_t fromPort;
        std::vector<std::uint8_t> bytes;
    };
    // The 65536-byte buffer holds any UDP payload, and the sender's port tells which device sent
    // the datagram.
    std::optional<Datagram> receive(std::chrono::milliseconds within = 2000ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
        std::vector<std::uint8_t> buffer(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return Datagram{ntohs(from.sin_port), std::move(buffer)};
    }
    // Receives until pred accepts a datagram; the deadline bounds the whole wait.
    template <typename Pred>
    std::optional<Datagram> receiveUntil(Pred pred, std::chrono::milliseconds within = 2000ms) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The 1 ms floor keeps the last wait from becoming a zero or negative poll timeout,
            // and a negative one would wait forever; datagrams pred rejects are dropped.
            auto d = receive(std::max(left, 1ms));
            if (d && pred(*d)) return d;
        }
        return std::nullopt;
    }
    // Sends from the relay's own bound socket, because each device socket is connected to the
    // relay and takes datagrams only from that address.
    void sendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    std::uint16_t port_ = 0;
};

// Runs a simulator on its own thread; stops and joins it on every path.
class RunningSimulator {
public:
    explicit RunningSimulator(const std::vector<std::string>& args) {
        auto parsed = parseOptions(args);
        EXPECT_TRUE(parsed.options) << parsed.message;
        simulator_ = std::make_unique<DeviceSimulator>(*parsed.options);
        std::string error;
        opened_ = simulator_->open(error);
        EXPECT_TRUE(opened_) << error;
        if (opened_) thread_ = std::thread([this] { simulator_->run(); });
    }
    ~RunningSimulator() { finish(); }
    // After this the statistics may be read without a race.
    const SimulatorStats& finish() {
        // Joinable only the first time, so the destructor's later call just returns the
        // statistics.
        if (thread_.joinable()) {
            simulator_->stop();
            thread_.join();
        }
        return simulator_->stats();
    }
    std::uint16_t port(int i) const { return simulator_->localPort(i); }

private:
    std::unique_ptr<DeviceSimulator> simulator_;
    bool opened_ = false;
    std::thread thread_;
};

std::string idOf(const FakeRelay::Datagram& d) {
    // Bytes 10-25 hold the Device ID, ending at the first zero byte or filling all 16.
    std::string id(d.bytes.begin() + 10, d.bytes.begin() + 26);
    return id.substr(0, id.find('\0'));
}

TEST(DeviceSimulator, IdentifiesSendsDataEchoesAndObeysCommands) {
    FakeRelay relay;
    RunningSimulator sim({"--server", relay.endpoint(), "--count", "3", "--model", "RK21,PT05", "--period-ms", "20",
                          "--echo", "--payload-bytes", "40", "--duration-s", "30", "--quiet"});

    std::map<std::string, FakeRelay::Datagram> idents;   // Device ID -> its identification
    while (idents.size() < 3) {
        // A 28-byte datagram starting with 0x00 counts as an identification; keying the map by ID
        // ignores repeats from one device.
        auto d = relay.receiveUntil([](const auto& x) { return x.bytes.size() == 28 && x.bytes[0] == 0; });
        ASSERT_TRUE(d) << "only " << idents.size() << " identifications arrived";
        idents.emplace(idOf(*d), *d);
    }
    ASSERT_EQ(idents.count("DEV1") + idents.count("DEV2") + idents.count("DEV3"), 3u);
    EXPECT_EQ(std::string(idents.at("DEV2").bytes.begin() + 1, idents.at("DEV2").bytes.begin() + 5), "PT05");
    EXPECT_EQ(std::string(idents.at("DEV3").bytes.begin() + 1, idents.at("DEV3").bytes.begin() + 5), "RK21");
    const std::uint16_t p1 = idents.at("DEV1").fromPort, p2 = idents.at("DEV2").fromPort, p3 = idents.at("DEV3").fromPort;
    EXPECT_TRUE(p1 != p2 && p2 != p3 && p1 != p3) << "each device needs its own address";

    // Data keeps coming at the chosen size.
    auto data = relay.receiveUntil([&](const auto& x) { return x.fromPort == p1 && x.bytes.size() == 40; });
    ASSERT_TRUE(data);
    EXPECT_EQ(data->bytes[0], 0x01);

    // A relayed datagram comes back unchanged from the same device.
    const std::vector<std::uint8_t> hello = {'h', 'e', 'l', 'l', 'o', 0x00, 0x02};
    relay.sendTo(p1, hello);
    EXPECT_TRUE(relay.receiveUntil([&](const auto& x) { return x.fromPort == p1 && x.bytes == hello; }));

    // A command is answered with its own 4 bytes, and then that device falls silent.
    const auto command = buildCommand(kCommandDisconnectAfterPoll);
    const std::vector<std::uint8_t> commandBytes(command.begin(), command.end());
    relay.sendTo(p2, commandBytes);
    ASSERT_TRUE(relay.receiveUntil([&](const auto& x) { return x.fromPort == p2 && x.bytes == commandBytes; }));
    int fromOthers = 0, fromStopped = 0;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // At a 20 ms period the two running devices send 10 datagrams well within 2 s, while the
    // stopped one must send none.
    while (fromOthers < 10 && std::chrono::steady_clock::now() < deadline) {
        auto d = relay.receive(200ms);
        if (!d) continue;
        if (d->fromPort == p2) ++fromStopped;
        if (d->fromPort == p1 || d->fromPort == p3) ++fromOthers;
    }
    EXPECT_EQ(fromOthers, 10);
    EXPECT_EQ(fromStopped, 0);

    const SimulatorStats& stats = sim.finish();
    // identifications at 3 shows no device identified again, and echoed at 1 shows the command was
    // answered rather than echoed.
    EXPECT_EQ(stats.commandsAnswered, 1u);
    EXPECT_EQ(stats.echoed, 1u);
    EXPECT_EQ(stats.activeDevices, 2);
    EXPECT_EQ(stats.identifications, 3u);
}

TEST(DeviceSimulator, IdentifiesAgainWhenTheRelayWasNotListening) {
    std::uint16_t port = 0;
    {
        // Binding and then closing a probe leaves a port nobody listens on, so the simulator's
        // sends draw ICMP unreachable and count as refused.
        FakeRelay probe;   // take a free port, then let it go so that nobody listens there
        port = probe.port();
    }
    auto parsed = parseOptions({"--server", "127.0.0.1:" + std::to_string(port), "--period-ms", "10",
                                "--duration-s", "0.1", "--quiet"});
    ASSERT_TRUE(parsed.options);
    DeviceSimulator simulator(*parsed.options);
    std::string error;
    ASSERT_TRUE(simulator.open(error)) << error;
    simulator.run();   // a tenth of a second with nobody at the relay's port
    ASSERT_GE(simulator.stats().refused, 1u);

    FakeRelay relay(port);
    if (!relay.bound()) GTEST_SKIP() << "the probed port was taken by another program meanwhile";
    // run() is called a second time on the same simulator, now with the relay listening.
    std::thread runner([&] { simulator.run(); });
    // Whatever the relay knew is lost, so the first datagram it gets is an identification.
    const auto first = relay.receive();
    simulator.stop();
    runner.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes.size(), 28u);
    EXPECT_EQ(first->bytes[0], 0x00);
}

}  // namespace
}  // namespace quarnet::devsim
