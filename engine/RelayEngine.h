// The relay engine's registries and handlers: device channels, client sessions, the device
// datagram protocol, channel expiry, the client link protocol, relaying and monitor events.
// Owned by QuarnetThread and touched only on its engine thread, one handler at a time, without
// locks. It owns no socket: it sends through DeviceLink and ClientLink and learns time from
// TimerTick, so it runs the same under tests with fakes as over real sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/ClientProtocol.h"
#include "engine/EngineLinks.h"
#include "engine/ServerLog.h"

namespace quarnet {

struct TCP_CLIENT;
using SteadyTime = std::chrono::steady_clock::time_point;

// One device's UDP channel, keyed by the sender's address and by its Device ID.
// Owned by RelayEngine (its channel registry); released only by ReleaseChannel.
struct GPRS_UDP_CHANEL {
    link::DeviceRecord data;      // the 27 bytes clients receive, linkFlag included
    std::string description;      // "ЛВ-32.1.2 ver 3.4", ANSI
    std::string idText;           // Device ID bytes up to the first zero, at most 16
    std::uint32_t address = 0;    // network-order octets, first octet in the low byte
    std::uint16_t port = 0;       // host order
    SteadyTime connectTime{};
    std::uint32_t received = 0;   // 32-bit on the wire and allowed to wrap
    std::uint32_t sent = 0;
    std::int32_t timeoutCounter = 0;
    TCP_CLIENT* client = nullptr; // the linked session, set together with data.linkFlag
    std::uint32_t handle = 0;
};

// One accepted TCP connection. Owned by RelayEngine (its client registry); ended only by
// CloseClient, after which the record and its link are freed once the current dispatch is over.
struct TCP_CLIENT {
    link::KindCode kind{};
    link::VersionBytes version{};
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    SteadyTime connectTime{};
    std::int32_t mode = link::kCommandMode;
    std::uint32_t received = 0;
    std::uint32_t sent = 0;       // counts what SendToClient accepted, queued bytes included
    std::unique_ptr<ClientLink> socket;
    GPRS_UDP_CHANEL* channel = nullptr;
    std::uint32_t handle = 0;

    // Bytes the connection could not take yet, oldest first from backlogHead on.
    std::vector<std::uint8_t> backlog;
    std::size_t backlogHead = 0;
    bool alive = false;           // in the client registry
    bool closing = false;         // CloseClient has begun
    bool broken = false;          // a send failed for good; the close notification will follow
    bool overflowed = false;      // backlog passed its bound; closed at the end of this dispatch

    std::size_t backlogSize() const { return backlog.size() - backlogHead; }
};

// port * 2^32 + address: the key of both address maps.
std::int64_t MakeAddressKey(std::uint32_t address, std::uint16_t port);

struct EngineSettings {
    std::uint16_t TimeoutChanel = 60;  // seconds of silence before a channel is released
    bool ChangeClientAddr = false;     // log and publish a device's change of address
};

class RelayEngine {
public:
    using Clock = std::function<SteadyTime()>;
    // Runs a function once the current dispatch is over (EventLoop::queueInLoop).
    using Defer = std::function<void(std::function<void()>)>;

    // A client that does not read while its device keeps sending may hold this many unsent
    // bytes; past it the session is closed rather than letting memory grow without limit.
    static constexpr std::size_t kMaxClientBacklog = 32u * 1024u * 1024u;

    RelayEngine(EngineSettings settings, DeviceLink& devices, ServerLog& log, Defer defer, Clock clock = {});
    ~RelayEngine();
    RelayEngine(const RelayEngine&) = delete;
    RelayEngine& operator=(const RelayEngine&) = delete;

    // --- entry points, one per notification of the engine loop ---
    // One datagram from a device (n >= 1 bytes; the caller drops empty or failed reads).
    void HandleDatagram(std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> bytes);
    // The one-second timer: counts channels down and releases the expired ones.
    void TimerTick();
    // A connection that was accepted and set up; the session takes the link.
    TCP_CLIENT* AcceptClient(std::unique_ptr<ClientLink> link, std::uint32_t address, std::uint16_t port);
    void ClientReadHandler(TCP_CLIENT& session, std::span<const std::uint8_t> bytes);
    void ClientCloseHandler(TCP_CLIENT& session);
    // The connection has room again: send what waits, in order.
    void ClientWriteHandler(TCP_CLIENT& session);
    // The stop sequence: channels first (their clients stay open and are detached), then clients.
    void ReleaseAllChannels();
    void CloseAllClients();
    // Frees the records of sessions closed so far; normally run through Defer.
    void releaseClosed();

