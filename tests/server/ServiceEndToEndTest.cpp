// The real quarnet program in service mode, on 127.0.0.1 and ports the system just handed out.
#include "server/StartupMode.h"
#include "ChildProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnet::test::ChildProcess;
using quarnet::test::runProgram;
using quarnet::test::TempDir;
using quarnet::test::writeFile;

namespace {

// Owns one descriptor and closes it when destroyed. Copying is deleted, so the descriptor is
// closed once, and a negative value such as a failed socket() result is never passed to close.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A port that was free a moment ago: bind port 0, read it back, close.
std::uint16_t freePort(int type) {
    Fd s(::socket(AF_INET, type, 0));
    sockaddr_in a = loopback(0);
    // Returns 0 on a failed bind, which SetUp rejects with ASSERT_NE.
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    // The socket closes when s leaves scope, which frees the port for the server to bind.
    return ntohs(a.sin_port);
}

// CRC-16/MODBUS: start at 0xFFFF, XOR each byte into the low bits, then shift right eight times,
// XOR-ing 0xA001 whenever the bit shifted out was 1.
std::uint16_t crc16Modbus(const std::uint8_t* data, std::size_t size) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ data[i]);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

// Builds the 28-byte datagram a device sends to identify itself: command byte 0, four magic
// characters, four numbers, an options byte and a 16-byte device id. The id is zero-padded and
// longer ids are cut. Bytes 26 and 27 hold the CRC of the first 26 bytes, low byte first.
// "E2E-DEVICE-01" has 13 bytes, so bytes 23 to 25 stay zero.
std::array<std::uint8_t, 28> identification(const std::string& deviceId) {
    std::array<std::uint8_t, 28> d{};
    d[0] = 0x00;
    d[1] = 'R';
    d[2] = 'K';
    d[3] = '2';
    d[4] = '1';
    d[5] = 1;   // model numbers
    d[6] = 2;
    d[7] = 3;   // version
    d[8] = 4;
    d[9] = 0;   // options
    for (std::size_t i = 0; i < deviceId.size() && i < 16; ++i) d[10 + i] = static_cast<std::uint8_t>(deviceId[i]);
    const std::uint16_t crc = crc16Modbus(d.data(), 26);
    d[26] = static_cast<std::uint8_t>(crc & 0xFF);
    d[27] = static_cast<std::uint8_t>(crc >> 8);
    return d;
}

// Reads exactly `size` bytes within `timeout`; fewer when the peer closes or the time is up.
std::vector<std::uint8_t> readBytes(int fd, std::size_t size, std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each pass waits only for the time still left before the deadline.
    while (got.size() < size) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A poll that returns without data goes back to the deadline check, which ends the loop
        // once the time is up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        std::uint8_t buf[64];
        // Never asks for more than is still missing, so bytes past size stay in the socket.
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - got.size()), 0);
        // 0 means the peer closed and a negative result is an error. Either way the bytes gathered
        // so far are returned.
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

// Each test gets a fresh temporary folder with two subfolders and two ports that were just free,
// one UDP and one TCP. etc is passed as QUARNET_SYSCONFDIR and serves as the server's config
// folder. run is used as the server's working folder.
class ServiceRun : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "etc");
        fs::create_directories(dir / "run");
        udpPort = freePort(SOCK_DGRAM);
        tcpPort = freePort(SOCK_STREAM);
        ASSERT_NE(udpPort, 0);
        ASSERT_NE(tcpPort, 0);
        // This is the child's whole environment: the config folder and a fixed UTF-8 locale.
        env = {{"QUARNET_SYSCONFDIR", (dir / "etc").string()}, {"LC_ALL", "C.UTF-8"}};
    }
    // Writes <service>.toml with both ports as quoted text, because the settings accept ports only
    // as text. extra is appended unchanged.
    void writeStore(const std::string& extra = std::string(), const std::string& service = "GprsService") {
        writeFile(dir / "etc" / (service + ".toml"), "UdpPort = \"" + std::to_string(udpPort) +
                                                    "\"\nTcpClientPort = \"" + std::to_string(tcpPort) + "\"\n" +
                                                    extra);
    }

    TempDir dir;
    std::uint16_t udpPort = 0;
    std::uint16_t tcpPort = 0;
    std::map<std::string, std::string> env;
};

}  // namespace

