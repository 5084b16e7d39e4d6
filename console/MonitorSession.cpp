#include "MonitorSession.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <numeric>
#include <string>

#include "console/ConsoleTexts.h"
#include "socket/ByteOrder.h"
#include "socket/SysUtil.h"

namespace lp = quarnet::link;
using namespace quview;

namespace {

constexpr int kChanelColumns = 7;
constexpr int kClientColumns = 5;
constexpr int kClientCodeBase = 7;
constexpr int kReversed = 256;

bool startsWith(const std::uint8_t* field, std::string_view text) {
    return std::memcmp(field, text.data(), text.size()) == 0;
}

// The address as a number with the first octet most significant, then the port.
std::uint64_t addressKey(std::uint32_t address, std::uint16_t port) {
    return (static_cast<std::uint64_t>(__builtin_bswap32(address)) << 16) | port;
}

template <typename T>
int compareNumbers(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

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

void MonitorSession::SetState(ConnectionState state) {
    state_ = state;
    host_.StateChanged(state);
}

// ---- connection life cycle -------------------------------------------------------------

void MonitorSession::BeginConnect() {
    // Nothing left over from an earlier server may be taken for the new server's first reply.
    rxBuffer_.DropAll();
    SetState(ConnectionState::Connecting);
}

void MonitorSession::ConnectFailed(const QString& errorText) {
    handshakeTicks_ = 0;
    SetState(ConnectionState::Disconnected);
    host_.AddConsoleLine(errorText);
}

void MonitorSession::Connected() {
    handshakeTicks_ = kHandshakeTicks;
    SetState(ConnectionState::ServerVersionWait);
    SendRequest(lp::kVersion);
}

void MonitorSession::OnSocketClose() {
    handshakeTicks_ = 0;
    SetState(ConnectionState::Disconnected);
    host_.AddConsoleLine(QStringLiteral("Соединение завершено"));
}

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
    rxBuffer_.Append(bytes, n);
    ProcessReplies();
}

// ---- requests ---------------------------------------------------------------------------

void MonitorSession::SendRequest(std::uint8_t code) {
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

void MonitorSession::RequestActionExecute() {
    if (state_ != ConnectionState::Established) return;
    SendRequest(lp::kChannelTable);
    SendRequest(lp::kClientTable);
}

void MonitorSession::ReqTimerTimer() {
    if (!host_.AutoRequestChecked() || state_ != ConnectionState::Established) return;
    SendRequest(fullListWanted_ ? lp::kChannelTable : lp::kChannelStatus);
}

void MonitorSession::EventCheckBoxClick() {
    if (state_ != ConnectionState::Established) return;
    host_.SendBytes(lp::linkRequest(host_.EventsWanted() ? "EVENT_ENABLE" : "EVENT_DISABLE"));
}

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
        host_.SendBytes(lp::closeClientRequest(it->second.address, it->second.port));
    }
}

// ---- receiving ----------------------------------------------------------------------------

void MonitorSession::ProcessReplies() {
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
            if (unread < kIdentifySize) return;
            rxBuffer_.Consume(kIdentifySize);
            if (p[0] != lp::kIdentify) break;
            SetState(ConnectionState::Established);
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
                size = lp::kEventHeaderSize + quarnet::loadLe16(p + 2);
                break;
            case lp::kChannelTable:
            case lp::kChannelStatus:
            case lp::kClientTable:
            case lp::kClientStatus: {
                if (unread < lp::kTableHeaderSize) return;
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
        host_.AddConsoleLine(AnsiToQString(std::string(reinterpret_cast<const char*>(p + 4), size - 4)));
        if (!host_.AutoRequestChecked()) RequestActionExecute();
        break;
    case lp::kCloseClient:
        host_.AddConsoleLine(QStringLiteral("Отключен клиент. Адрес - %1")
                                 .arg(AddressText(quarnet::loadLe32(p + 1), quarnet::loadLe16(p + 5))));
        break;
    case lp::kChannelTable:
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

// ---- tables ---------------------------------------------------------------------------------

void MonitorSession::ApplyChannelTable(const std::uint8_t* rows, std::uint32_t n) {
    chanelData_.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
        const lp::ChannelRow row = lp::ChannelRow::read(rows + std::size_t{i} * lp::ChannelRow::kSize);
        chanelData_.emplace(row.handle, row);  // of two rows with one handle the first stays
    }
    // The device rows follow with the client table, so that both sides of a link are known.
    SendRequest(lp::kClientTable);
}

void MonitorSession::ApplyClientTable(const std::uint8_t* rows, std::uint32_t n) {
    clientData_.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
        const lp::ClientRow row = lp::ClientRow::read(rows + std::size_t{i} * lp::ClientRow::kSize);
        clientData_.emplace(row.handle, row);
    }
    chanelRx_ = chanelTx_ = clientRx_ = clientTx_ = 0;
    RebuildTables();
    UpdateStatusBar();
}

