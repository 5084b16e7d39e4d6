// Client side of the engine: sessions, sending with a per-session backlog, closing.
#include "engine/RelayEngine.h"

#include <algorithm>

#include "engine/EngineTexts.h"
#include "socket/SysUtil.h"

namespace quarnet {

namespace {
// Memory a session keeps after a burst has drained; more than this is given back.
constexpr std::size_t kKeptBacklogCapacity = 1u << 20;
}  // namespace

std::uint32_t RelayEngine::nextClientHandle() {
    do {
        ++lastClientHandle_;
    } while (lastClientHandle_ == 0 || clients_.count(lastClientHandle_) != 0);
    return lastClientHandle_;
}

TCP_CLIENT* RelayEngine::FindClientByAddress(std::uint32_t address, std::uint16_t port) const {
    const auto it = clientsByAddress_.find(MakeAddressKey(address, port));
    return it == clientsByAddress_.end() ? nullptr : it->second;
}

TCP_CLIENT* RelayEngine::AcceptClient(std::unique_ptr<ClientLink> link, std::uint32_t address, std::uint16_t port) {
    auto session = std::make_unique<TCP_CLIENT>();
    session->address = address;
    session->port = port;
    session->connectTime = now();
    session->mode = link::kCommandMode;
    session->socket = std::move(link);
    session->handle = nextClientHandle();

    const EngineTexts& t = engineTexts();
    const std::string dotted = dottedAddress(address);
    log_.WriteLog("CLIENT", "", t.clientAccepted, formatText(t.clientAddressDetails.c_str(), dotted.c_str(), int{port}));
    PublishEvent(3, formatText(t.event[3].c_str(), dotted.c_str(), int{port}));

    TCP_CLIENT* raw = session.get();
    raw->alive = true;
    clients_.emplace(raw->handle, std::move(session));
    // Two live connections cannot share a peer address and port on one listening socket;
    // should it happen anyway, the first keeps the entry.
    clientsByAddress_.emplace(MakeAddressKey(address, port), raw);
    finishDispatch();
    return raw;
}

void RelayEngine::ClientReadHandler(TCP_CLIENT& session, std::span<const std::uint8_t> bytes) {
    if (!session.alive || session.closing || bytes.empty()) return;
    session.received += static_cast<std::uint32_t>(bytes.size());
    if (session.mode == link::kRelayMode) {
        // One datagram per read; a session detached from its released channel drops its bytes.
        if (session.channel) SendToDevice(session.channel, bytes);
    } else {
        HandleClientMessages(session, bytes);
    }
    finishDispatch();
}

void RelayEngine::ClientCloseHandler(TCP_CLIENT& session) {
    if (session.alive && !session.closing) CloseClient(&session);
    finishDispatch();
}

std::size_t RelayEngine::pushOut(TCP_CLIENT& session, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const long taken = session.socket->send(bytes.subspan(done));
        if (taken == 0) break;  // full: the connection says when room returns
        if (taken < 0) {
            // Broken for good: nothing queued can be delivered; its close notification ends the session.
            session.broken = true;
            session.backlog.clear();
            session.backlogHead = 0;
            break;
        }
        done += static_cast<std::size_t>(taken);
    }
    return done;
}

void RelayEngine::queueBacklog(TCP_CLIENT& session, std::span<const std::uint8_t> bytes) {
    if (session.backlogSize() + bytes.size() > kMaxClientBacklog) {
        // The client has stopped reading; holding more would let one peer eat the server's memory.
        session.overflowed = true;
        std::vector<std::uint8_t>().swap(session.backlog);
        session.backlogHead = 0;
        overflowed_.push_back(session.handle);
        return;
    }
    if (session.backlogHead > 0 && session.backlogHead * 2 >= session.backlog.size()) {
        session.backlog.erase(session.backlog.begin(),
                              session.backlog.begin() + static_cast<std::ptrdiff_t>(session.backlogHead));
        session.backlogHead = 0;
    }
    session.backlog.insert(session.backlog.end(), bytes.begin(), bytes.end());
}

