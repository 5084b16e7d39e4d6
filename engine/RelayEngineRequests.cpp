// The server's side of the client link protocol for sessions in command or event mode, the
// monitor lists and event broadcast.
#include "engine/RelayEngine.h"

#include <cstring>

#include "engine/DeviceProtocol.h"
#include "engine/EngineTexts.h"
#include "engine/ServerVersion.h"
#include "socket/ByteOrder.h"
#include "socket/SysUtil.h"

namespace quarnet {

namespace {

// True when the field begins with the bytes of word; the word's terminating zero is not compared,
// so a 16-byte ID field "EVENT_ENABLE" followed by four zero bytes matches on its first 12 bytes
// whatever the rest holds.
bool startsWith(std::span<const std::uint8_t> field, std::string_view word) {
    return field.size() >= word.size() && std::memcmp(field.data(), word.data(), word.size()) == 0;
}

// Compared with the kind stored by handleIdentify; a session of this kind uses the link request to
// switch event mode instead of linking a device, and a session that never identified keeps its
// value-initialized kind and cannot match.
const link::KindCode kQuviewKind = link::kindCode("QUVIEW");

}  // namespace

// Goes through SendToClient like any reply, so it is counted in sent and queued behind bytes
// already waiting.
void RelayEngine::sendError(TCP_CLIENT& session) {
    const std::uint8_t error = link::kError;
    SendToClient(&session, std::span<const std::uint8_t>(&error, 1));
}

// Each request has a fixed size from requestSize, so one read block may hold several requests,
// handled in order; nothing is kept between reads, so a request must arrive whole within one
// block.
void RelayEngine::HandleClientMessages(TCP_CLIENT& session, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const std::uint8_t code = bytes[0];
        const std::size_t size = link::requestSize(code);
        if (size == 0 || bytes.size() < size) {
            // Unknown code or a request cut short: nothing behind it can be trusted.
            sendError(session);
            return;
        }
        const std::span<const std::uint8_t> request = bytes.first(size);
        switch (code) {
        case link::kVersion: {
            const auto reply = link::versionReply(ServerVersion());
            SendToClient(&session, reply);
            break;
        }
        case link::kDeviceCount:
        case link::kDeviceList: handleDeviceQuery(session, request); break;
        case link::kLink: handleLinkRequest(session, request); break;
        case link::kChannelCommand: handleChannelCommand(session, request); break;
        case link::kIdentify: handleIdentify(session, request); break;
        case link::kCloseClient: handleCloseClientRequest(session, request); break;
        default: sendTable(session, code); break;  // 0x20, 0x21, 0x30, 0x31: requestSize knows no others
        }
        if (!session.alive) return;  // it closed itself: the rest of the block is not handled
        // Moves past the handled request; the loop ends exactly when the block is used up.
        bytes = bytes.subspan(size);
    }
}

// A linked channel is selected by the kFilterLinked bit and a free one by kFilterFree: both bits
// select every channel, neither selects none, giving a count of 0 or a header-only list. The
// filter is echoed in byte 1 of the reply.
void RelayEngine::handleDeviceQuery(TCP_CLIENT& session, std::span<const std::uint8_t> request) {
    const std::uint8_t filter = request[1];
    const auto selected = [filter](const GPRS_UDP_CHANEL& c) {
        return c.client ? (filter & link::kFilterLinked) != 0 : (filter & link::kFilterFree) != 0;
    };
    std::uint32_t n = 0;
    // Counted first so the list reply can be sized at once: with n = 3 it is kDeviceListHeaderSize
    // + 3 * DeviceRecord::kSize bytes.
    for (const auto& entry : channels_)
        if (selected(*entry.second)) ++n;
    if (request[0] == link::kDeviceCount) {
        std::uint8_t reply[link::kDeviceCountReplySize] = {link::kDeviceCount, filter};
        storeLe32(reply + 2, n);
        SendToClient(&session, reply);
        return;
    }
    reply_.assign(link::kDeviceListHeaderSize + link::DeviceRecord::kSize * n, 0);
    reply_[0] = link::kDeviceList;
    reply_[1] = filter;
    storeLe32(reply_.data() + 2, n);
    std::uint8_t* out = reply_.data() + link::kDeviceListHeaderSize;
    // Same registry and same predicate as the count pass, with nothing changing between them, so
    // exactly n records fill the buffer.
    for (const auto& entry : channels_) {
        if (!selected(*entry.second)) continue;
        entry.second->data.write(out);
        out += link::DeviceRecord::kSize;
    }
    SendToClient(&session, reply_);
}

