#include "engine/QuarnetThread.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <stdexcept>

#include "engine/EngineTexts.h"
#include "engine/RelayEngine.h"
#include "engine/ServerLog.h"
#include "socket/EventLoop.h"
#include "socket/SocketCore.h"
#include "socket/SysUtil.h"

namespace quarnet {

namespace {

// Larger than any IPv4 datagram, so every datagram arrives whole; reused for every read.
constexpr std::size_t kReceiveBufferSize = 64 * 1024;
// A client read becomes one datagram to its device, so it is never larger than a datagram can be.
constexpr int kMaxClientRead = 65507;
// Datagrams handled per device-socket notification. Under load a thousand devices keep the
// queue full, and a loop wake-up plus a receive call per datagram cost as much as relaying it;
// the bound keeps clients' reads, writes and the one-second tick from waiting behind a long burst.
constexpr int kDatagramBatch = 64;
// Datagrams taken per receive call. Each has a whole-datagram slot, but only the pages a
// datagram really fills become memory, and device datagrams are small: at most 64 KB of slots
// stays resident, where a larger count would show in the memory a channel costs.
constexpr int kDatagramSlots = 16;

class UdpDeviceLink final : public DeviceLink {
public:
    explicit UdpDeviceLink(TAsyncSocket& socket) : socket_(socket) {}
    void sendTo(std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> bytes) override {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = address;
        to.sin_port = htons(port);
        // A datagram the socket cannot take now is lost, as on the air; the devices retry.
        socket_.SendTo(bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)), to, 0);
    }

private:
    TAsyncSocket& socket_;
};

class TcpClientLink final : public ClientLink {
public:
    explicit TcpClientLink(std::unique_ptr<TAsyncSocket> socket) : socket_(std::move(socket)) {}
    long send(std::span<const std::uint8_t> bytes) override {
        const int n = socket_->Send(bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)), 0);
        if (n >= 0) return n;
        const int error = WSAGetLastError();
        // Would block: the socket raises FD_WRITE once there is room again.
        return (error == EWOULDBLOCK || error == EAGAIN) ? 0 : -1;
    }
    void close() override { socket_->Close(); }

private:
    std::unique_ptr<TAsyncSocket> socket_;
};

std::runtime_error socketFailure() { return std::runtime_error(utf8ToAnsi(SocketErrorText(-1))); }

}  // namespace

QuarnetThread::QuarnetThread(bool CreateSuspended, std::string UdpIpAddress_, std::string ClientIpAddress_,
                             std::uint16_t UdpPort_, std::uint16_t TcpClientPort_, std::uint16_t TimeoutChanel_,
                             std::string LogFile_, bool EnableLog_, bool ChangeClientAddr_)
    : TThread(CreateSuspended),
      UdpIpAddress(std::move(UdpIpAddress_)),
      ClientIpAddress(std::move(ClientIpAddress_)),
      UdpPort(UdpPort_),
      TcpClientPort(TcpClientPort_),
      TimeoutChanel(TimeoutChanel_),
      LogFile(std::move(LogFile_)),
      EnableLog(EnableLog_),
      ChangeClientAddr(ChangeClientAddr_) {}

QuarnetThread::~QuarnetThread() {
    // Execute uses the members: the thread must be over before they go.
    Terminate();
    WaitFor();
}

void QuarnetThread::SetLogSink(std::function<void(const std::string&)> sink) { sink_ = std::move(sink); }

