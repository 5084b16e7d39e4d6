// The tables half of MonitorSession: full tables, status updates, column texts and sorting.
#include "MonitorSession.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "console/ConsoleTexts.h"
#include "socket/SysUtil.h"

namespace lp = quarnet::link;
using namespace quview;

namespace {

// Column counts fix the size of each row's text vector, and the column-click handlers ignore any
// column at or past them.
constexpr int kChanelColumns = 7;
constexpr int kClientColumns = 5;
// Client column codes start at 7, after the seven channel columns, so a single code byte tells the
// two tables apart. For example, client column 2 gives code 9, and 9 minus 7 brings back 2.
constexpr int kClientCodeBase = 7;
// This bit sits above the code's low byte and flips the comparison. Client column 2 reversed is 2
// + 7 + 256 = 265, and its low byte 9 still gives the column.
constexpr int kReversed = 256;

// The address as a number with the first octet most significant, then the port.
std::uint64_t addressKey(std::uint32_t address, std::uint16_t port) {
    return (static_cast<std::uint64_t>(__builtin_bswap32(address)) << 16) | port;
}

template <typename T>
int compareNumbers(T a, T b) {
    // Gives -1, 0 or 1 from two less-than tests, so unsigned 64-bit keys never pass through a
    // subtraction that could wrap.
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

// ---- tables ---------------------------------------------------------------------------------

void MonitorSession::ApplyChannelTable(const std::uint8_t* rows, std::uint32_t n) {
    // A full table replaces the whole map, so records gone from the server vanish here. The models
    // are not touched until the client table arrives and RebuildTables runs.
    chanelData_.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
        // Row i starts at i × ChannelRow::kSize bytes, 53 each, and the multiplication is done in
        // size_t.
        const lp::ChannelRow row = lp::ChannelRow::read(rows + std::size_t{i} * lp::ChannelRow::kSize);
        chanelData_.emplace(row.handle, row);  // of two rows with one handle the first stays
    }
    // The device rows follow with the client table, so that both sides of a link are known.
    SendRequest(lp::kClientTable);
}

// This is the second half of a full refresh: RebuildTables joins this client map by handle with
// the channel map from the preceding channel table.
void MonitorSession::ApplyClientTable(const std::uint8_t* rows, std::uint32_t n) {
    clientData_.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
        const lp::ClientRow row = lp::ClientRow::read(rows + std::size_t{i} * lp::ClientRow::kSize);
        clientData_.emplace(row.handle, row);
    }
    // All four traffic sums are zeroed because RebuildTables adds every record's bytes to them
    // again through FillChanelRow and FillClientRow. Without this they would grow with each
    // refresh.
    chanelRx_ = chanelTx_ = clientRx_ = clientTx_ = 0;
    RebuildTables();
    UpdateStatusBar();
}

// Status replies only touch rows already shown. The channel sums restart at zero and are rebuilt
// row by row, then the client status is requested so the two tables update in turn.
void MonitorSession::ApplyChannelStatus(const std::uint8_t* rows, std::uint32_t n) {
    chanelModel_->beginRefresh();
    chanelRx_ = chanelTx_ = 0;
    for (std::uint32_t i = 0; i < n; ++i)
        UpdateChanelRow(lp::ChannelStatusRow::read(rows + std::size_t{i} * lp::ChannelStatusRow::kSize));
    chanelModel_->finishRefresh();
    UpdateStatusBar();
    SendRequest(lp::kClientStatus);
}

// This ends a status cycle; unlike the channel side, it sends no further request.
void MonitorSession::ApplyClientStatus(const std::uint8_t* rows, std::uint32_t n) {
    clientModel_->beginRefresh();
    clientRx_ = clientTx_ = 0;
    for (std::uint32_t i = 0; i < n; ++i)
        UpdateClientRow(lp::ClientStatusRow::read(rows + std::size_t{i} * lp::ClientStatusRow::kSize));
    clientModel_->finishRefresh();
    UpdateStatusBar();
}

// Fills all seven texts of one channel row and adds its traffic to the channel sums, so filling
// one record twice in a pass counts it twice. client is null when the device has no linked client
// or that client is not in the map.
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

// Works like FillChanelRow for clients: five texts plus the client traffic sums. channel is null
// when there is no linked device record.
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

