/*
 * Starts one relay of each kind as a child process, or none for the plain UDP baseline without
 * echo, and wires a Pair to it. Relay::start dispatches on the kind to a start method. Each start
 * method sets udpPort_ and tcpPort_, spawns process_ pinned to cpu and connects pair_. If a start
 * fails, error is set and the partly built relay is destroyed, which stops its process. Ports come
 * from probeFreePort for quarnet and socat, and from the "udp N tcp M" line that
 * bench-simple-relay prints. The destructor closes the pair, stops the process and deletes the
 * quarnet configuration folder.
 */
#include "bench/Relays.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "engine/ClientProtocol.h"
#include "tools/DeviceDatagram.h"

namespace quarnet::bench {

namespace {

// Limits each start step: reading the port line, connecting the client, and linking a quarnet
// pair.
constexpr auto kStartDeadline = std::chrono::seconds(5);

// Expects "udp U tcp T" within 5 s. With tcp null, only the udp field is required, as in echo
// mode, and t stays 0. A udp port of 0, or any value above 65535, is rejected so the casts below
// cannot wrap; for example, "udp 70000" fails.
bool readPorts(Child& child, std::uint16_t& udp, std::uint16_t* tcp, std::string& error) {
    const auto line = child.readLine(Clock::now() + kStartDeadline);
    unsigned u = 0, t = 0;
    const int fields = line ? std::sscanf(line->c_str(), "udp %u tcp %u", &u, &t) : 0;
    if (fields < (tcp ? 2 : 1) || u == 0 || u > 65535 || t > 65535) {
        error = "bench-simple-relay did not report its ports";
        return false;
    }
    udp = static_cast<std::uint16_t>(u);
    if (tcp) *tcp = static_cast<std::uint16_t>(t);
    return true;
}

}  // namespace

// The trailing "?" covers values outside the enum, which the switch does not.
const char* relayName(RelayKind kind) {
    switch (kind) {
        case RelayKind::Quarnet: return "quarnet";
        case RelayKind::Socat: return "socat";
        case RelayKind::Simple: return "simple relay";
        case RelayKind::PlainUdp: return "plain UDP";
    }
    return "?";
}

bool Pair::sendFromDevice(const void* data, std::size_t size) const {
    return sendTo(device.get(), deviceTarget, data, size);
}

// A TCP client writes the whole buffer into the stream. The baseline's UDP client sends it as one
// datagram to the device socket.
bool Pair::sendFromClient(const void* data, std::size_t size) const {
    return clientIsUdp ? sendTo(client.get(), clientTarget, data, size) : sendAll(client.get(), data, size);
}

// The relay is returned only if its start method succeeded. On failure the unique_ptr runs ~Relay,
// which stops any process already spawned and removes its files.
std::unique_ptr<Relay> Relay::start(RelayKind kind, const BenchPaths& paths, int cpu, bool echo, std::string& error) {
    std::unique_ptr<Relay> relay(new Relay());   // private constructor
    relay->kind_ = kind;
    bool ok = false;
    switch (kind) {
        case RelayKind::Quarnet: ok = relay->startQuarnet(paths, cpu, error); break;
        case RelayKind::Socat: ok = relay->startSocat(paths, cpu, error); break;
        case RelayKind::Simple: ok = relay->startSimple(paths, cpu, false, error); break;
        // PlainUdp with echo runs bench-simple-relay in --udp-echo mode. Without echo, no process
        // runs and the two sockets send straight to each other.
        case RelayKind::PlainUdp:
            if (echo) {
                ok = relay->startSimple(paths, cpu, true, error);
            } else {
                Pair& p = relay->pair_;
                p.device = udpBound();
                p.client = udpBound();
                p.clientIsUdp = true;
                // Each socket targets the other's port, so traffic in both directions goes
                // directly between the two sockets.
                p.deviceTarget = loopback(localPort(p.client.get()));
                p.clientTarget = loopback(localPort(p.device.get()));
                ok = p.device && p.client;
                if (!ok) error = "cannot bind UDP sockets on 127.0.0.1";
            }
            break;
    }
    if (!ok) return nullptr;
    return relay;
}

// Closes the device and client sockets before the process is stopped. Then the three known files
// are removed. rmdir removes the folder only if nothing else is left in it.
Relay::~Relay() {
    pair_ = Pair();
    if (process_) process_->stop();
    if (!configDir_.empty()) {
        std::remove((configDir_ + "/GprsService.toml").c_str());
        std::remove((configDir_ + "/quarnet.log").c_str());
        std::remove(stderrPath_.c_str());
        ::rmdir(configDir_.c_str());
    }
}

// Returns the last 600 bytes of the child's stderr with trailing line breaks trimmed, so it can be
// appended to a one-line error. It is empty for socat and the simple relay, whose start methods
// leave stderrPath_ empty.
std::string Relay::diagnostics() const {
    std::string text = stderrPath_.empty() ? std::string() : tailOfFile(stderrPath_);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// mkdtemp fills in the XXXXXX in place through dir.data(). configDir_ is set right after that, so
// the destructor removes the folder even if a later step fails. The folder is passed to the child
// both as QUARNET_SYSCONFDIR and as its working directory.
bool Relay::startQuarnet(const BenchPaths& paths, int cpu, std::string& error) {
    if (paths.quarnet.empty()) {
        error = "quarnet is not built";
        return false;
    }
    std::string dir = paths.workDir + "/quarnet.XXXXXX";
    if (!::mkdtemp(dir.data())) {
        error = "cannot make a configuration folder under " + paths.workDir;
        return false;
    }
    configDir_ = dir;
    stderrPath_ = dir + "/stderr.txt";
    // The ports are probed rather than kept bound, because the relay must bind them itself after
    // reading them from the configuration, where they are written as quoted strings.
    udpPort_ = probeFreePort(false);
    tcpPort_ = probeFreePort(true);
    {
        std::ofstream toml(dir + "/GprsService.toml");
        toml << "UdpIpAddress = \"127.0.0.1\"\n"
             << "ClientIpAddress = \"127.0.0.1\"\n"
             << "UdpPort = \"" << udpPort_ << "\"\n"
             << "TcpClientPort = \"" << tcpPort_ << "\"\n"
             << "TimeoutChanel = \"600\"\n"   // no channel may expire during a run
             << "EnableLog = 0\n";
        // Checked after all the writes: the stream's failure state covers both a failed open and a
        // failed write.
        if (!toml) {
            error = "cannot write " + dir + "/GprsService.toml";
            return false;
        }
    }
    Child::Spec spec;
    spec.argv = {paths.quarnet};
    spec.env = {{"QUARNET_SYSCONFDIR", dir}};
    spec.workDir = dir;
    spec.stderrPath = stderrPath_;
    spec.cpu = cpu;
    process_ = Child::spawn(spec, error);
    if (!process_) return false;
    // Linking the first pair also serves as the readiness check, since it retries until the relay
    // accepts TCP and answers. If linking fails and the process has already exited, its stderr
    // replaces the connect error.
    auto first = linkQuarnetPair("BENCH0", error);
    if (!first) {
        if (!process_->alive()) error = "quarnet exited at start: " + diagnostics();
        return false;
    }
    pair_ = std::move(*first);
    return true;
}

// Each pair gets a new UDP socket and a new TCP connection, and all steps share one 5 s deadline.
// On each attempt the device sends its identification, the client sends the link request and reads
// one byte. kError makes the loop retry after 5 ms; otherwise the full 17-byte reply must equal
// the request bytes.
std::optional<Pair> Relay::linkQuarnetPair(const std::string& deviceId, std::string& error) {
    const auto deadline = Clock::now() + kStartDeadline;
    Pair p;
    p.device = udpBound();
    p.deviceTarget = loopback(udpPort_);
    p.client = tcpConnect(tcpPort_, deadline);
    if (!p.device || !p.client) {
        error = "cannot connect to quarnet's client port " + std::to_string(tcpPort_);
        return std::nullopt;
    }
    devsim::Identity identity;
    identity.deviceId = deviceId;
    const auto ident = devsim::buildIdentification(identity);
    const auto request = link::linkRequest(deviceId);
    // The identification and the link request travel on different sockets, so the request
    // may overtake it: retry until the channel is there.
    while (Clock::now() < deadline) {
        p.sendFromDevice(ident.data(), ident.size());
        if (!sendAll(p.client.get(), request.data(), request.size())) break;
        std::uint8_t reply[17];
        // A failed send or read ends the loop, and the failure is reported with the 5 s time-out
        // message below.
        if (!recvExactly(p.client.get(), reply, 1, deadline)) break;
        if (reply[0] == link::kError) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (recvExactly(p.client.get(), reply + 1, 16, deadline) && std::equal(reply, reply + 17, request.begin()))
            return p;
        error = "quarnet answered the link request of " + deviceId + " with something else";
        return std::nullopt;
    }
    error = "quarnet did not link device " + deviceId + " within 5 s";
    return std::nullopt;
}

// The device socket is bound before spawning so its port can go into socat's UDP address. socat
// binds its own UDP end to udpPort_, so datagrams sent to deviceTarget reach socat and its
// datagrams reach pair_.device. "-b 65536" sets socat's transfer block size.
bool Relay::startSocat(const BenchPaths& paths, int cpu, std::string& error) {
    if (paths.socat.empty()) {
        error = "socat is not installed";
        return false;
    }
    pair_.device = udpBound();
    udpPort_ = probeFreePort(false);
    tcpPort_ = probeFreePort(true);
    Child::Spec spec;
    // The UDP side is opened first, so it is bound before socat listens for the client.
    spec.argv = {paths.socat, "-b", "65536",
                 "UDP4-DATAGRAM:127.0.0.1:" + std::to_string(localPort(pair_.device.get())) +
                     ",bind=127.0.0.1:" + std::to_string(udpPort_),
                 "TCP4-LISTEN:" + std::to_string(tcpPort_) + ",bind=127.0.0.1,reuseaddr"};
    spec.cpu = cpu;
    process_ = Child::spawn(spec, error);
    if (!process_) return false;
    pair_.deviceTarget = loopback(udpPort_);
    pair_.client = tcpConnect(tcpPort_, Clock::now() + kStartDeadline);
    if (!pair_.client) error = "socat did not accept a connection on port " + std::to_string(tcpPort_);
    return static_cast<bool>(pair_.client);
}

// The simple relay picks its own ports and prints them; captureStdout lets readPorts read them. In
// echo mode only a UDP port exists: pair_.client stays invalid and the pair is used through the
// device socket alone.
bool Relay::startSimple(const BenchPaths& paths, int cpu, bool echo, std::string& error) {
    pair_.device = udpBound();
    Child::Spec spec;
    spec.argv = {paths.simpleRelay};
    if (echo) spec.argv.push_back("--udp-echo");
    else spec.argv.insert(spec.argv.end(), {"--device-port", std::to_string(localPort(pair_.device.get()))});
    spec.captureStdout = true;
    spec.cpu = cpu;
    process_ = Child::spawn(spec, error);
    if (!process_ || !readPorts(*process_, udpPort_, echo ? nullptr : &tcpPort_, error)) return false;
    pair_.deviceTarget = loopback(udpPort_);
    if (echo) return true;
    pair_.client = tcpConnect(tcpPort_, Clock::now() + kStartDeadline);
    if (!pair_.client) error = "bench-simple-relay did not accept the client";
    return static_cast<bool>(pair_.client);
}

}  // namespace quarnet::bench