void MonitorSession::ApplyChannelStatus(const std::uint8_t* rows, std::uint32_t n) {
    chanelModel_->beginRefresh();
    chanelRx_ = chanelTx_ = 0;
    for (std::uint32_t i = 0; i < n; ++i)
        UpdateChanelRow(lp::ChannelStatusRow::read(rows + std::size_t{i} * lp::ChannelStatusRow::kSize));
    chanelModel_->finishRefresh();
    UpdateStatusBar();
    SendRequest(lp::kClientStatus);
}

void MonitorSession::ApplyClientStatus(const std::uint8_t* rows, std::uint32_t n) {
    clientModel_->beginRefresh();
    clientRx_ = clientTx_ = 0;
    for (std::uint32_t i = 0; i < n; ++i)
        UpdateClientRow(lp::ClientStatusRow::read(rows + std::size_t{i} * lp::ClientStatusRow::kSize));
    clientModel_->finishRefresh();
    UpdateStatusBar();
}

void MonitorSession::FillChanelRow(std::vector<QString>& texts, const lp::ChannelRow& record,
                                   const lp::ClientRow* client) {
    texts.resize(kChanelColumns);
    texts[ColDeviceId] = DeviceIdText(record.device.deviceId);
    texts[ColModel] = ChanelTypeText(record.device);
    texts[ColEvent] = EventBitsText(record.device);
    texts[ColChanelAddress] = AddressText(record.address, record.port);
    texts[ColChanelTime] = OnlineTimeText(record.seconds);
    texts[ColChanelTraffic] = TrafficText(record.received, record.sent);
    chanelRx_ += record.received;
    chanelTx_ += record.sent;
    texts[ColChanelState] = ChanelStateText(record.device.linkFlag, client);
}

void MonitorSession::FillClientRow(std::vector<QString>& texts, const lp::ClientRow& record,
                                   const lp::ChannelRow* channel) {
    texts.resize(kClientColumns);
    texts[ColClientId] = ClientCaption(record.kind, record.version);
    texts[ColClientAddress] = AddressText(record.address, record.port);
    texts[ColClientTime] = OnlineTimeText(record.seconds);
    texts[ColClientTraffic] = TrafficText(record.received, record.sent);
    clientRx_ += record.received;
    clientTx_ += record.sent;
    texts[ColClientState] = ClientStateText(record.mode, channel);
}

void MonitorSession::RebuildTables() {
    chanelModel_->beginRefresh();
    clientModel_->beginRefresh();

    std::vector<HandleTableModel::Row> added;
    std::vector<QString> texts;
    for (const auto& [handle, record] : chanelData_) {
        const lp::ClientRow* client = nullptr;
        if (record.clientHandle != 0) {
            const auto it = clientData_.find(record.clientHandle);
            if (it != clientData_.end()) client = &it->second;
        }
        const int row = chanelModel_->rowOf(handle);
        if (row < 0) {
            HandleTableModel::Row fresh{handle, {}};
            FillChanelRow(fresh.texts, record, client);
            added.push_back(std::move(fresh));
            continue;
        }
        chanelModel_->confirm(row);
        FillChanelRow(texts, record, client);
        for (int c = 0; c < kChanelColumns; ++c) chanelModel_->setText(row, c, std::move(texts[static_cast<std::size_t>(c)]));
    }
    chanelModel_->appendRows(std::move(added));

    added.clear();
    for (const auto& [handle, record] : clientData_) {
        const lp::ChannelRow* channel = nullptr;
        if (record.channelHandle != 0) {
            const auto it = chanelData_.find(record.channelHandle);
            if (it != chanelData_.end()) channel = &it->second;
        }
        const int row = clientModel_->rowOf(handle);
        if (row < 0) {
            HandleTableModel::Row fresh{handle, {}};
            FillClientRow(fresh.texts, record, channel);
            added.push_back(std::move(fresh));
            continue;
        }
        clientModel_->confirm(row);
        FillClientRow(texts, record, channel);
        for (int c = 0; c < kClientColumns; ++c) clientModel_->setText(row, c, std::move(texts[static_cast<std::size_t>(c)]));
    }
    clientModel_->appendRows(std::move(added));

    chanelModel_->finishRefresh();
    clientModel_->finishRefresh();
    fullListWanted_ = false;
}

