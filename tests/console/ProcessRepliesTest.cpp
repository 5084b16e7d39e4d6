// Cutting the server's byte stream into messages and acting on them state by state.
#include <gtest/gtest.h>

#include "ConsoleTestSupport.h"
#include "console/StackBuffer.h"

#include <QAbstractItemModelTester>

#include <random>

namespace lp = quarnet::link;

// Consume(0) fails while there is no storage; consuming more than Count fails and changes nothing.
// After consuming 3 of 5 and appending 2, the four unread bytes 4, 5, 6, 7 lie together at Peek.
// DropAll empties the buffer but keeps its storage.
TEST(StackBuffer, KeepsOnlyUnreadBytesAcrossAppends) {
    StackBuffer b;
    EXPECT_EQ(b.Peek(), nullptr);
    EXPECT_FALSE(b.Consume(0));  // no storage yet
    const std::uint8_t first[] = {1, 2, 3, 4, 5};
    b.Append(first, 5);
    ASSERT_TRUE(b.Consume(3));
    EXPECT_FALSE(b.Consume(3));  // only two left: nothing changes
    EXPECT_EQ(b.Count(), 2u);
    const std::uint8_t second[] = {6, 7};
    b.Append(second, 2);
    ASSERT_EQ(b.Count(), 4u);
    EXPECT_EQ(Bytes(b.Peek(), b.Peek() + 4), (Bytes{4, 5, 6, 7}));
    b.DropAll();
    EXPECT_EQ(b.Count(), 0u);
    EXPECT_NE(b.Peek(), nullptr);  // the storage is kept
    b.Append(second, 2);
    EXPECT_EQ(Bytes(b.Peek(), b.Peek() + 2), (Bytes{6, 7}));
}

namespace {

// Everything a session did, to compare one way of feeding a stream with another.
struct Outcome {
    // The defaulted operator== compares every field, so two runs match only if lines, sent bytes,
    // final state and both tables all agree.
    QStringList lines;
    std::vector<Bytes> sent;
    ConnectionState state;
    QStringList devices, clients;
    bool operator==(const Outcome&) const = default;
};

// A complete session in one stream: the handshake replies, events turned on, device D7 bound to
// client 9, client 9 bound to channel 7, an event, an error reply 0xFF and a channel status table.
Bytes handshakeAndTables() {
    return cat({versionReplyBytes(1, 2, 0, 1), identifyEcho(), linkEcho("EVENT_ENABLE"),
                tableReply<lp::ChannelRow>(0x20, {channelRow(7, "D7", ip(10, 0, 0, 7), 5000, 9)}),
                tableReply<lp::ClientRow>(0x30, {clientRow(9, "ZELTAR", ip(10, 0, 0, 9), 40000, 1, 7)}),
                eventRecord("Подключен прибор"), Bytes{0xFF},
                tableReply<lp::ChannelStatusRow>(0x21, {{1, 62, 150, 800, 7, 9}})});
}

// A fresh session per call, fed the reads in order; devices holds column 0 of every row followed
// by column 6, clients column 0 followed by column 4.
Outcome run(const std::vector<Bytes>& reads) {
    Console c;
    c.session.BeginConnect();
    c.session.Connected();
    for (const Bytes& r : reads) c.feed(r);
    return {c.host.lines, c.host.sent, c.session.State(), c.column(c.session.ChanelModel(), 0) + c.column(c.session.ChanelModel(), 6),
            c.column(c.session.ClientModel(), 0) + c.column(c.session.ClientModel(), 4)};
}

}  // namespace