void QuarnetThread::Execute() {
    SetDebugName("QuarnetThread");
    StartupSockets();
    {
        EventLoop loop;
        SetTerminateLoop(&loop);
        ServerLog log(LogFile, EnableLog);
        log.setSink(sink_);

        // Built here so that their notifications come through this thread's loop.
        auto deviceSocket = std::make_unique<TAsyncSocket>();
        auto listenSocket = std::make_unique<TAsyncSocket>();
        UdpDeviceLink devices(*deviceSocket);
        // Releases queued by the engine run only while it exists.
        auto engineAlive = std::make_shared<bool>(true);
        RelayEngine engine(
            EngineSettings{TimeoutChanel, ChangeClientAddr}, devices, log,
            [&loop, alive = std::weak_ptr<bool>(engineAlive)](std::function<void()> fn) {
                loop.queueInLoop([alive, fn = std::move(fn)] {
                    if (alive.lock()) fn();
                });
            });
        std::array<std::uint8_t, kReceiveBufferSize> buffer;

        // Opening may fail (port in use, bad address); the engine runs on regardless and the
        // log says why. These three calls are the only place here that throws, caught at once.
        try {
            if (!deviceSocket->Open(UdpPort, UdpIpAddress, FD_READ, SOCK_DGRAM, IPPROTO_UDP)) throw socketFailure();
            if (!listenSocket->Open(TcpClientPort, ClientIpAddress, FD_ACCEPT, SOCK_STREAM, IPPROTO_TCP))
                throw socketFailure();
            if (!listenSocket->Listen(5)) throw socketFailure();
        } catch (const std::exception& e) {
            log.WriteLog("EXCEPTION", "", e.what(), "");
        }

        const auto slotMemory = std::make_unique_for_overwrite<std::uint8_t[]>(kDatagramSlots * kReceiveBufferSize);
        std::array<DatagramSlot, kDatagramSlots> slots;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            slots[i].buf = slotMemory.get() + i * kReceiveBufferSize;
            slots[i].size = static_cast<int>(kReceiveBufferSize);
        }
        // Up to `limit` datagrams, each handled exactly as if its own notification had come:
        // the same as that many notifications dispatched back to back. Stops once the queue is
        // empty (or the socket fails); an empty datagram is taken and passed over.
        const auto readDatagrams = [&](int limit) {
            while (limit > 0) {
                const int want = std::min(limit, kDatagramSlots);
                const int got = deviceSocket->RecvFromMany(slots.data(), want, 0);
                if (got <= 0) return;
                for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
                    const DatagramSlot& slot = slots[i];
                    if (slot.received <= 0) continue;
                    engine.HandleDatagram(slot.from.sin_addr.s_addr, ntohs(slot.from.sin_port),
                                          std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(slot.buf),
                                                                        static_cast<std::size_t>(slot.received)));
                }
                if (got < want) return;
                limit -= got;
            }
        };

        bool acceptPaused = false;
        const auto timer = loop.addTimer(std::chrono::milliseconds(1000), [&] {
            if (acceptPaused) {
                acceptPaused = false;
                listenSocket->AsyncSelect(FD_ACCEPT);
            }
            engine.TimerTick();
            // Picks up a datagram whose notification was missed; one per tick.
            if (deviceSocket->PendingBytes() > 0) readDatagrams(1);
        });

        const auto clientRead = [&](TAsyncSocket& socket) {
            const int n = socket.Recv(buffer.data(), kMaxClientRead, 0);
            if (n <= 0) return;
            auto* session = static_cast<TCP_CLIENT*>(socket.Data);
            if (session == nullptr) return;
            engine.ClientReadHandler(*session,
                                     std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        };

        const auto acceptClient = [&] {
            auto socket = std::make_unique<TAsyncSocket>();
            if (!listenSocket->Accept(*socket, nullptr, nullptr)) {
                const int error = WSAGetLastError();
                if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                    // Out of descriptors or memory: the connection stays queued and the listener
                    // is ready again at once, so it rests until the next tick instead of spinning.
                    listenSocket->AsyncSelect(0);
                    acceptPaused = true;
                }
                return;
            }
            // A failure here drops the connection at once: it was never registered.
            try {
                sockaddr_in peer{};
                socklen_t length = sizeof peer;
                if (!socket->GetPeerName(reinterpret_cast<sockaddr*>(&peer), &length)) throw socketFailure();
                // FD_WRITE as well as read and close: a client that cannot take its bytes now
                // gets them, in order, once it has room.
                if (!socket->AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE)) throw socketFailure();
                TAsyncSocket& raw = *socket;
                raw.OnRead = [&](TAsyncSocket& s, int) { clientRead(s); };
                raw.OnWrite = [&](TAsyncSocket& s, int) {
                    if (auto* session = static_cast<TCP_CLIENT*>(s.Data)) engine.ClientWriteHandler(*session);
                };
                raw.OnClose = [&](TAsyncSocket& s, int) {
                    if (auto* session = static_cast<TCP_CLIENT*>(s.Data)) engine.ClientCloseHandler(*session);
                };
                raw.Data = engine.AcceptClient(std::make_unique<TcpClientLink>(std::move(socket)),
                                               peer.sin_addr.s_addr, ntohs(peer.sin_port));
            } catch (const std::exception& e) {
                log.WriteLog("EXCEPTION", "", e.what(), "");
            }
        };

        // After Open, whose failure path clears handlers.
        // One wake-up of the loop per burst rather than per datagram.
        deviceSocket->OnRead = [&](TAsyncSocket&, int) { readDatagrams(kDatagramBatch); };
        listenSocket->OnAccept = [&](TAsyncSocket& s, int) {
            if (&s == listenSocket.get()) acceptClient();
        };

        const EngineTexts& t = engineTexts();
        log.WriteLog("SERVER", "", t.serverStarted,
                     formatText(t.serverStartedDetails.c_str(), utf8ToAnsi(UdpIpAddress).c_str(), int{UdpPort},
                                utf8ToAnsi(ClientIpAddress).c_str(), int{TcpClientPort}));

        while (!Terminated()) loop.runOnce(1000);

        loop.cancelTimer(timer);
        engine.ReleaseAllChannels();
        engine.CloseAllClients();
        deviceSocket->Close();
        listenSocket->Close();
        log.WriteLog("SERVER", "", t.serverStopped, "");
        engine.releaseClosed();
        deviceSocket.reset();
        listenSocket.reset();
        SetTerminateLoop(nullptr);
    }
    CleanupSockets();
}

}  // namespace quarnet