TEST_F(ServiceRun, ServesDevicesAndClientsAndStopsOnSigterm) {
    writeStore();
    // Runs the binary with no arguments, so it reads the GprsService store from etc and works in
    // run.
    ChildProcess server({QUARNET_BINARY}, env, (dir / "run").string());
    ASSERT_TRUE(server.started());
    // Waits for the startup line on stderr before any traffic is sent. Any EXCEPTION text logged
    // so far fails the test.
    ASSERT_TRUE(server.waitForStderr("Сервер запущен", 5s)) << server.err();
    EXPECT_EQ(server.err().find("EXCEPTION"), std::string::npos) << server.err();
    // The log must name the UDP port taken from the store.
    EXPECT_NE(server.err().find(":" + std::to_string(udpPort)), std::string::npos) << server.err();

    // A device identifies itself; the server answers nothing and logs the new channel.
    Fd device(::socket(AF_INET, SOCK_DGRAM, 0));
    const auto ident = identification("E2E-DEVICE-01");
    const sockaddr_in to = loopback(udpPort);
    ASSERT_EQ(::sendto(device.get(), ident.data(), ident.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(ident.size()));
    // The device gets no reply, so its id appearing on stderr is the only sign that the datagram
    // was accepted.
    ASSERT_TRUE(server.waitForStderr("E2E-DEVICE-01", 5s)) << server.err();
    EXPECT_NE(server.err().find("Подключен прибор"), std::string::npos) << server.err();

    // A client asks for the version: 0x00, the magic and this build's four numbers (zeros in a
    // build without version information).
    Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in at = loopback(tcpPort);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    const std::uint8_t request = 0x00;
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test
    // process.
    ASSERT_EQ(::send(client.get(), &request, 1, MSG_NOSIGNAL), 1);
    std::vector<std::uint8_t> expected{0x00, 'Q', 'U', 'A', 'R', 'N', 'E', 'T', 0, 0, 0, 0};
    // With version information compiled in, the reply ends with the numbers 1, 2, 0 and 1.
    if (quarnet::CompiledFileVersion()) expected = {0x00, 'Q', 'U', 'A', 'R', 'N', 'E', 'T', 1, 2, 0, 1};
    EXPECT_EQ(readBytes(client.get(), expected.size(), 5s), expected);

    server.signal(SIGTERM);
    // Gives no value if the process is still running after 10 seconds.
    const auto status = server.waitExit(10s);
    ASSERT_TRUE(status) << "still running after SIGTERM\n" << server.err();
    // WIFEXITED rules out death by the signal: the server must handle SIGTERM and exit with status
    // 0.
    ASSERT_TRUE(WIFEXITED(*status)) << server.err();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << server.err();
    EXPECT_NE(server.err().find("Сервер остановлен"), std::string::npos) << server.err();
    // Logging is off unless the store switches it on: no file in the working folder.
    EXPECT_FALSE(fs::exists(dir / "run/quarnet.log"));
}

TEST_F(ServiceRun, SigintStopsAndTheLogFileFollowsTheStore) {
    // srvcfg.ini renames the service, and with it the store the service reads.
    writeFile(dir / "etc/srvcfg.ini", "[Name]\nServiceName=Relay\n");
    writeStore("EnableLog = 1\n", "Relay");
    // This file cannot be parsed, and an unparsable store stops startup, so a clean start shows
    // that Relay.toml was read instead.
    writeFile(dir / "etc/GprsService.toml", "not a store =\n");   // read only if the name were lost
    ChildProcess server({QUARNET_BINARY}, env, (dir / "run").string());
    ASSERT_TRUE(server.waitForStderr("Сервер запущен", 5s)) << server.err();
    server.signal(SIGINT);
    const auto status = server.waitExit(10s);
    ASSERT_TRUE(status) << server.err();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << server.err();
    EXPECT_NE(server.err().find("Сервер остановлен"), std::string::npos) << server.err();
    // The default log path is the working folder + "/quarnet.log".
    const std::string log = quarnet::test::readFile(dir / "run/quarnet.log");
    // EnableLog = 1 in the store makes the server write the log file in its working folder.
    EXPECT_NE(log.find("SERVER"), std::string::npos) << log;
}

TEST_F(ServiceRun, ClosedStandardDescriptorsAreNotTakenBySockets) {
    writeStore();
    // No stderr is awaited here, so readiness is detected on the client port instead.
    ChildProcess server({QUARNET_BINARY}, env, (dir / "run").string(), true);
    ASSERT_TRUE(server.started());
    // The engine is up once its client port takes connections.
    bool connected = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!connected && std::chrono::steady_clock::now() < deadline) {
        // Each attempt uses a fresh socket, so a socket whose connect failed is never reused.
        Fd client(::socket(AF_INET, SOCK_STREAM, 0));
        const sockaddr_in at = loopback(tcpPort);
        connected = ::connect(client.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
        if (!connected) ::poll(nullptr, 0, 20);   // the port is not listening yet: try again shortly
    }
    ASSERT_TRUE(connected);
    // Each of descriptors 0 to 2, read through its /proc link, must lead to /dev/null. A socket
    // holding one of these numbers would show a socket link instead.
    for (int fd = 0; fd <= 2; ++fd) {
        SCOPED_TRACE(fd);
        std::error_code ec;
        const auto target = fs::read_symlink("/proc/" + std::to_string(server.pid()) + "/fd/" + std::to_string(fd), ec);
        EXPECT_EQ(target, fs::path("/dev/null")) << ec.message();
    }
    server.signal(SIGTERM);
    const auto status = server.waitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(ServiceRun, UnreadableStoreGivesNoEngineAndAClearMessage) {
    // The text after the second line's number is a TOML syntax error.
    writeFile(dir / "etc/GprsService.toml", "UdpPort = \"5000\"\nTcpClientPort = 5100 oops\n");
    // runProgram waits for the process to end and returns its exit code and output.
    const auto r = runProgram({QUARNET_BINARY}, env);
    EXPECT_EQ(r.code, 1);
    // The message must name the store file and the failing line as path:2:.
    EXPECT_NE(r.err.find((dir / "etc/GprsService.toml").string() + ":2:"), std::string::npos) << r.err;
    // Without the startup line, the engine never started.
    EXPECT_EQ(r.err.find("Сервер запущен"), std::string::npos) << r.err;
}
