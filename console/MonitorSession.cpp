// The protocol half of MonitorSession: connection states, the handshake, requests and
// ProcessReplies. The tables half is in MonitorSessionTables.cpp.
#include "MonitorSession.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "console/ConsoleTexts.h"
#include "socket/ByteOrder.h"
#include "socket/SysUtil.h"

namespace lp = quarnet::link;
using namespace quview;

namespace {

bool startsWith(const std::uint8_t* field, std::string_view text) {
    return std::memcmp(field, text.data(), text.size()) == 0;
}

}  // namespace

// Builds the two table models with their header texts and default column widths: the seven device
// headers follow the ChanelColumn order and the five client headers follow the ClientColumn order.
MonitorSession::MonitorSession(MonitorHost& host)
    : host_(host),
      chanelModel_(std::make_unique<HandleTableModel>(
          QStringList{QStringLiteral("ID прибора"), QStringLiteral("Тип прибора"), QStringLiteral("Адрес"),
                      QStringLiteral("Событие"), QStringLiteral("Время на связи"), QStringLiteral("RX / TX"),
                      QStringLiteral("Состояние канала")},
          std::vector<int>{100, 100, 120, 100, 100, 100, 150})),
      clientModel_(std::make_unique<HandleTableModel>(
          QStringList{QStringLiteral("ID клиента"), QStringLiteral("Адрес"), QStringLiteral("Время на связи"),
                      QStringLiteral("RX / TX"), QStringLiteral("Состояние")},
          std::vector<int>{180, 120, 100, 150, 220})) {}

MonitorSession::~MonitorSession() = default;

// Every state change goes through here so that the host learns of each one.
void MonitorSession::SetState(ConnectionState state) {
    state_ = state;
    host_.StateChanged(state);
}

// ---- connection life cycle -------------------------------------------------------------

void MonitorSession::BeginConnect() {
    // Nothing left over from an earlier server may be taken for the new server's first reply.
    rxBuffer_.DropAll();
    // The buffer is emptied before the state changes, so bytes left from an earlier server are
    // never parsed as the new server's version reply.
    SetState(ConnectionState::Connecting);
}

void MonitorSession::ConnectFailed(const QString& errorText) {
    // Clearing the tick count keeps TimerTimer from raising a handshake error for an attempt that
    // has already failed.
    handshakeTicks_ = 0;
    SetState(ConnectionState::Disconnected);
    host_.AddConsoleLine(errorText);
}

void MonitorSession::Connected() {
    // The state is set before the version request goes out, so the reply is parsed as a version
    // reply. With kHandshakeTicks = 50 and a 100 ms timer, the whole handshake has about 5
    // seconds.
    handshakeTicks_ = kHandshakeTicks;
    SetState(ConnectionState::ServerVersionWait);
    SendRequest(lp::kVersion);
}

void MonitorSession::OnSocketClose() {
    handshakeTicks_ = 0;
    SetState(ConnectionState::Disconnected);
    host_.AddConsoleLine(QStringLiteral("Соединение завершено"));
}

// Counts down only while a handshake is armed. For example, after Connected the count is 50, and
// the fiftieth call brings it to 0. If the session is then still in one of the two version waits,
// it logs the error and asks the host to drop the connection; the host then calls OnSocketClose.
void MonitorSession::TimerTimer() {
    if (handshakeTicks_ <= 0) return;
    if (--handshakeTicks_ > 0) return;
    if (state_ == ConnectionState::ServerVersionWait)
        host_.AddConsoleLine(QStringLiteral("Ошибка при запросе версии сервера"));
    else if (state_ == ConnectionState::ClientVersionWait)
        host_.AddConsoleLine(QStringLiteral("Ошибка при отсылки версии клиента"));
    else
        return;  // the handshake finished in time; the count simply ran out
    host_.DropConnection();
}

void MonitorSession::Received(const std::uint8_t* bytes, std::size_t n) {
    // Bytes are appended first, so a message split across reads is parsed once its remaining bytes
    // arrive.
    rxBuffer_.Append(bytes, n);
    ProcessReplies();
}

// ---- requests ---------------------------------------------------------------------------