void MonitorSession::UpdateChanelRow(const lp::ChannelStatusRow& status) {
    const int row = chanelModel_->rowOf(status.handle);
    if (row < 0) {
        fullListWanted_ = true;  // a device this console has not seen yet
        return;
    }
    chanelModel_->confirm(row);
    chanelModel_->setText(row, ColChanelTime, OnlineTimeText(status.seconds));
    chanelModel_->setText(row, ColChanelTraffic, TrafficText(status.received, status.sent));
    chanelRx_ += status.received;
    chanelTx_ += status.sent;
    if (status.linkFlag == 0) {
        chanelModel_->setText(row, ColChanelState, QStringLiteral("Канал свободен"));
    } else if (status.linkFlag == 1 && status.clientHandle != 0) {
        const auto it = clientData_.find(status.clientHandle);
        if (it == clientData_.end()) {
            fullListWanted_ = true;  // linked with a client not in the last table: keep the old text
        } else {
            chanelModel_->setText(row, ColChanelState, QStringLiteral("Связан с клиентом ") +
                                                           AddressText(it->second.address, it->second.port));
        }
    } else {
        chanelModel_->setText(row, ColChanelState, QString());
    }
}

void MonitorSession::UpdateClientRow(const lp::ClientStatusRow& status) {
    const int row = clientModel_->rowOf(status.handle);
    if (row < 0) {
        fullListWanted_ = true;
        return;
    }
    clientModel_->confirm(row);
    clientModel_->setText(row, ColClientTime, OnlineTimeText(status.seconds));
    clientModel_->setText(row, ColClientTraffic, TrafficText(status.received, status.sent));
    clientRx_ += status.received;
    clientTx_ += status.sent;
    switch (status.mode) {
    case lp::kCommandMode:
        clientModel_->setText(row, ColClientState, QStringLiteral("Клиент свободен"));
        break;
    case lp::kRelayMode:
        if (status.channelHandle == 0) {
            clientModel_->setText(row, ColClientState, QString());
        } else if (const auto it = chanelData_.find(status.channelHandle); it != chanelData_.end()) {
            clientModel_->setText(row, ColClientState,
                                  QStringLiteral("Связан с прибором ") + DeviceIdText(it->second.device.deviceId));
        } else {
            fullListWanted_ = true;
        }
        break;
    case lp::kEventMode:
        clientModel_->setText(row, ColClientState, QStringLiteral("Режим трансляции событий"));
        break;
    default:
        clientModel_->setText(row, ColClientState, QString());
        break;
    }
}

void MonitorSession::UpdateStatusBar() {
    host_.StatusBarChanged(ChanelStatusBarText(chanelModel_->rowCount(), chanelRx_, chanelTx_),
                           ClientStatusBarText(clientModel_->rowCount(), clientRx_, clientTx_));
}

// ---- sorting ---------------------------------------------------------------------------------

// What one row contributes to a comparison: the shown text for the text columns (as the
// Windows-1251 bytes the server sent), a number from the last full table for the others.
struct MonitorSession::SortKey {
    bool known = false;  // the row's record is in the last full table
    bool text = false;
    std::string ansi;
    std::uint64_t number = 0;
};