// Joins the two maps by handle and updates both models inside one refresh bracket. Rows already
// shown are confirmed and rewritten column by column; rows with new handles are collected and
// appended in one call per table.
void MonitorSession::RebuildTables() {
    chanelModel_->beginRefresh();
    clientModel_->beginRefresh();

    std::vector<HandleTableModel::Row> added;
    // This vector is reused for every existing row. The fill methods resize it, and each moved-out
    // string is overwritten on the next fill.
    std::vector<QString> texts;
    for (const auto& [handle, record] : chanelData_) {
        const lp::ClientRow* client = nullptr;
        // Handle 0 means no linked client, so the lookup is skipped.
        if (record.clientHandle != 0) {
            const auto it = clientData_.find(record.clientHandle);
            if (it != clientData_.end()) client = &it->second;
        }
        // rowOf is negative when this handle has no row in the model yet.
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
    // A full rebuild has now seen every record, so any request for one raised by status updates is
    // cleared.
    fullListWanted_ = false;
}

// Updates time, traffic and state of one shown channel row. An unknown handle sets
// fullListWanted_, and that row's traffic stays out of the sums.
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
    // Flag 0 gives the free text and flag 1 with a known client gives that client's address. Any
    // other case, including flag 1 with client handle 0, gives an empty state.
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

// Follows the same pattern for one client row: an unknown handle asks for a full list, a relay
// link names the device by its identifier, and an unknown mode clears the state text.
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
        // Relay mode without a channel handle shows an empty state.
        if (status.channelHandle == 0) {
            clientModel_->setText(row, ColClientState, QString());
        } else if (const auto it = chanelData_.find(status.channelHandle); it != chanelData_.end()) {
            clientModel_->setText(row, ColClientState,
                                  QStringLiteral("Связан с прибором ") + DeviceIdText(it->second.device.deviceId));
        } else {
            // The linked device is not in the last channel table, so the old state text stays
            // until the full list arrives.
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

// Shows both models' row counts with the current sums. A channel status pass calls this before the
// client status arrives, so it shows the client sums from the previous pass.
void MonitorSession::UpdateStatusBar() {
    host_.StatusBarChanged(ChanelStatusBarText(chanelModel_->rowCount(), chanelRx_, chanelTx_),
                           ClientStatusBarText(clientModel_->rowCount(), clientRx_, clientTx_));
}

// ---- sorting ---------------------------------------------------------------------------------

// What one row contributes to a comparison: the shown text for the text columns (as the
// Windows-1251 bytes the server sent), a number from the last full table for the others.
struct MonitorSession::SortKey {
    bool known = false;  // the row's record is in the last full table
    // True for columns compared by their shown text, false for those compared by number.
    bool text = false;
    std::string ansi;
    std::uint64_t number = 0;
};

// The device ID and model columns compare by shown text converted back to Windows-1251 and need no
// record. Every other column reads the record by the row's handle and stays unknown when that
// handle is gone from the map.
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
    // The event column orders by the device options byte, not by its text.
    case ColEvent: key.number = x.device.options; break;
    case ColChanelTime: key.number = x.seconds; break;
    case ColChanelTraffic: key.number = std::uint64_t{x.received} + x.sent; break;  // no 32-bit wrap
    case ColChanelState: key.number = x.device.linkFlag; break;
    // A column without a case keeps number 0, so all its rows compare equal.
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
    // The state column orders by mode number (command 0, relay 1, event 2), not by the state text.
    case ColClientState: key.number = x.mode; break;
    default: break;
    }
    return key;
}

int MonitorSession::CompareKeys(const SortKey& a, const SortKey& b, int code) {
    // Unknown rows return 0 before the reversed bit is applied, so they stay equal in both
    // directions.
    if (!a.known || !b.known) return 0;  // a row whose record is unknown compares equal
    // Text columns are ordered Z to A on the first click.
    const int r = a.text ? -CompareText(a.ansi, b.ansi) : compareNumbers(a.number, b.number);
    // The reversed bit negates the whole result, so a second click on a text column gives A to Z.
    return (code & kReversed) ? -r : r;
}

int MonitorSession::CompareChanelRows(int row1, int row2, int code) const {
    // The low byte is the channel column itself, 0 to 6.
    const int column = code & 0xFF;
    return CompareKeys(ChanelSortKey(row1, column), ChanelSortKey(row2, column), code);
}

int MonitorSession::CompareClientRows(int row1, int row2, int code) const {
    // Subtracting the base turns client codes 7 to 11 back into columns 0 to 4.
    const int column = (code & 0xFF) - kClientCodeBase;
    return CompareKeys(ClientSortKey(row1, column), ClientSortKey(row2, column), code);
}

void MonitorSession::ChanelListViewColumnClick(int column) {
    if (column < 0 || column >= kChanelColumns) return;
    // A click on the same column toggles the direction; a click on another column always starts
    // unreversed.
    chanelReversed_ = column == chanelSortColumn_ && !chanelReversed_;
    chanelSortColumn_ = column;
    SortTable(*chanelModel_, column + (chanelReversed_ ? kReversed : 0), true);
}

void MonitorSession::ClientListViewColumnClick(int column) {
    if (column < 0 || column >= kClientColumns) return;
    clientReversed_ = column == clientSortColumn_ && !clientReversed_;
    clientSortColumn_ = column;
    // The base of 7 keeps client codes apart from channel codes in the shared comparison path.
    SortTable(*clientModel_, column + kClientCodeBase + (clientReversed_ ? kReversed : 0), false);
}

// Sorts a permutation, not the rows: one key per row, indices 0 to n-1 stably ordered by those
// keys, then the model reorders itself. Rows that compare equal keep their current relative order.
void MonitorSession::SortTable(HandleTableModel& model, int code, bool chanel) {
    const int rows = model.rowCount();
    // Decodes the column the same way as CompareChanelRows and CompareClientRows, chosen by the
    // chanel flag.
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
    // order[k] holds the current index of the row that sorts k-th.
    model.applyOrder(order);
}