void MonitorSession::SendRequest(std::uint8_t code) {
    // The five table and version codes go out as a single byte. Identify carries the kind code and
    // ClientVersion. Any other code sends nothing.
    switch (code) {
    case lp::kVersion:
    case lp::kChannelTable:
    case lp::kChannelStatus:
    case lp::kClientTable:
    case lp::kClientStatus: {
        const std::uint8_t byte = code;
        host_.SendBytes(std::span<const std::uint8_t>(&byte, 1));
        break;
    }
    case lp::kIdentify:
        host_.SendBytes(lp::identify(lp::kindCode("QUVIEW"), ClientVersion));
        break;
    default:
        break;
    }
}

// A manual refresh asks for both full tables, but only once the handshake is done.
void MonitorSession::RequestActionExecute() {
    if (state_ != ConnectionState::Established) return;
    SendRequest(lp::kChannelTable);
    SendRequest(lp::kClientTable);
}

void MonitorSession::ReqTimerTimer() {
    if (!host_.AutoRequestChecked() || state_ != ConnectionState::Established) return;
    // Only the device list is polled here. While fullListWanted_ is set, the whole table is
    // requested; otherwise only the status list is.
    SendRequest(fullListWanted_ ? lp::kChannelTable : lp::kChannelStatus);
}

void MonitorSession::EventCheckBoxClick() {
    if (state_ != ConnectionState::Established) return;
    // The server confirms with a Link reply, which HandleEstablished logs.
    host_.SendBytes(lp::linkRequest(host_.EventsWanted() ? "EVENT_ENABLE" : "EVENT_DISABLE"));
}

// Handles are mapped to device IDs through the last full table. Each selected handle that is still
// known yields one command with the given action.
void MonitorSession::ChanelDisconnectCommand(std::uint8_t action, const std::vector<std::uint32_t>& selectedHandles) {
    if (state_ != ConnectionState::Established) return;
    for (std::uint32_t handle : selectedHandles) {
        const auto it = chanelData_.find(handle);
        if (it == chanelData_.end()) continue;  // the device left with the last full table
        host_.SendBytes(lp::channelCommand(action, it->second.device.deviceId));
    }
}

void MonitorSession::CloseClientExecute(const std::vector<std::uint32_t>& selectedHandles) {
    if (state_ != ConnectionState::Established) return;
    for (std::uint32_t handle : selectedHandles) {
        const auto it = clientData_.find(handle);
        if (it == clientData_.end()) continue;
        // A client is named to the server by its stored address and port, not by its handle.
        host_.SendBytes(lp::closeClientRequest(it->second.address, it->second.port));
    }
}

// ---- receiving ----------------------------------------------------------------------------

void MonitorSession::ProcessReplies() {
    // Each pass of the loop consumes exactly one message or returns. An incomplete message stays
    // in the buffer untouched until more bytes arrive.
    if (!rxBuffer_.HasStorage()) return;
    while (rxBuffer_.Count() > 0) {
        const std::uint8_t* p = rxBuffer_.Peek();
        const std::size_t unread = rxBuffer_.Count();
        switch (state_) {
        case ConnectionState::ServerVersionWait: {
            if (unread < lp::kVersionReplySize) return;
            rxBuffer_.Consume(lp::kVersionReplySize);
            // A foreign answer is dropped without a word; the time limit ends the attempt.
            const auto version = lp::parseVersionReply(std::span<const std::uint8_t>(p, lp::kVersionReplySize));
            if (!version) break;
            SetState(ConnectionState::ClientVersionWait);
            host_.AddConsoleLine(QStringLiteral("Версия Quarnet %1.%2.%3.%4")
                                     .arg((*version)[0]).arg((*version)[1]).arg((*version)[2]).arg((*version)[3]));
            SendRequest(lp::kIdentify);
            break;
        }
        case ConnectionState::ClientVersionWait: {
            constexpr std::size_t kIdentifySize = 11;
            // The identify reply has a fixed length, and only its first byte is checked. Any other
            // reply is dropped, and the time limit ends the attempt.
            if (unread < kIdentifySize) return;
            rxBuffer_.Consume(kIdentifySize);
            if (p[0] != lp::kIdentify) break;
            SetState(ConnectionState::Established);
            // After the handshake, the first automatic request fetches the full device table. The
            // event setting is then sent, and both tables are requested at once.
            fullListWanted_ = true;
            EventCheckBoxClick();
            SendRequest(lp::kChannelTable);
            SendRequest(lp::kClientTable);
            break;
        }
        case ConnectionState::Established: {
            std::size_t size = 0;
            switch (p[0]) {
            case lp::kLink: size = 17; break;
            case lp::kChannelCommand: size = 18; break;
            case lp::kCloseClient: size = 7; break;
            case lp::kError: size = 1; break;
            case lp::kEvent:
                if (unread < lp::kEventHeaderSize) return;
                // An event has a 16-bit little-endian body length at offset 2. For example, a
                // length of 20 gives a size of kEventHeaderSize + 20.
                size = lp::kEventHeaderSize + quarnet::loadLe16(p + 2);
                break;
            case lp::kChannelTable:
            case lp::kChannelStatus:
            case lp::kClientTable:
            case lp::kClientStatus: {
                if (unread < lp::kTableHeaderSize) return;
                // The row count is a little-endian 32-bit value at offset 1. A count above
                // kCountLimit discards the whole buffer instead of waiting for a huge message.
                // Three rows give kTableHeaderSize + 3 × the row size for that code.
                const std::uint32_t n = quarnet::loadLe32(p + 1);
                if (n > kCountLimit) {
                    rxBuffer_.DropAll();
                    return;
                }
                size = lp::kTableHeaderSize + lp::tableRowSize(p[0]) * n;
                break;
            }
            default:
                // Unknown code: resynchronise at the start of the next read.
                rxBuffer_.DropAll();
                return;
            }
            // Nothing is consumed yet, so the next Received call retries the same message from its
            // start.
            if (unread < size) return;
            // The message counts as consumed even when handling it fails, so it is never met again.
            rxBuffer_.Consume(size);
            try {
                HandleEstablished(p, size);
            } catch (const std::exception&) {
                // One broken message must not stop the ones behind it.
            }
            break;
        }
        case ConnectionState::Disconnected:
        // Bytes that arrive outside the handshake and Established states are thrown away.
        case ConnectionState::Connecting:
            rxBuffer_.DropAll();
            return;
        }
    }
}