void RelayEngine::handleLinkRequest(TCP_CLIENT& session, std::span<const std::uint8_t> request) {
    const std::span<const std::uint8_t> field = request.subspan(1, link::kDeviceIdSize);
    // kRelayMode is only set by this handler, so reaching here means an earlier request in the
    // same block linked the session.
    if (session.mode == link::kRelayMode) {
        // Linked earlier in this same block: a session serves one device, and switching it
        // to events would mix device bytes with event records.
        sendError(session);
        return;
    }
    // For this kind, a field other than the two words is only echoed and leaves the mode alone; a
    // repeated EVENT_ENABLE leaves subscribers_ unchanged, since emplace keeps the existing entry.
    if (session.kind == kQuviewKind) {
        if (startsWith(field, "EVENT_ENABLE")) {
            session.mode = link::kEventMode;
            subscribers_.emplace(session.handle, &session);
        } else if (startsWith(field, "EVENT_DISABLE")) {
            subscribers_.erase(session.handle);
            session.mode = link::kCommandMode;
        }
        SendToClient(&session, request);
        return;
    }

    GPRS_UDP_CHANEL* channel = FindChannelById(field.data());
    // A channel counts as taken when either its linkFlag or its client is set, and a channel
    // command uses the same test.
    if (!channel || channel->data.linkFlag != 0 || channel->client) {
        sendError(session);
        return;
    }
    // After the echo, this session's later reads go straight to the device through
    // ClientReadHandler's relay branch, and the device's datagrams come back to it through
    // HandleDatagram.
    SendToClient(&session, request);
    session.channel = channel;
    session.mode = link::kRelayMode;
    channel->client = &session;
    channel->data.linkFlag = 1;

    const EngineTexts& t = engineTexts();
    const std::string client = dottedAddress(session.address);
    const std::string device = dottedAddress(channel->address);
    log_.WriteLog(channel->idText, channel->description, t.deviceLinked,
                  formatText(t.clientAddressDetails.c_str(), client.c_str(), int{session.port}));
    PublishEvent(5, formatText(t.event[5].c_str(), channel->description.c_str(), channel->idText.c_str(),
                               device.c_str(), int{channel->port}, client.c_str(), int{session.port}));
}

// Works only on free channels. A reset releases the channel and echoes at once; the two close
// actions reply nothing now: the answer comes later through HandleDatagram and answerCommand,
// which sends kChannelCommand with the result and releases the channel.
void RelayEngine::handleChannelCommand(TCP_CLIENT& session, std::span<const std::uint8_t> request) {
    const std::uint8_t action = request[1];
    GPRS_UDP_CHANEL* channel = FindChannelById(request.data() + 2);
    if (!channel || channel->data.linkFlag != 0 || channel->client) {
        sendError(session);
        return;
    }
    if (action == link::kActionReset) {
        ReleaseChannel(channel, true);  // free, so no client is closed with it
        SendToClient(&session, request);
        return;
    }
    if (action != link::kActionClose && action != link::kActionCloseAfterPoll) {
        sendError(session);
        return;
    }
    // While the channel is pending, HandleDatagram relays nothing from it and waits only for a
    // valid command answer.
    const auto datagram = device::commandDatagram(action == link::kActionClose ? device::kCommandDisconnectNow
                                                                               : device::kCommandDisconnectAfterPoll);
    SendToDevice(channel, datagram);
    // The first requester keeps the wait; a later one gets no answer.
    pendingCommands_.emplace(channel, session.handle);
}

