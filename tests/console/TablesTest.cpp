// The two tables: full rebuilds, status updates in place, stale rows, FullListWanted,
// sorting, and the commands that act on selected rows.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QItemSelectionModel>

#include "ConsoleTestSupport.h"

namespace lp = quarnet::link;

namespace {

// Each test starts from a console already brought to the established state, with an item model
// tester watching each of the two models for the whole test.
class Tables : public ::testing::Test {
protected:
    // The testers are attached after establish, so they check every signal from the first table a
    // test feeds.
    void SetUp() override {
        con.establish();
        // Fatal mode: any inconsistency between the signals and the data aborts the test.
        chanelTester = std::make_unique<QAbstractItemModelTester>(&con.session.ChanelModel(),
                                                                  QAbstractItemModelTester::FailureReportingMode::Fatal);
        clientTester = std::make_unique<QAbstractItemModelTester>(&con.session.ClientModel(),
                                                                  QAbstractItemModelTester::FailureReportingMode::Fatal);
    }
    // Sends the channel table and then the client table in one input.
    void full(const std::vector<lp::ChannelRow>& channels, const std::vector<lp::ClientRow>& clients) {
        con.feed(cat({tableReply<lp::ChannelRow>(0x20, channels), tableReply<lp::ClientRow>(0x30, clients)}));
    }
    // Shortcuts to the session's device and client models, which the assertions read by row and
    // column.
    HandleTableModel& devices() { return con.session.ChanelModel(); }
    HandleTableModel& clients() { return con.session.ClientModel(); }

    Console con;
    std::unique_ptr<QAbstractItemModelTester> chanelTester, clientTester;
};

}  // namespace

TEST_F(Tables, FullTablesFillEveryColumn) {
    // Device 7 is linked to client 9. Options bit 0 produces the "Входящий звонок" event text in
    // column 3.
    lp::ChannelRow linked = channelRow(7, "Счётчик", ip(10, 0, 0, 7), 5000, 9);
    linked.device.options = 0x01;
    full({linked, channelRow(3, "Free", ip(10, 0, 0, 3), 5001)},
         {clientRow(9, "MORVEX", ip(172, 16, 0, 1), 40001, 1, 7), clientRow(4, "QUVIEW", ip(127, 0, 0, 1), 40002, 2)});

    ASSERT_EQ(devices().rowCount(), 2);
    // Rows come in ascending handle order.
    EXPECT_EQ(con.column(devices(), 0), (QStringList{"Free", "Счётчик"}));
    // The helper's defaults show up here: 61 seconds as 00:01:01, 100 bytes received and 700 sent
    // as 100 б / 0.684 кб (700 / 1024), and the linked client's address from the client table.
    const QStringList row1{"Счётчик", "ЛТВ-П41.1.0 ver2.3", "10.0.0.7:5000", "Входящий звонок", "00:01:01",
                           "100 б / 0.684 кб", "Связан с клиентом 172.16.0.1:40001"};
    for (int c = 0; c < 7; ++c) EXPECT_EQ(devices().textAt(1, c), row1[c]) << c;
    // Device 3 has no link and shows the full table's free text.
    EXPECT_EQ(devices().textAt(0, 6), "Прибор свободен");
    // HandleRole returns the row's handle, here 7 for the second row.
    EXPECT_EQ(devices().data(devices().index(1, 0), HandleTableModel::HandleRole).toUInt(), 7u);

    // The client's state names the linked device by its ID, taken from the channel table fed in
    // the same input.
    const QStringList crow{"Морвекс 1.1.5.11", "172.16.0.1:40001", "01:00:00", "10 б / 20 б", "Связан с прибором Счётчик"};
    for (int c = 0; c < 5; ++c) EXPECT_EQ(clients().textAt(1, c), crow[c]) << c;
    EXPECT_EQ(clients().textAt(0, 4), "Режим трансляции событий");

    // The status bar sums the rows: 2 × 100 received gives 200 б, and 2 × 700 sent gives 1400 /
    // 1024 = 1.367 кб. The client side adds 2 × 10 and 2 × 20.
    EXPECT_EQ(con.host.statusDevices, "Приборы (Количество - 2 RX : 200 б TX : 1.367 кб)");
    EXPECT_EQ(con.host.statusClients, "Клиенты (Количество - 2 RX : 20 б TX : 40 б)");
    // A full rebuild clears the wish for full tables that the handshake left set.
    EXPECT_FALSE(con.session.FullListWanted());
}