MonitorSession::SortKey MonitorSession::ChanelSortKey(int row, int column) const {
    SortKey key;
    if (column == ColDeviceId || column == ColModel) {
        key.known = key.text = true;
        key.ansi = quarnet::utf8ToAnsi(chanelModel_->textAt(row, column).toStdString());
        return key;
    }
    const auto it = chanelData_.find(chanelModel_->handleAt(row));
    if (it == chanelData_.end()) return key;
    const lp::ChannelRow& x = it->second;
    key.known = true;
    switch (column) {
    case ColChanelAddress: key.number = addressKey(x.address, x.port); break;
    case ColEvent: key.number = x.device.options; break;
    case ColChanelTime: key.number = x.seconds; break;
    case ColChanelTraffic: key.number = std::uint64_t{x.received} + x.sent; break;  // no 32-bit wrap
    case ColChanelState: key.number = x.device.linkFlag; break;
    default: break;
    }
    return key;
}

MonitorSession::SortKey MonitorSession::ClientSortKey(int row, int column) const {
    SortKey key;
    // Every client column needs the record, the caption included.
    const auto it = clientData_.find(clientModel_->handleAt(row));
    if (it == clientData_.end()) return key;
    const lp::ClientRow& x = it->second;
    key.known = true;
    switch (column) {
    case ColClientId:
        key.text = true;
        key.ansi = quarnet::utf8ToAnsi(clientModel_->textAt(row, column).toStdString());
        break;
    case ColClientAddress: key.number = addressKey(x.address, x.port); break;
    case ColClientTime: key.number = x.seconds; break;
    case ColClientTraffic: key.number = std::uint64_t{x.received} + x.sent; break;
    case ColClientState: key.number = x.mode; break;
    default: break;
    }
    return key;
}

int MonitorSession::CompareKeys(const SortKey& a, const SortKey& b, int code) {
    if (!a.known || !b.known) return 0;  // a row whose record is unknown compares equal
    // Text columns are ordered Z to A on the first click.
    const int r = a.text ? -CompareText(a.ansi, b.ansi) : compareNumbers(a.number, b.number);
    return (code & kReversed) ? -r : r;
}

int MonitorSession::CompareChanelRows(int row1, int row2, int code) const {
    const int column = code & 0xFF;
    return CompareKeys(ChanelSortKey(row1, column), ChanelSortKey(row2, column), code);
}

int MonitorSession::CompareClientRows(int row1, int row2, int code) const {
    const int column = (code & 0xFF) - kClientCodeBase;
    return CompareKeys(ClientSortKey(row1, column), ClientSortKey(row2, column), code);
}

void MonitorSession::ChanelListViewColumnClick(int column) {
    if (column < 0 || column >= kChanelColumns) return;
    chanelReversed_ = column == chanelSortColumn_ && !chanelReversed_;
    chanelSortColumn_ = column;
    SortTable(*chanelModel_, column + (chanelReversed_ ? kReversed : 0), true);
}

void MonitorSession::ClientListViewColumnClick(int column) {
    if (column < 0 || column >= kClientColumns) return;
    clientReversed_ = column == clientSortColumn_ && !clientReversed_;
    clientSortColumn_ = column;
    SortTable(*clientModel_, column + kClientCodeBase + (clientReversed_ ? kReversed : 0), false);
}

void MonitorSession::SortTable(HandleTableModel& model, int code, bool chanel) {
    const int rows = model.rowCount();
    const int column = chanel ? (code & 0xFF) : (code & 0xFF) - kClientCodeBase;
    // Each row's key once, not once per comparison: ten thousand rows take n log n comparisons.
    std::vector<SortKey> keys;
    keys.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) keys.push_back(chanel ? ChanelSortKey(r, column) : ClientSortKey(r, column));
    std::vector<int> order(static_cast<std::size_t>(rows));
    std::iota(order.begin(), order.end(), 0);
    // A merge sort: rows whose record is unknown compare equal to everything, which is not a
    // strict order, and a merge never reads outside its ranges whatever the comparison says.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return CompareKeys(keys[static_cast<std::size_t>(a)], keys[static_cast<std::size_t>(b)], code) < 0;
    });
    model.applyOrder(order);
}
