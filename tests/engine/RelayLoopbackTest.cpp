// The engine thread over real sockets on 127.0.0.1: start and stop with their log lines, a
// port already in use, and one device <-> client relay end to end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/ClientProtocol.h"
#include "engine/Crc16.h"
#include "engine/QuarnetThread.h"
#include "engine/QueryFreeDevices.h"
#include "socket/ByteOrder.h"

namespace quarnet {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
constexpr auto kDeadline = 2s;

// Every line the engine logs, for the test thread to wait on.
class LogLines {
public:
    void add(const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    // Waits until a line containing text has been logged; its index, or -1 at the deadline.
    int waitFor(const std::string& text, std::chrono::milliseconds deadline = kDeadline) {
        std::unique_lock lock(mutex_);
        int found = -1;
        changed_.wait_for(lock, deadline, [&] {
            for (std::size_t i = 0; i < lines_.size(); ++i)
                if (lines_[i].find(text) != std::string::npos) {
                    found = static_cast<int>(i);
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A socket bound to 127.0.0.1 on an ephemeral port, with receive and send time-outs.
int boundSocket(int type, std::uint16_t* port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// A device on its own ephemeral UDP port, talking to the engine's device port.
struct SimulatedDevice {
    std::uint16_t port = 0;
    Fd socket;
    sockaddr_in server;
    explicit SimulatedDevice(std::uint16_t serverPort)
        : socket(boundSocket(SOCK_DGRAM, &port)), server(loopback(serverPort)) {}
    bool send(const Bytes& d) const {
        return ::sendto(socket.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) ==
               static_cast<ssize_t>(d.size());
    }
};

// A client connected to the engine's client port, reads bounded by 2 s; -1 when it cannot connect.
int connectedClient(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const sockaddr_in to = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A port that was free a moment ago (the engine binds it itself).
std::uint16_t freePort(int type) {
    std::uint16_t port = 0;
    Fd probe(boundSocket(type, &port));
    return port;
}

class EngineThread {
public:
    EngineThread(std::uint16_t udpPort, std::uint16_t tcpPort, std::uint16_t timeout = 60)
        : thread_(true, "127.0.0.1", "127.0.0.1", udpPort, tcpPort, timeout, "", false, true) {
        thread_.SetLogSink([this](const std::string& line) { log.add(line); });
        thread_.Resume();
    }
    // Stops the engine and says whether it finished within the deadline.
    bool stop(std::chrono::milliseconds deadline = 5000ms) {
        thread_.Terminate();
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!thread_.Finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        const bool finished = thread_.Finished();
        thread_.WaitFor();
        return finished;
    }
    LogLines log;

private:
    QuarnetThread thread_;
};

// Receives exactly n bytes or fails at the socket's time-out.
Bytes receiveExactly(int fd, std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

bool sendAll(int fd, const Bytes& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes identification(std::string_view id) {
    Bytes d(28, 0);
    std::memcpy(d.data() + 1, "PT07", 4);
    std::memcpy(d.data() + 10, id.data(), id.size());
    storeLe16(d.data() + 26, CalcCrc16(d.data(), 26));
    return d;
}

TEST(RelayLoopback, UdpPortInUseIsLoggedAndTheEngineStillStartsAndStops) {
    std::uint16_t taken = 0;
    Fd holder(boundSocket(SOCK_DGRAM, &taken));
    ASSERT_GE(holder.fd, 0);
    EngineThread engine(taken, 0);
    const int started = engine.log.waitFor("\tSERVER\t\tСервер запущен\t");
    ASSERT_GE(started, 1);
    const auto lines = engine.log.all();
    EXPECT_NE(lines[static_cast<std::size_t>(started) - 1].find("\tEXCEPTION\t\tОшибка - 98 \""), std::string::npos)
        << lines[static_cast<std::size_t>(started) - 1];
    EXPECT_NE(lines[static_cast<std::size_t>(started)].find(
                  "\tАдрес UDP сокета - 127.0.0.1:" + std::to_string(taken) + ", Адрес TCP сокета - 127.0.0.1:0"),
              std::string::npos);
    EXPECT_TRUE(engine.stop());
    const auto all = engine.log.all();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all.back().ends_with("\tSERVER\t\tСервер остановлен\t"));
}

TEST(RelayLoopback, IdleEngineStopsPromptlyAfterTerminate) {
    EngineThread engine(freePort(SOCK_DGRAM), freePort(SOCK_STREAM));
    ASSERT_GE(engine.log.waitFor("Сервер запущен"), 0);
    EXPECT_EQ(engine.log.waitFor("EXCEPTION", 0ms), -1);
    // Terminate wakes the loop at once; the deadline here is generous only for a loaded machine.
    EXPECT_TRUE(engine.stop());
    EXPECT_GE(engine.log.waitFor("Сервер остановлен", 0ms), 0);
}

TEST(RelayLoopback, DeviceAndClientRelayEndToEnd) {
    const std::uint16_t udpPort = freePort(SOCK_DGRAM);
    const std::uint16_t tcpPort = freePort(SOCK_STREAM);
    EngineThread engine(udpPort, tcpPort);
    ASSERT_GE(engine.log.waitFor("Сервер запущен"), 0);
    ASSERT_EQ(engine.log.waitFor("EXCEPTION", 0ms), -1);

    const SimulatedDevice device(udpPort);
    ASSERT_TRUE(device.send(identification("LOOP-1")));
    ASSERT_GE(engine.log.waitFor("\tLOOP-1\t"), 0);

    Fd client(connectedClient(tcpPort));
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(sendAll(client.fd, link::versionRequest()));
    const Bytes version = receiveExactly(client.fd, 12);
    ASSERT_TRUE(link::parseVersionReply(version).has_value());
    ASSERT_TRUE(sendAll(client.fd, link::linkRequest("LOOP-1")));
    ASSERT_EQ(receiveExactly(client.fd, 17), link::linkRequest("LOOP-1"));

    // Client to device: one read, one datagram, from the server's port.
    const Bytes hello = {'h', 'e', 'l', 'l', 'o', 0x00, 0xFF};
    ASSERT_TRUE(sendAll(client.fd, hello));
    Bytes datagram(100);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(device.socket.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                 &fromLength);
    ASSERT_EQ(n, static_cast<ssize_t>(hello.size()));
    datagram.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(datagram, hello);
    EXPECT_EQ(ntohs(from.sin_port), udpPort);

    // Device to client, unchanged.
    const Bytes answer = {0x02, 0x10, 'w', 'o', 'r', 'l', 'd'};
    ASSERT_TRUE(device.send(answer));
    EXPECT_EQ(receiveExactly(client.fd, answer.size()), answer);

    ::shutdown(client.fd, SHUT_RDWR);
    EXPECT_GE(engine.log.waitFor("Клиент отключен"), 0);
    EXPECT_GE(engine.log.waitFor("Прибор перешел в режим ожидания"), 0);
    EXPECT_TRUE(engine.stop());
    const auto lines = engine.log.all();
    EXPECT_TRUE(lines.back().ends_with("\tSERVER\t\tСервер остановлен\t"));
    EXPECT_NE(lines[lines.size() - 2].find("\tLOOP-1\tЛТВ-П07.0.0 ver 0.0\tПрибор перешел в режим ожидания\t"),
              std::string::npos);
}

// A burst queued faster than the engine wakes: every datagram reaches the client whole and in
// order, empty ones passed over and a large one not cut, however many one wake-up takes.
TEST(RelayLoopback, BurstFromADeviceReachesItsClientWholeAndInOrder) {
    const std::uint16_t udpPort = freePort(SOCK_DGRAM);
    const std::uint16_t tcpPort = freePort(SOCK_STREAM);
    EngineThread engine(udpPort, tcpPort);
    ASSERT_GE(engine.log.waitFor("Сервер запущен"), 0);
    ASSERT_EQ(engine.log.waitFor("EXCEPTION", 0ms), -1);

    const SimulatedDevice device(udpPort);
    ASSERT_TRUE(device.send(identification("BURST")));
    ASSERT_GE(engine.log.waitFor("\tBURST\t"), 0);
    Fd client(connectedClient(tcpPort));
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(sendAll(client.fd, link::linkRequest("BURST")));
    ASSERT_EQ(receiveExactly(client.fd, 17), link::linkRequest("BURST"));

    // Well within the kernel's default receive buffer, so nothing is lost before the engine reads.
    Bytes expected;
    for (std::uint32_t i = 0; i < 100; ++i) {
        Bytes d(i == 50 ? 20000 : 8 + i % 40);
        storeLe32(d.data(), i);
        for (std::size_t k = 4; k < d.size(); ++k) d[k] = static_cast<std::uint8_t>(i * 7 + k);
        ASSERT_TRUE(device.send(d));
        expected.insert(expected.end(), d.begin(), d.end());
        if (i % 30 == 0) {
            ASSERT_TRUE(device.send({}));
        }
    }
    const Bytes got = receiveExactly(client.fd, expected.size());
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(engine.stop());
}

// A client that does not read while its device floods gets every byte, in order, once it
// reads: the engine keeps what the connection cannot take and sends it as room returns.
TEST(RelayLoopback, SlowReaderGetsTheWholeFloodInOrder) {
    const std::uint16_t udpPort = freePort(SOCK_DGRAM);
    const std::uint16_t tcpPort = freePort(SOCK_STREAM);
    EngineThread engine(udpPort, tcpPort);
    ASSERT_GE(engine.log.waitFor("Сервер запущен"), 0);
    ASSERT_EQ(engine.log.waitFor("EXCEPTION", 0ms), -1);

    const SimulatedDevice device(udpPort);
    ASSERT_TRUE(device.send(identification("FLOOD")));
    ASSERT_GE(engine.log.waitFor("\tFLOOD\t"), 0);

    const sockaddr_in tcp = loopback(tcpPort);
    timeval tv{2, 0};
    // A tiny receive window, so that the kernel buffers fill early and the rest waits in the engine.
    Fd reader(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    ::setsockopt(reader.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(reader.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::connect(reader.fd, reinterpret_cast<const sockaddr*>(&tcp), sizeof tcp), 0);
    ASSERT_TRUE(sendAll(reader.fd, link::linkRequest("FLOOD")));
    ASSERT_EQ(receiveExactly(reader.fd, 17), link::linkRequest("FLOOD"));

    // The watcher paces the device by the engine's own count, so no datagram is lost on the way in.
    Fd watcher(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setsockopt(watcher.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::connect(watcher.fd, reinterpret_cast<const sockaddr*>(&tcp), sizeof tcp), 0);
    const auto receivedByEngine = [&]() -> std::int64_t {
        if (!sendAll(watcher.fd, link::simpleRequest(link::kChannelStatus))) return -1;
        const Bytes reply = receiveExactly(watcher.fd, 5 + 21);
        if (reply.size() != 5 + 21) return -1;
        return link::ChannelStatusRow::read(reply.data() + 5).received;
    };

    constexpr std::size_t kDatagram = 1024;
    constexpr std::uint32_t kCount = 8192;  // 8 MiB, far more than the socket buffers hold
    constexpr std::uint32_t kBatch = 32;
    Bytes expected;
    expected.reserve(kDatagram * kCount);
    std::int64_t target = 28;
    for (std::uint32_t i = 0; i < kCount; ++i) {
        Bytes d(kDatagram);
        storeLe32(d.data(), i);
        for (std::size_t k = 4; k < d.size(); ++k) d[k] = static_cast<std::uint8_t>(i + k);
        ASSERT_TRUE(device.send(d));
        expected.insert(expected.end(), d.begin(), d.end());
        target += kDatagram;
        if ((i + 1) % kBatch == 0) {
            const auto until = std::chrono::steady_clock::now() + kDeadline;
            std::int64_t seen = receivedByEngine();
            while (seen >= 0 && seen < target && std::chrono::steady_clock::now() < until) seen = receivedByEngine();
            ASSERT_EQ(seen, target) << "datagram " << i;
        }
    }

    const Bytes got = receiveExactly(reader.fd, expected.size());
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(engine.log.waitFor("Клиент отключен", 0ms), -1);
    EXPECT_TRUE(engine.stop());
}

// Out of descriptors, a waiting connection is neither lost nor spun on: the listener rests and
// the connection is accepted once a descriptor is free again.
TEST(RelayLoopback, ConnectionWaitingForADescriptorIsAcceptedLater) {
    const std::uint16_t tcpPort = freePort(SOCK_STREAM);
    EngineThread engine(freePort(SOCK_DGRAM), tcpPort);
    ASSERT_GE(engine.log.waitFor("Сервер запущен"), 0);
    const sockaddr_in tcp = loopback(tcpPort);
    timeval tv{2, 0};
    Fd monitor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setsockopt(monitor.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::connect(monitor.fd, reinterpret_cast<const sockaddr*>(&tcp), sizeof tcp), 0);
    const auto sessions = [&]() -> std::int64_t {
        if (!sendAll(monitor.fd, link::simpleRequest(link::kClientStatus))) return -1;
        const Bytes header = receiveExactly(monitor.fd, 5);
        if (header.size() != 5) return -1;
        const std::uint32_t n = loadLe32(header.data() + 1);
        if (receiveExactly(monitor.fd, 21 * std::size_t{n}).size() != 21 * std::size_t{n}) return -1;
        return n;
    };
    ASSERT_EQ(sessions(), 1);
    Fd late(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(late.fd, 0);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);  // no new descriptor for anyone
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const bool connected = ::connect(late.fd, reinterpret_cast<const sockaddr*>(&tcp), sizeof tcp) == 0;
    const std::int64_t whileTight = sessions();  // the engine has met the connection by now
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(connected);
    EXPECT_EQ(whileTight, 1);

    const auto until = std::chrono::steady_clock::now() + 3s;  // resumes on the next one-second tick
    std::int64_t count = sessions();
    while (count == 1 && std::chrono::steady_clock::now() < until) count = sessions();
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(engine.stop());
}

TEST(QueryFreeDevices, ListsTheFreeDevicesOfARunningServer) {
    const std::uint16_t udpPort = freePort(SOCK_DGRAM);
    const std::uint16_t tcpPort = freePort(SOCK_STREAM);
    EngineThread engine(udpPort, tcpPort);
    ASSERT_GE(engine.log.waitFor("Сервер запущен"), 0);

    std::vector<link::DeviceRecord> list(1);  // what the caller had stays in front
    ASSERT_TRUE(QueryFreeDevices("127.0.0.1", tcpPort, list));
    EXPECT_EQ(list.size(), 1u);  // no devices yet: nothing appended

    for (const char* id : {"FREE-1", "FREE-2", "TAKEN"}) {
        const SimulatedDevice device(udpPort);  // each device from its own port
        ASSERT_TRUE(device.send(identification(id)));
        ASSERT_GE(engine.log.waitFor(std::string("\t") + id + "\t"), 0);
    }
    Fd client(connectedClient(tcpPort));
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(sendAll(client.fd, link::linkRequest("TAKEN")));
    ASSERT_EQ(receiveExactly(client.fd, 17).size(), 17u);

    ASSERT_TRUE(QueryFreeDevices("127.0.0.1", tcpPort, list));
    ASSERT_EQ(list.size(), 3u);
    std::vector<std::string> ids;
    for (std::size_t i = 1; i < list.size(); ++i) {
        ids.emplace_back(reinterpret_cast<const char*>(list[i].deviceId.data()));
        EXPECT_EQ(list[i].linkFlag, 0);
        EXPECT_EQ(list[i].modelIndex, 3);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"FREE-1", "FREE-2"}));
    EXPECT_TRUE(engine.stop());
}

// A server that answers each request with the next scripted reply, then closes.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<Bytes> replies) : listener_(boundSocket(SOCK_STREAM, &port)) {
        ::listen(listener_.fd, 1);
        thread_ = std::thread([this, replies = std::move(replies)] {
            Fd peer(::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.fd < 0) return;
            timeval tv{2, 0};
            ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            for (const Bytes& reply : replies) {
                std::uint8_t request[64];
                if (::recv(peer.fd, request, sizeof request, 0) <= 0) return;
                if (!sendAll(peer.fd, reply)) return;
            }
        });
    }
    ~ScriptedServer() { thread_.join(); }
    std::uint16_t port = 0;

private:
    Fd listener_;
    std::thread thread_;
};

TEST(QueryFreeDevices, RefusesWrongOrShortReplies) {
    const Bytes goodVersion = {0x00, 'Q', 'U', 'A', 'R', 'N', 'E', 'T', 1, 2, 0, 1};
    Bytes wrongMagic = goodVersion;
    wrongMagic[7] = 'X';
    const Bytes countTwo = {0x01, 0x01, 2, 0, 0, 0};
    Bytes record(27, 0);
    record[10] = 'A';
    // Claims four thousand million records and sends two: missing records fail the query, and
    // the count never decides how much memory is taken.
    const Bytes lyingList = concat(Bytes{0x02, 0x01, 0xF0, 0xFF, 0xFF, 0xFF}, concat(record, record));
    const struct {
        const char* why;
        std::vector<Bytes> replies;
    } cases[] = {
        {"wrong magic", {wrongMagic}},
        {"version cut short", {Bytes(goodVersion.begin(), goodVersion.begin() + 11)}},
        {"count reply with the wrong code", {goodVersion, {0x02, 0x01, 2, 0, 0, 0}}},
        {"list header with the wrong code", {goodVersion, countTwo, {0x01, 0x01, 2, 0, 0, 0}}},
        {"a record missing", {goodVersion, countTwo, concat(Bytes{0x02, 0x01, 2, 0, 0, 0}, record)}},
        {"count far above what comes", {goodVersion, countTwo, lyingList}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedServer server(c.replies);
        std::vector<link::DeviceRecord> list;
        EXPECT_FALSE(QueryFreeDevices("127.0.0.1", server.port, list));
        EXPECT_TRUE(list.empty());
    }
    std::vector<link::DeviceRecord> list;
    EXPECT_FALSE(QueryFreeDevices("127.0.0.1", freePort(SOCK_STREAM), list));  // nobody listening
    EXPECT_FALSE(QueryFreeDevices("", 5100, list));
}

}  // namespace
}  // namespace quarnet