TEST(ProcessReplies, SameOutcomeWhateverTheReadBoundaries) {
    const Bytes stream = handshakeAndTables();
    const Outcome whole = run({stream});
    ASSERT_EQ(whole.state, ConnectionState::Established);
    EXPECT_EQ(whole.lines, (QStringList{"Версия Quarnet 1.2.0.1", "Трансляция событий сервера включена",
                                        "Подключен прибор"}));
    EXPECT_EQ(whole.devices, (QStringList{"D7", "Связан с клиентом 10.0.0.9:40000"}));
    EXPECT_EQ(whole.clients, (QStringList{"Зелтар 1.1.5.11", "Связан с прибором D7"}));
    // VersionRequest, Identify, events choice, both tables, the client table again, client status.
    ASSERT_EQ(whole.sent.size(), 7u);
    // The version request is the single byte 0x00, the Identify starts with 0x10, and the last
    // request is 0x31.
    EXPECT_EQ(whole.sent[0], Bytes{0x00});
    EXPECT_EQ(whole.sent[1][0], 0x10);
    EXPECT_EQ(whole.sent[2], linkEcho("EVENT_ENABLE"));
    EXPECT_EQ(whole.sent[6], Bytes{0x31});

    // A split at every byte must give exactly the outcome of the single read, so no message may
    // depend on arriving in one piece.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        ASSERT_EQ(run({Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)),
                       Bytes(stream.begin() + static_cast<long>(cut), stream.end())}),
                  whole);
    }
    // The extreme case: one byte per read.
    std::vector<Bytes> singles;
    for (std::uint8_t b : stream) singles.push_back({b});
    EXPECT_EQ(run(singles), whole);
}

// Each reply leaves the session still waiting in its handshake state; only the timer ends the
// wait.
TEST(ProcessReplies, HandshakeIgnoresForeignAnswersAndTheLimitEndsIt) {
    struct Case {
        const char* why;
        Bytes reply;
        ConnectionState waiting;
        const char* line;
    } cases[] = {
        {"another magic", cat({Bytes{0x00}, Bytes{'Q', 'U', 'A', 'R', 'N', 'E', 'X'}, Bytes{1, 2, 3, 4}}),
         ConnectionState::ServerVersionWait, "Ошибка при запросе версии сервера"},
        {"wrong code", cat({Bytes{0x01}, Bytes{'Q', 'U', 'A', 'R', 'N', 'E', 'T'}, Bytes{1, 2, 3, 4}}),
         ConnectionState::ServerVersionWait, "Ошибка при запросе версии сервера"},
        {"half a version reply", Bytes{0x00, 'Q', 'U', 'A', 'R'}, ConnectionState::ServerVersionWait,
         "Ошибка при запросе версии сервера"},
        {"not an identify echo", cat({versionReplyBytes(), Bytes(11, 0x11)}), ConnectionState::ClientVersionWait,
         "Ошибка при отсылки версии клиента"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Console con;
        con.session.BeginConnect();
        con.session.Connected();
        con.feed(c.reply);
        EXPECT_EQ(con.session.State(), c.waiting);
        // kHandshakeTicks - 1 ticks keep the connection; the next tick drops it.
        for (int i = 0; i < MonitorSession::kHandshakeTicks - 1; ++i) con.session.TimerTimer();
        EXPECT_EQ(con.host.drops, 0);
        con.session.TimerTimer();
        EXPECT_EQ(con.host.drops, 1);
        EXPECT_EQ(con.session.State(), ConnectionState::Disconnected);
        // The stage's error line comes just before the close line, which the host's DropConnection
        // causes by calling OnSocketClose.
        ASSERT_GE(con.host.lines.size(), 2);
        EXPECT_EQ(con.host.lines[con.host.lines.size() - 2], QString::fromUtf8(c.line));
        EXPECT_EQ(con.host.lines.back(), "Соединение завершено");

        // A new connection starts clean: the half reply left behind is never taken for its answer.
        con.session.BeginConnect();
        con.session.Connected();
        con.feed(cat({versionReplyBytes(), identifyEcho()}));
        EXPECT_EQ(con.session.State(), ConnectionState::Established);
    }
}

TEST(ProcessReplies, EstablishedMessagesGiveTheirLines) {
    // A command reply: code 0x04, the result at byte 1, then a 16-byte Device ID field from byte
    // 2, zero-padded.
    Bytes cmdReply(18, 0);
    cmdReply[0] = 0x04;
    const Bytes id = ansiBytes("Счётчик-1");
    std::copy(id.begin(), id.end(), cmdReply.begin() + 2);
    // Copies of the reply that differ only in the result byte.
    auto withResult = [&](std::uint8_t r) { Bytes b = cmdReply; b[1] = r; return b; };
    // The server's confirmation of a closed client has the same bytes as the close request, so the
    // request builder makes it.
    Bytes closeReply = lp::closeClientRequest(ip(192, 168, 1, 20), 50123);
    // All 16 ID bytes are filled, so the ID must end at the end of the field, not at a zero byte.
    Bytes fullId(18, 'A');  // a Device ID of 16 characters has no terminating zero
    fullId[0] = 0x04;
    fullId[1] = 1;

    struct Case {
        const char* why;
        Bytes bytes;
        QStringList lines;
    } cases[] = {
        {"events on", linkEcho("EVENT_ENABLE"), {"Трансляция событий сервера включена"}},
        {"events off", linkEcho("EVENT_DISABLE"), {"Трансляция событий сервера отключена"}},
        {"other link text", linkEcho("EVENT_ENABLX"), {}},
        {"reset", withResult(0), {"Соединение с прибором ID - Счётчик-1 сброшено"}},
        {"closed", withResult(1), {"Прибор c ID - Счётчик-1 отключен"}},
        {"closed after polling", withResult(2), {"Прибор c ID - Счётчик-1 отключен с завершением интервала опроса"}},
        {"other result", withResult(9), {"Прибор c ID - Счётчик-1 отключен"}},
        {"16-character ID", fullId, {"Прибор c ID - AAAAAAAAAAAAAAAA отключен"}},
        {"client closed", closeReply, {"Отключен клиент. Адрес - 192.168.1.20:50123"}},
        {"event", eventRecord("Клиент подключен"), {"Клиент подключен"}},
        {"empty event", eventRecord(""), {""}},
        {"error reply", Bytes{0xFF}, {}},
    };
    // Every case must also send nothing and leave the buffer empty, so each message is consumed
    // exactly, including those that give no line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Console con;
        con.establish();
        con.feed(c.bytes);
        EXPECT_EQ(con.host.lines, c.lines);
        EXPECT_TRUE(con.host.sent.empty());
        EXPECT_EQ(con.session.RxBuffer().Count(), 0u);
    }
}