// Copies kKindSize kind bytes from offset 1 and four version bytes from offset 7; a repeated
// identify overwrites both, and the kind then decides how later link requests are read.
void RelayEngine::handleIdentify(TCP_CLIENT& session, std::span<const std::uint8_t> request) {
    std::memcpy(session.kind.data(), request.data() + 1, link::kKindSize);
    std::memcpy(session.version.data(), request.data() + 7, 4);
    const EngineTexts& t = engineTexts();
    const std::string dotted = dottedAddress(session.address);
    log_.WriteLog("CLIENT", link::ClientKindText(session.kind, session.version), t.clientIdentified,
                  formatText(t.clientAddressDetails.c_str(), dotted.c_str(), int{session.port}));
    SendToClient(&session, request);
}

void RelayEngine::handleCloseClientRequest(TCP_CLIENT& session, std::span<const std::uint8_t> request) {
    // Address and port are read little-endian from offsets 1 and 5 and looked up through the same
    // key as clientsByAddress_, so only a live, registered session is found.
    TCP_CLIENT* target = FindClientByAddress(loadLe32(request.data() + 1), loadLe16(request.data() + 5));
    if (!target) {
        sendError(session);
        return;
    }
    // The target may be the requester itself; it is then no longer alive, the echo is dropped and
    // HandleClientMessages stops after this request.
    CloseClient(target);
    SendToClient(&session, request);  // dropped when the requester closed itself
}

void RelayEngine::sendTable(TCP_CLIENT& session, std::uint8_t code) {
    const bool channelList = code == link::kChannelTable || code == link::kChannelStatus;
    // The row count is the registry size and one row is written per entry, so the buffer made on
    // the next lines is filled exactly.
    const std::size_t count = channelList ? channels_.size() : clients_.size();
    const std::size_t rowSize = link::tableRowSize(code);
    reply_.assign(link::kTableHeaderSize + rowSize * count, 0);
    link::writeTableHeader(reply_.data(), code, static_cast<std::uint32_t>(count));
    std::uint8_t* out = reply_.data() + link::kTableHeaderSize;
    // One timestamp for every row, so all the session ages in a reply are measured from the same
    // moment.
    const SteadyTime at = now();

    if (channelList) {
        for (const auto& [handle, c] : channels_) {
            // Handles are never 0, as nextChannelHandle and nextClientHandle skip it, so 0 here
            // unambiguously means free, and in the client rows below, unlinked.
            const std::uint32_t clientHandle = c->client ? c->client->handle : 0;
            const std::uint32_t seconds = link::SessionSeconds(c->connectTime, at);
            if (code == link::kChannelTable) {
                link::ChannelRow{c->data, c->address, c->port, seconds, c->received, c->sent, handle, clientHandle}
                    .write(out);
            } else {
                link::ChannelStatusRow{c->data.linkFlag, seconds, c->received, c->sent, handle, clientHandle}.write(out);
            }
            out += rowSize;
        }
    } else {
        for (const auto& [handle, s] : clients_) {
            const std::uint32_t channelHandle = s->channel ? s->channel->handle : 0;
            const std::uint32_t seconds = link::SessionSeconds(s->connectTime, at);
            const auto mode = static_cast<std::uint8_t>(s->mode);
            if (code == link::kClientTable) {
                link::ClientRow{s->kind,     s->version, s->address, s->port,     seconds,
                                mode,        s->received, s->sent,   handle,      channelHandle}
                    .write(out);
            } else {
                link::ClientStatusRow{mode, seconds, s->received, s->sent, handle, channelHandle}.write(out);
            }
            out += rowSize;
        }
    }
    // The counters above are those before this reply: it is counted in sent only now.
    SendToClient(&session, reply_);
}

void RelayEngine::PublishEvent(std::uint8_t code, std::string_view ansiText) {
    if (subscribers_.empty()) return;
    std::vector<std::uint8_t> record;  // not reply_: an event may be published while a reply is being built
    record.reserve(link::kEventHeaderSize + ansiText.size());
    link::appendEventRecord(record, code, ansiText);
    // Safe to iterate: SendToClient never closes a session here; a broken or overflowing
    // subscriber is only marked, and is closed later by finishDispatch, so subscribers_ does not
    // change during the loop.
    for (const auto& [handle, session] : subscribers_) SendToClient(session, record);
}

}  // namespace quarnet