void RelayEngine::SendToClient(TCP_CLIENT* session, std::span<const std::uint8_t> bytes) {
    if (!session || !session->alive) return;  // ended: a late answer or event is dropped
    session->sent += static_cast<std::uint32_t>(bytes.size());
    if (!session->socket || session->broken || session->overflowed || bytes.empty()) return;
    if (session->backlogSize() == 0) {
        const std::size_t done = pushOut(*session, bytes);
        if (done == bytes.size() || session->broken) return;
        bytes = bytes.subspan(done);
    }
    // Behind bytes still waiting, so that the stream keeps its order.
    queueBacklog(*session, bytes);
}

void RelayEngine::ClientWriteHandler(TCP_CLIENT& session) {
    if (!session.alive || session.closing || !session.socket || session.broken || session.backlogSize() == 0) return;
    const std::span<const std::uint8_t> waiting(session.backlog.data() + session.backlogHead, session.backlogSize());
    session.backlogHead += pushOut(session, waiting);
    if (session.backlogSize() == 0) {
        session.backlog.clear();
        session.backlogHead = 0;
        if (session.backlog.capacity() > kKeptBacklogCapacity) std::vector<std::uint8_t>().swap(session.backlog);
    }
    finishDispatch();
}

void RelayEngine::CloseClient(TCP_CLIENT* session) {
    if (!session || !session->alive || session->closing) return;
    session->closing = true;
    const EngineTexts& t = engineTexts();
    const std::string dotted = dottedAddress(session->address);
    const std::string sent = ByteCountText(session->sent);
    const std::string received = ByteCountText(session->received);
    log_.WriteLog("CLIENT", link::ClientKindText(session->kind, session->version), t.clientClosed,
                  formatText(t.clientClosedDetails.c_str(), dotted.c_str(), int{session->port}, sent.c_str(),
                             received.c_str()));
    // Still registered here, so a monitor receives the record of its own closing.
    PublishEvent(4, formatText(t.event[4].c_str(), dotted.c_str(), int{session->port}, sent.c_str(), received.c_str()));

    if (GPRS_UDP_CHANEL* channel = session->channel) {
        // The device goes back to standby and keeps its own count-down.
        channel->client = nullptr;
        channel->data.linkFlag = 0;
        session->channel = nullptr;
        log_.WriteLog(channel->idText, channel->description, t.deviceStandby, "");
        PublishEvent(6, formatText(t.event[6].c_str(), channel->description.c_str(), channel->idText.c_str()));
    }

    if (session->socket) session->socket->close();

    const auto byAddress = clientsByAddress_.find(MakeAddressKey(session->address, session->port));
    if (byAddress != clientsByAddress_.end() && byAddress->second == session) clientsByAddress_.erase(byAddress);
    subscribers_.erase(session->handle);
    for (auto& entry : pendingCommands_)
        if (entry.second == session->handle) entry.second = 0;  // its answer will find nobody
    session->alive = false;

    // The session may be inside its own socket's dispatch right now (its read or close
    // handler): the record and its socket are freed only once that dispatch is over.
    const auto it = clients_.find(session->handle);
    if (it != clients_.end()) {
        closed_.push_back(std::move(it->second));
        clients_.erase(it);
    }
    if (!releaseQueued_ && defer_) {
        releaseQueued_ = true;
        defer_([this] { releaseClosed(); });
    }
}

void RelayEngine::releaseClosed() {
    releaseQueued_ = false;
    closed_.clear();
}

void RelayEngine::CloseAllClients() {
    std::vector<std::uint32_t> handles;
    handles.reserve(clients_.size());
    for (const auto& entry : clients_) handles.push_back(entry.first);
    for (const std::uint32_t handle : handles) {
        const auto it = clients_.find(handle);  // closing one session never closes another, but look again
        if (it != clients_.end()) CloseClient(it->second.get());
    }
    finishDispatch();
}

void RelayEngine::finishDispatch() {
    while (!overflowed_.empty()) {
        std::vector<std::uint32_t> handles;
        handles.swap(overflowed_);
        for (const std::uint32_t handle : handles) {
            const auto it = clients_.find(handle);
            if (it != clients_.end()) CloseClient(it->second.get());
        }
    }
}

}  // namespace quarnet