TEST_F(Tables, FirstOfTwoRowsWithOneHandleStays) {
    // When two rows share a handle, the first wins and the second is dropped, so one row remains.
    full({channelRow(5, "first", ip(1, 1, 1, 1), 1), channelRow(5, "second", ip(1, 1, 1, 2), 2)}, {});
    EXPECT_EQ(con.column(devices(), 0), QStringList{"first"});
}

TEST_F(Tables, StatusRepliesUpdateRowsInPlaceAndKeepTheSelection) {
    full({channelRow(1, "A", ip(10, 0, 0, 1), 1), channelRow(2, "B", ip(10, 0, 0, 2), 2),
          channelRow(3, "C", ip(10, 0, 0, 3), 3)},
         {clientRow(9, "ZELTAR", ip(10, 9, 9, 9), 9)});
    QItemSelectionModel selection(&devices());
    // Row 2 is C, handle 3, because rows are ordered by handle.
    selection.select(devices().index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // sent is cleared so that the check below sees only what the status reply itself triggered.
    con.host.sent.clear();

    // B is gone, C changed, and handle 77 is news to the console.
    con.feed(tableReply<lp::ChannelStatusRow>(0x21, {{0, 7200, 601, 0, 3, 0}, {1, 5, 1, 1, 1, 9}, {0, 1, 1, 1, 77, 0}}));
    // A row whose handle the status reply omits is removed; an unknown handle adds no row.
    EXPECT_EQ(con.column(devices(), 0), (QStringList{"A", "C"}));
    EXPECT_EQ(devices().textAt(1, 4), "02:00:00");
    // 601 / 1024 = 0.587, shown in кб because 601 is above 600.
    EXPECT_EQ(devices().textAt(1, 5), "0.587 кб / 0 б");
    EXPECT_EQ(devices().textAt(1, 6), "Канал свободен");  // not the full table's "Прибор свободен"
    // The link text comes from the client row already held for handle 9.
    EXPECT_EQ(devices().textAt(0, 6), "Связан с клиентом 10.9.9.9:9");
    EXPECT_EQ(devices().textAt(1, 1), "ЛТВ-П41.1.0 ver2.3");  // untouched by a status reply
    // The selection stays on handle 3 although its row moved from index 2 to index 1.
    ASSERT_EQ(selection.selectedRows().size(), 1);
    EXPECT_EQ(devices().handleAt(selection.selectedRows()[0].row()), 3u);
    // The unknown handle 77 sets the wish for full tables.
    EXPECT_TRUE(con.session.FullListWanted());
    // After the channel status reply, the console asks for the client status reply at once.
    EXPECT_EQ(con.host.sent, (std::vector<Bytes>{{0x31}}));
    // The totals come from the status values: 601 + 1 = 602 bytes, and 602 / 1024 = 0.588 кб
    // received, while 0 + 1 = 1 б sent.
    EXPECT_EQ(con.host.statusDevices, "Приборы (Количество - 2 RX : 0.588 кб TX : 1 б)");

    // The next automatic tick asks for the full tables, and a rebuild clears the wish.
    con.host.sent.clear();
    con.session.ReqTimerTimer();
    // With the wish set, the tick sends the full channel request instead of the status request.
    EXPECT_EQ(con.host.sent, (std::vector<Bytes>{{0x20}}));
    full({channelRow(1, "A", ip(10, 0, 0, 1), 1), channelRow(77, "N", ip(10, 0, 0, 77), 7)}, {});
    EXPECT_EQ(con.column(devices(), 0), (QStringList{"A", "N"}));
    EXPECT_FALSE(con.session.FullListWanted());
    con.host.sent.clear();
    con.session.ReqTimerTimer();
    // With the wish cleared, the tick goes back to the status request.
    EXPECT_EQ(con.host.sent, (std::vector<Bytes>{{0x21}}));
}

TEST_F(Tables, UnknownLinkedRecordsKeepTheOldStateAndAskForFullTables) {
    full({channelRow(1, "A", ip(10, 0, 0, 1), 1, 9)}, {clientRow(9, "ZELTAR", ip(10, 9, 9, 9), 9, 1, 1)});
    // The linked client 55 is not in the client table. The row keeps its previous link text with
    // the address, and full tables become wanted.
    con.feed(tableReply<lp::ChannelStatusRow>(0x21, {{1, 1, 1, 1, 1, 55}}));
    EXPECT_EQ(devices().textAt(0, 6), "Связан с клиентом 10.9.9.9:9");
    EXPECT_TRUE(con.session.FullListWanted());

    full({channelRow(1, "A", ip(10, 0, 0, 1), 1, 9)}, {clientRow(9, "ZELTAR", ip(10, 9, 9, 9), 9, 1, 1)});
    // Likewise device 56 is unknown, so the client row keeps naming device A.
    con.feed(tableReply<lp::ClientStatusRow>(0x31, {{1, 1, 1, 1, 9, 56}}));
    EXPECT_EQ(clients().textAt(0, 4), "Связан с прибором A");
    EXPECT_TRUE(con.session.FullListWanted());

    // State 0 shows the free text and state 2 the event mode. State 1 with no linked device and
    // state 7 both show empty text.
    const struct { lp::ClientStatusRow row; const char* state; } modes[] = {
        {{0, 1, 1, 1, 9, 0}, "Клиент свободен"}, {{1, 1, 1, 1, 9, 0}, ""},
        {{2, 1, 1, 1, 9, 0}, "Режим трансляции событий"}, {{7, 1, 1, 1, 9, 0}, ""},
    };
    for (const auto& m : modes) {
        con.feed(tableReply<lp::ClientStatusRow>(0x31, {m.row}));
        EXPECT_EQ(clients().textAt(0, 4), QString::fromUtf8(m.state));
    }
    // A full table whose linked client is missing shows the state without an address.
    full({channelRow(1, "A", ip(10, 0, 0, 1), 1, 9)}, {});
    EXPECT_EQ(devices().textAt(0, 6), "Связан с клиентом");
    // The empty client table removes the client row that the earlier full tables created.
    EXPECT_EQ(clients().rowCount(), 0);
}

TEST_F(Tables, DeviceSortingByColumn) {
    lp::ChannelRow a = channelRow(1, "alpha", ip(10, 0, 0, 10), 4000);
    lp::ChannelRow b = channelRow(2, "Beta", ip(10, 0, 0, 2), 5000);
    lp::ChannelRow c = channelRow(3, "gamma", ip(10, 0, 0, 10), 4001);
    a.seconds = 30; b.seconds = 10; c.seconds = 20;
    // b's 0xFFFFFFFF received plus the default 700 sent must stay the largest sum. Summed in 32
    // bits it would wrap to 699 and sort first.
    a.received = 5; b.received = 0xFFFFFFFF; c.received = 7;  // the sum must not wrap
    full({a, b, c}, {});
    QItemSelectionModel selection(&devices());
    // Row 1 is Beta, handle 2, which every click below must keep selected.
    selection.select(devices().index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);

    // Columns 4 and 5 sort ascending on their first click, by seconds 10, 20 and 30 and by sums
    // 705, 707 and 0xFFFFFFFF + 700.
    const struct { int column; QStringList order; } clicks[] = {
        {2, {"Beta", "alpha", "gamma"}},   // 10.0.0.2:5000 < 10.0.0.10:4000 < 10.0.0.10:4001
        {2, {"gamma", "alpha", "Beta"}},   // second click reverses
        {2, {"Beta", "alpha", "gamma"}},   // third click: ascending again
        {0, {"gamma", "Beta", "alpha"}},   // text column: Z to A first, case-insensitive
        {0, {"alpha", "Beta", "gamma"}},
        {4, {"Beta", "gamma", "alpha"}},   // seconds
        {5, {"alpha", "gamma", "Beta"}},   // RX + TX
    };
    for (const auto& click : clicks) {
        con.session.ChanelListViewColumnClick(click.column);
        EXPECT_EQ(con.column(devices(), 0), click.order) << click.column;
        ASSERT_EQ(selection.selectedRows().size(), 1);
        EXPECT_EQ(devices().handleAt(selection.selectedRows()[0].row()), 2u);  // the selection follows its row
        // rowOf maps the handle to its current row, which must agree with the selection after each
        // reordering.
        EXPECT_EQ(devices().rowOf(2), selection.selectedRows()[0].row());
    }
    // Adding 256 to the column negates the comparison, as the same pair compared on column 2
    // shows.
    EXPECT_EQ(con.session.CompareChanelRows(0, 1, 2), -con.session.CompareChanelRows(0, 1, 2 + 256));
}

TEST_F(Tables, SortKeysComeFromTheLastFullTables) {
    lp::ChannelRow a = channelRow(1, "a", ip(1, 0, 0, 1), 1);
    lp::ChannelRow b = channelRow(2, "b", ip(1, 0, 0, 2), 1);
    a.seconds = 10; b.seconds = 20;
    full({a, b}, {});
    // A status reply shows other seconds; sorting still uses the full table's.
    con.feed(tableReply<lp::ChannelStatusRow>(0x21, {{0, 500, 0, 0, 1, 0}, {0, 5, 0, 0, 2, 0}}));
    con.session.ChanelListViewColumnClick(4);
    // a stays first because the sort uses the full table's 10 and 20 seconds.
    EXPECT_EQ(con.column(devices(), 0), (QStringList{"a", "b"}));
    // A channel table replaces the records before the rows follow: rows without a record compare equal.
    con.feed(tableReply<lp::ChannelRow>(0x20, {}));
    EXPECT_EQ(con.session.CompareChanelRows(0, 1, 4), 0);
    EXPECT_NE(con.session.CompareChanelRows(0, 1, 0), 0);  // text columns compare the shown texts
}

TEST_F(Tables, ClientSortingByColumn) {
    lp::ClientRow q = clientRow(1, "QUVIEW", ip(10, 0, 0, 1), 2);
    lp::ClientRow z = clientRow(2, "ZELTAR", ip(10, 0, 0, 1), 1);
    lp::ClientRow u = clientRow(3, "", ip(9, 0, 0, 1), 1, 2);
    full({}, {q, z, u});
    // Address ascending gives u, z, q. On column 4, q and z tie and stay in handle order 1, 2 in
    // both directions, while u moves from last to first.
    const struct { int column; std::vector<std::uint32_t> handles; } clicks[] = {
        {1, {3, 2, 1}}, {1, {1, 2, 3}}, {4, {1, 2, 3}}, {4, {3, 1, 2}},
        {0, {3, 2, 1}},  // Z to A by the Windows-1251 bytes: "Неизвестный" > "Зелтар" > "Quview"
    };
    for (const auto& click : clicks) {
        con.session.ClientListViewColumnClick(click.column);
        std::vector<std::uint32_t> handles;
        for (int r = 0; r < clients().rowCount(); ++r) handles.push_back(clients().handleAt(r));
        EXPECT_EQ(handles, click.handles) << click.column;
    }
}

TEST_F(Tables, CommandsForSelectedRows) {
    lp::ChannelRow a = channelRow(1, "A", ip(1, 1, 1, 1), 1);
    lp::ChannelRow b = channelRow(2, "BBBBBBBBBBBBBBBB", ip(1, 1, 1, 2), 1);  // no terminating zero
    full({a, b}, {clientRow(9, "ZELTAR", ip(192, 168, 0, 5), 0xABCD)});
    con.host.sent.clear();

    // Commands go out in the order the handles are given, each built from that record's device ID.
    // The sixteen-byte ID without a zero still gives an 18-byte command.
    con.session.ChanelDisconnectCommand(1, {2, 42, 1});  // 42 has no record: skipped silently
    ASSERT_EQ(con.host.sent.size(), 2u);
    EXPECT_EQ(con.host.sent[0], lp::channelCommand(1, b.device.deviceId));
    EXPECT_EQ(con.host.sent[1], lp::channelCommand(1, a.device.deviceId));
    EXPECT_EQ(con.host.sent[0].size(), 18u);

    con.host.sent.clear();
    // Handle 10 has no client record and sends nothing. Handle 9 gives code 0x11, the four address
    // bytes and port 0xABCD with its low byte first.
    con.session.CloseClientExecute({9, 10});
    EXPECT_EQ(con.host.sent, (std::vector<Bytes>{{0x11, 192, 168, 0, 5, 0xCD, 0xAB}}));

    con.host.sent.clear();
    // The manual request asks for both full tables, the channel table first.
    con.session.RequestActionExecute();
    EXPECT_EQ(con.host.sent, (std::vector<Bytes>{{0x20}, {0x30}}));

    // Outside an established session nothing at all goes out.
    con.session.OnSocketClose();
    con.host.sent.clear();
    con.session.ChanelDisconnectCommand(0, {1});
    con.session.CloseClientExecute({9});
    con.session.RequestActionExecute();
    con.session.ReqTimerTimer();
    con.session.EventCheckBoxClick();
    EXPECT_TRUE(con.host.sent.empty());
    // The tables keep the rows last shown.
    EXPECT_EQ(devices().rowCount(), 2);
}

TEST_F(Tables, RequestCycleFollowsTheOptions) {
    // With automatic requests off, a tick sends nothing and leaves the wish for full tables set.
    con.host.autoRequest = false;
    con.session.ReqTimerTimer();
    EXPECT_TRUE(con.host.sent.empty());
    con.host.autoRequest = true;
    con.session.ReqTimerTimer();  // the handshake left the full tables wanted
    EXPECT_EQ(con.host.sent, (std::vector<Bytes>{{0x20}}));

    con.host.sent.clear();
    con.host.events = false;
    // The checkbox click sends the host's current choice. Events off gives code 0x03 and
    // "EVENT_DISABLE", padded with three zeros to 16 bytes.
    con.session.EventCheckBoxClick();
    ASSERT_EQ(con.host.sent.size(), 1u);
    const Bytes expected = cat({Bytes{0x03}, Bytes{'E', 'V', 'E', 'N', 'T', '_', 'D', 'I', 'S', 'A', 'B', 'L', 'E'},
                                Bytes(3, 0)});
    EXPECT_EQ(con.host.sent[0], expected);
}

TEST(Handshake, SendsVersionIdentifyAndTheEventsChoice) {
    Console con;
    // The four version bytes set here appear after the kind text in the identify request.
    con.session.SetClientVersion({1, 2, 0, 1});
    con.host.events = false;
    con.session.BeginConnect();
    EXPECT_EQ(con.session.State(), ConnectionState::Connecting);
    // After Connected, the first request, 0x00, goes out and the tick budget starts at 50.
    con.session.Connected();
    EXPECT_EQ(con.session.HandshakeTicks(), 50);
    con.feed(versionReplyBytes(1, 1, 6, 9));
    EXPECT_EQ(con.host.lines, QStringList{"Версия Quarnet 1.1.6.9"});
    con.session.TimerTimer();  // the limit covers both steps together
    EXPECT_EQ(con.session.HandshakeTicks(), 49);
    con.feed(identifyEcho());
    // The identify echo completes the handshake. The session then sends the event choice, requests
    // both full tables and still reports them as wanted.
    EXPECT_EQ(con.session.State(), ConnectionState::Established);
    EXPECT_TRUE(con.session.FullListWanted());
    const std::vector<Bytes> expected{
        {0x00},
        {0x10, 'Q', 'U', 'V', 'I', 'E', 'W', 1, 2, 0, 1},
        lp::linkRequest("EVENT_DISABLE"),
        {0x20},
        {0x30},
    };
    EXPECT_EQ(con.host.sent, expected);
    // Once established, the limit runs out without effect.
    for (int i = 0; i < 60; ++i) con.session.TimerTimer();
    EXPECT_EQ(con.host.drops, 0);
    EXPECT_EQ(con.session.State(), ConnectionState::Established);

    // ConnectFailed also ends an established session, and its text is appended to the log
    // unchanged.
    con.session.ConnectFailed("Ошибка - 111 \"Connection refused\"");
    EXPECT_EQ(con.session.State(), ConnectionState::Disconnected);
    EXPECT_EQ(con.host.lines.back(), "Ошибка - 111 \"Connection refused\"");
}