// Once established, a byte that starts no known message, or a table count above the limit, drops
// the rest of the read, even valid messages after it; a count at the limit, or half an event,
// stays buffered until more arrives.
TEST(ProcessReplies, GarbageAndImplausibleCountsDropTheRestOfTheRead) {
    struct Case {
        const char* why;
        Bytes bytes;
        std::size_t leftUnread;
        QStringList lines;
    } cases[] = {
        {"unknown code after a message", cat({eventRecord("до"), Bytes{0x07}, eventRecord("после")}), 0, {"до"}},
        {"count above the limit", cat({Bytes{0x20, 0xF1, 0xFF, 0x0F, 0x00}, eventRecord("x")}), 0, {}},
        {"code 0x00 is no reply once established", cat({Bytes{0x00}, eventRecord("x")}), 0, {}},
        {"count at the limit waits for its rows", Bytes{0x21, 0xF0, 0xFF, 0x0F, 0x00, 1, 2}, 7, {}},
        {"half an event waits", cat({eventRecord("один"), Bytes{0x06, 0x00, 0x05}}), 3, {"один"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Console con;
        con.establish();
        con.feed(c.bytes);
        EXPECT_EQ(con.session.RxBuffer().Count(), c.leftUnread);
        EXPECT_EQ(con.host.lines, c.lines);
        if (c.leftUnread == 0) {  // the next read starts afresh
            con.feed(eventRecord("дальше"));
            EXPECT_EQ(con.host.lines.back(), "дальше");
        }
    }
}

// One read holds an event, an error reply, an empty channel table, another event and the first 30
// bytes of a filled channel table.
TEST(ProcessReplies, ManyMessagesInOneReadAndAnIncompleteOneLater) {
    Console con;
    con.establish();
    const Bytes fourth = tableReply<lp::ChannelRow>(0x20, {channelRow(1, "A", ip(1, 2, 3, 4), 1)});
    con.feed(cat({eventRecord("1"), Bytes{0xFF}, tableReply<lp::ChannelRow>(0x20, {}), eventRecord("2"),
                  Bytes(fourth.begin(), fourth.begin() + 30)}));
    EXPECT_EQ(con.host.lines, (QStringList{"1", "2"}));
    // The empty table leaves no channels.
    EXPECT_TRUE(con.session.ChanelData().empty());
    EXPECT_EQ(con.host.sent, (std::vector<Bytes>{{0x30}}));  // an empty channel table still asks for clients
    // The rest completes the held table: it fills one channel and asks for the clients again.
    con.feed(Bytes(fourth.begin() + 30, fourth.end()));
    EXPECT_EQ(con.session.ChanelData().size(), 1u);
    EXPECT_EQ(con.host.sent.size(), 2u);
}

// While disconnected or still connecting, arriving bytes are dropped, so nothing is left for the
// handshake to misread later.
TEST(ProcessReplies, BytesOutsideASessionAreDiscarded) {
    Console con;
    con.feed(eventRecord("x"));  // disconnected
    con.session.BeginConnect();
    con.feed(versionReplyBytes());  // connecting: no request was sent yet
    EXPECT_EQ(con.session.RxBuffer().Count(), 0u);
    EXPECT_TRUE(con.host.lines.isEmpty());
}

// With automatic requests checked an event sends nothing; unchecked, it asks for both tables,
// channels (0x20) before clients (0x30).
TEST(ProcessReplies, EventsRefreshTheTablesOnlyWithoutAutomaticRequests) {
    for (bool autoRequest : {true, false}) {
        SCOPED_TRACE(autoRequest);
        Console con;
        con.establish();
        con.host.autoRequest = autoRequest;
        con.feed(eventRecord("Прибор отключен"));
        if (autoRequest) EXPECT_TRUE(con.host.sent.empty());
        else EXPECT_EQ(con.host.sent, (std::vector<Bytes>{{0x20}, {0x30}}));
    }
}

TEST(ProcessReplies, SurvivesMutatedStreamsInEveryState) {
    // Valid replies with random bytes flipped, cut at random places: whatever a broken or
    // foreign server sends, the session neither crashes nor lets its models go inconsistent.
    const Bytes base = cat({versionReplyBytes(), identifyEcho(), linkEcho("EVENT_ENABLE"),
                            tableReply<lp::ChannelRow>(0x20, {channelRow(7, "D7", ip(10, 0, 0, 7), 5000, 9),
                                                              channelRow(8, "D8", ip(10, 0, 0, 8), 5000)}),
                            tableReply<lp::ClientRow>(0x30, {clientRow(9, "ZELTAR", ip(10, 0, 0, 9), 4, 1, 7)}),
                            eventRecord("событие"), Bytes{0xFF},
                            tableReply<lp::ChannelStatusRow>(0x21, {{1, 62, 150, 800, 7, 9}, {0, 1, 1, 1, 8, 0}}),
                            tableReply<lp::ClientStatusRow>(0x31, {{1, 5, 5, 5, 9, 7}}),
                            Bytes{0x04, 0x00, 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                            lp::closeClientRequest(ip(1, 2, 3, 4), 5)});
    // A fixed seed, so each of the 400 rounds feeds the same streams on every run and a failure
    // can be reproduced.
    std::mt19937 random(20261216);
    for (int round = 0; round < 400; ++round) {
        Bytes stream = base;
        // One to six bytes are overwritten per round, each at a random position with a random
        // value, which may equal the old one.
        const int flips = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < flips; ++i) stream[random() % stream.size()] = static_cast<std::uint8_t>(random());
        Console con;
        // The testers check every change the models announce; Fatal mode stops at the first
        // inconsistency.
        QAbstractItemModelTester devices(&con.session.ChanelModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        QAbstractItemModelTester clients(&con.session.ClientModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        // Rounds alternate automatic requests, so both ways of reacting to events meet broken
        // streams.
        con.host.autoRequest = round % 2 == 0;
        con.session.BeginConnect();
        con.session.Connected();
        for (std::size_t at = 0; at < stream.size();) {
            // Reads of 1 to 64 bytes, the last one cut to what remains.
            const std::size_t n = std::min<std::size_t>(1 + random() % 64, stream.size() - at);
            con.feed(Bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n)));
            at += n;
            // Sort clicks fall between reads, on columns 0 to 6 of the channel table and 0 to 4 of
            // the client table, while data still arrives.
            if (random() % 8 == 0) con.session.ChanelListViewColumnClick(static_cast<int>(random() % 7));
            if (random() % 8 == 0) con.session.ClientListViewColumnClick(static_cast<int>(random() % 5));
        }
        // After the stream the buffer can hold at most what was fed; the model testers have
        // checked the models throughout.
        ASSERT_LE(con.session.RxBuffer().Count(), stream.size());
    }
}