void MonitorSession::HandleEstablished(const std::uint8_t* p, std::size_t size) {
    switch (p[0]) {
    case lp::kLink:
        if (startsWith(p + 1, "EVENT_ENABLE"))
            host_.AddConsoleLine(QStringLiteral("Трансляция событий сервера включена"));
        else if (startsWith(p + 1, "EVENT_DISABLE"))
            host_.AddConsoleLine(QStringLiteral("Трансляция событий сервера отключена"));
        break;
    case lp::kChannelCommand: {
        // The device ID is read as bounded text after the action byte. Action 0 means a reset, 2
        // means a disconnect after the polling interval, and any other value means a plain
        // disconnect.
        const QString id = AnsiToQString(quarnet::boundedText(p + 2, lp::kDeviceIdSize));
        if (p[1] == 0)
            host_.AddConsoleLine(QStringLiteral("Соединение с прибором ID - %1 сброшено").arg(id));
        else if (p[1] == 2)
            host_.AddConsoleLine(QStringLiteral("Прибор c ID - %1 отключен с завершением интервала опроса").arg(id));
        else
            host_.AddConsoleLine(QStringLiteral("Прибор c ID - %1 отключен").arg(id));
        break;
    }
    case lp::kEvent:
        // The event text runs from offset 4 to the end of the message. Without auto-request, each
        // event triggers a request for both full tables so the tables follow the server.
        host_.AddConsoleLine(AnsiToQString(std::string(reinterpret_cast<const char*>(p + 4), size - 4)));
        if (!host_.AutoRequestChecked()) RequestActionExecute();
        break;
    case lp::kCloseClient:
        host_.AddConsoleLine(QStringLiteral("Отключен клиент. Адрес - %1")
                                 .arg(AddressText(quarnet::loadLe32(p + 1), quarnet::loadLe16(p + 5))));
        break;
    case lp::kChannelTable:
        // The rows start right after the table header. The count is read again from offset 1,
        // where ProcessReplies has already checked it against kCountLimit.
        ApplyChannelTable(p + lp::kTableHeaderSize, quarnet::loadLe32(p + 1));
        break;
    case lp::kChannelStatus:
        ApplyChannelStatus(p + lp::kTableHeaderSize, quarnet::loadLe32(p + 1));
        break;
    case lp::kClientTable:
        ApplyClientTable(p + lp::kTableHeaderSize, quarnet::loadLe32(p + 1));
        break;
    case lp::kClientStatus:
        ApplyClientStatus(p + lp::kTableHeaderSize, quarnet::loadLe32(p + 1));
        break;
    default:  // ErrorReply: a refused command has no confirmation line
        break;
    }
}