    // --- operations shared by the handlers ---
    GPRS_UDP_CHANEL* FindChannelByAddress(std::uint32_t address, std::uint16_t port) const;
    GPRS_UDP_CHANEL* FindChannelById(const std::uint8_t* deviceIdField) const;  // 16 bytes
    GPRS_UDP_CHANEL* FindChannelById(std::string_view idText) const;
    TCP_CLIENT* FindClientByAddress(std::uint32_t address, std::uint16_t port) const;
    void SendToDevice(GPRS_UDP_CHANEL* channel, std::span<const std::uint8_t> bytes);
    void ReleaseChannel(GPRS_UDP_CHANEL* channel, bool closeClient);
    void SendToClient(TCP_CLIENT* session, std::span<const std::uint8_t> bytes);
    void CloseClient(TCP_CLIENT* session);
    void PublishEvent(std::uint8_t code, std::string_view ansiText);
    void HandleClientMessages(TCP_CLIENT& session, std::span<const std::uint8_t> bytes);

    std::size_t channelCount() const { return channels_.size(); }
    std::size_t clientCount() const { return clients_.size(); }
    bool isPending(const GPRS_UDP_CHANEL* channel) const;

private:
    void AddChannel(std::unique_ptr<GPRS_UDP_CHANEL> channel);
    void registerDevice(std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> ident,
                        std::uint8_t modelIndex);
    void moveDevice(GPRS_UDP_CHANEL& channel, std::uint32_t address, std::uint16_t port, std::size_t n);
    void answerCommand(GPRS_UDP_CHANEL& channel, std::uint8_t answerCode);

    // Requests; each returns false when the requesting session has ended.
    void handleDeviceQuery(TCP_CLIENT& session, std::span<const std::uint8_t> request);
    void handleLinkRequest(TCP_CLIENT& session, std::span<const std::uint8_t> request);
    void handleChannelCommand(TCP_CLIENT& session, std::span<const std::uint8_t> request);
    void handleIdentify(TCP_CLIENT& session, std::span<const std::uint8_t> request);
    void handleCloseClientRequest(TCP_CLIENT& session, std::span<const std::uint8_t> request);
    void sendTable(TCP_CLIENT& session, std::uint8_t code);
    void sendError(TCP_CLIENT& session);

    // Hands bytes to the connection until it is full; returns how many it took.
    std::size_t pushOut(TCP_CLIENT& session, std::span<const std::uint8_t> bytes);
    void queueBacklog(TCP_CLIENT& session, std::span<const std::uint8_t> bytes);
    // Closes the sessions whose backlog overflowed during this dispatch; called last by every entry point.
    void finishDispatch();

    std::uint32_t nextChannelHandle();
    std::uint32_t nextClientHandle();
    SteadyTime now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

    EngineSettings settings_;
    DeviceLink& devices_;
    ServerLog& log_;
    Defer defer_;
    Clock clock_;

    // Channel registries. The handle-ordered map owns the records; the others point into it.
    std::map<std::uint32_t, std::unique_ptr<GPRS_UDP_CHANEL>> channels_;
    std::unordered_map<std::int64_t, GPRS_UDP_CHANEL*> channelsByAddress_;
    std::map<std::string, GPRS_UDP_CHANEL*, std::less<>> channelsById_;
    // Channel -> handle of the session waiting for the device's command answer (0: it has ended).
    std::map<GPRS_UDP_CHANEL*, std::uint32_t> pendingCommands_;

    // Client registries, the same way.
    std::map<std::uint32_t, std::unique_ptr<TCP_CLIENT>> clients_;
    std::unordered_map<std::int64_t, TCP_CLIENT*> clientsByAddress_;
    std::map<std::uint32_t, TCP_CLIENT*> subscribers_;  // sessions in event mode

    std::vector<std::unique_ptr<TCP_CLIENT>> closed_;  // ended sessions awaiting release
    bool releaseQueued_ = false;
    std::vector<std::uint32_t> overflowed_;            // handles of sessions to close at dispatch end

    std::uint32_t lastChannelHandle_ = 0;
    std::uint32_t lastClientHandle_ = 0;
    std::vector<std::uint8_t> reply_;                  // reused buffer for list replies and events
};

}  // namespace quarnet
