// Client side with fakes: request framing, linking and relay, channel commands, monitor
// lists and events, closing sessions, the stop sequence and the send backlog.
#include "EngineFixture.h"

#include "engine/ServerVersion.h"

namespace quarnet::test {
namespace {

// Adds nothing to the shared EngineTest setup; the subclass only groups the client-side cases
// under one name.
class ClientSide : public EngineTest {};

// This single error byte is what every refused or malformed request gets here. It is one reply
// among others, so a refusal can sit between other replies in one answer.
const Bytes kError{0xFF};

TEST_F(ClientSide, RequestFraming) {
    // Bytes 8 to 11 of the version reply below come from these four numbers.
    SetServerVersion({1, 2, 0, 1});
    datagram(4001, identification("RK21", "DEV1"));
    // The version reply is code 0x00, the seven letters and the four numbers set above, 12 bytes
    // in all. The same size is counted again when a version request shares a block with other
    // requests.
    const Bytes version = {0x00, 'Q', 'U', 'A', 'R', 'N', 'E', 'T', 0x01, 0x02, 0x00, 0x01};
    // This is a count reply: request code 0x01, filter 0x01, then the count as a little-endian
    // 32-bit value, here 1 for the single free DEV1.
    const Bytes count1 = {0x01, 0x01, 0x01, 0x00, 0x00, 0x00};
    // Each case is one block given as a single read, and the concatenated answer is compared.
    // Filter 0 and the linked filter still get a well-formed reply with a zero count. An unknown
    // first byte, a request cut short or a 17-byte channel command gives one error byte and drops
    // what follows. A link refused for the missing NOPE still lets the next request run.
    const struct {
        const char* why;
        Bytes block;
        Bytes reply;
    } cases[] = {
        {"version", {0x00}, Bytes(version.begin(), version.end())},
        {"two requests in one block", {0x00, 0x01, 0x01}, concat(version, count1)},
        {"count with filter 0", {0x01, 0x00}, {0x01, 0x00, 0, 0, 0, 0}},
        {"linked filter", {0x01, 0x02}, {0x01, 0x02, 0, 0, 0, 0}},
        {"list with filter 0", {0x02, 0x00}, {0x02, 0x00, 0, 0, 0, 0}},
        {"unknown code discards the rest", {0x05, 0x00, 0x00}, kError},
        {"valid request then unknown code", {0x00, 0x07, 0x00}, concat(version, kError)},
        {"cut short", {0x01}, kError},
        {"ChannelCommand one byte short", concat(Bytes{0x04, 0x00}, Bytes(15, 'x')), kError},
        {"refusal lets the block go on", concat(link::linkRequest("NOPE"), {0x00}), concat(kError, version)},
        {"event record code is no request", {0x06}, kError},
        {"error code is no request", {0xFF, 0x00}, kError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case gets a fresh session on the reused port 7000, so a block that ended in an
        // error cannot affect the next one.
        Client client = connect(7000);
        EXPECT_EQ(request(client, c.block), c.reply);
        // No block in the table registers or drops a device, so DEV1 stays the only channel.
        EXPECT_EQ(engine->channelCount(), 1u);
        disconnect(client);
    }
    SetServerVersion({0, 0, 0, 0});
}

TEST_F(ClientSide, DeviceListSelectsByLink) {
    datagram(4001, identification("RK21", "FREE"));
    datagram(4002, identification("LV34", "LINKED"));
    Client data = connect(7000);
    send(data, link::linkRequest("LINKED"));
    Client asker = connect(7001);
    // Filter 1 selects free devices, 2 linked ones and 3 both. The list and count requests must
    // agree for each filter.
    for (const std::uint8_t filter : {1, 2, 3}) {
        SCOPED_TRACE(int{filter});
        const Bytes reply = request(asker, link::deviceListRequest(filter));
        // With FREE and LINKED registered, filters 1 and 2 match one device each and filter 3
        // matches both.
        const std::size_t n = filter == 3 ? 2 : 1;
        // A list reply is six header bytes (code, filter, 32-bit count) and then one 27-byte
        // record per device: 33 bytes for one device, 60 for two.
        ASSERT_EQ(reply.size(), 6 + 27 * n);
        EXPECT_EQ(reply[1], filter);
        EXPECT_EQ(loadLe32(reply.data() + 2), n);
        if (n == 1) {
            // A single-record reply must carry the link flag and ID of the device the filter
            // picked.
            const auto record = link::DeviceRecord::read(reply.data() + 6);
            EXPECT_EQ(record.linkFlag, filter == 2 ? 1 : 0);
            EXPECT_EQ(boundedText(record.deviceId.data(), 16), filter == 2 ? "LINKED" : "FREE");
        }
        EXPECT_EQ(request(asker, link::deviceCountRequest(filter)),
                  (Bytes{0x01, filter, static_cast<std::uint8_t>(n), 0, 0, 0}));
    }
}

TEST_F(ClientSide, LinkAndRelayBothWays) {
    Client m = monitor(6000);
    Client data = connect(7000);
    datagram(4001, identification("RK21", "DEV1"));
    // The registration's log entry and monitor event are dropped, so only what the link produces
    // is checked.
    takeLog();
    m.wire->take();

    // A successful link answers with the request itself, unchanged.
    EXPECT_EQ(request(data, link::linkRequest("DEV1")), link::linkRequest("DEV1"));
    EXPECT_EQ(takeLog(), (std::vector<LogEntry>{{"DEV1", "RK-21.1.2 ver 3.4", "Прибор связан с клиентом",
                                                 "Адрес клиента - 192.168.1.20:7000"}}));
    const Bytes linkedEvent = m.wire->take();
    EXPECT_EQ(parseEvents(linkedEvent),
              (std::vector<Event>{{5, "Прибор - RK-21.1.2 ver 3.4 ID - DEV1 адрес - 10.0.0.7:4001 связан с клиентом "
                                      "192.168.1.20:7000 "}}));
    EXPECT_EQ(linkedEvent.back(), ' ');  // the length counts the closing blank
    // The 16-bit little-endian length at offset 2 covers everything after the four-byte record
    // header, the trailing blank included.
    EXPECT_EQ(loadLe16(linkedEvent.data() + 2), linkedEvent.size() - 4);

    // Each read becomes one datagram, unchanged; bytes that look like requests are data now.
    send(data, Bytes{0x00});
    send(data, bytesOf("\x02\x10 payload"));
    // Both reads went to the device, even the lone 0x00 that was a version request before linking.
    ASSERT_EQ(devices.sent.size(), 2u);
    EXPECT_EQ(devices.sent[0].bytes, Bytes{0x00});
    EXPECT_EQ(devices.sent[1].bytes, bytesOf("\x02\x10 payload"));
    EXPECT_EQ(devices.sent[1].address, kDeviceAddress);
    EXPECT_EQ(devices.sent[1].port, 4001);
    // Nothing is echoed back to a relaying client.
    EXPECT_TRUE(data.wire->received.empty());

    // Device datagrams reach the client unchanged, concatenated; an identification is data too.
    datagram(4001, bytesOf("first"));
    datagram(4001, identification("RK21", "DEV1"));
    // The second identification is passed on as data and does not register again.
    EXPECT_EQ(data.wire->take(), concat(bytesOf("first"), identification("RK21", "DEV1")));

    // Handles point at each other.
    const auto channels = channelTable(m);
    const auto clients = clientTable(m);
    ASSERT_EQ(channels.size(), 1u);
    ASSERT_EQ(clients.size(), 2u);
    // Rows are picked by port, so the checks do not depend on row order.
    const auto& row = clients[0].port == 7000 ? clients[0] : clients[1];
    const auto& own = clients[0].port == 7000 ? clients[1] : clients[0];
    EXPECT_EQ(channels[0].device.linkFlag, 1);
    EXPECT_EQ(channels[0].clientHandle, row.handle);
    EXPECT_EQ(row.channelHandle, channels[0].handle);
    EXPECT_EQ(row.mode, link::kRelayMode);
    // Bytes from the client: the 17-byte link request, the 1-byte 0x00 and the 10-byte payload.
    EXPECT_EQ(row.received, 17u + 1u + 10u);
    // Bytes to the client: the 17-byte link echo, the 5 bytes of "first" and the 28-byte
    // identification relayed as data.
    EXPECT_EQ(row.sent, 17u + 5u + 28u);
    // On the device side, received is two 28-byte identifications plus "first". Sent is the two
    // relayed reads, 1 + 10 = 11.
    EXPECT_EQ(channels[0].received, 28u + 5u + 28u);
    EXPECT_EQ(channels[0].sent, 11u);
    EXPECT_EQ(own.mode, link::kEventMode);
    EXPECT_EQ(own.kind, link::kindCode("QUVIEW"));
    EXPECT_EQ(own.version, (link::VersionBytes{1, 1, 5, 11}));
    EXPECT_NE(own.handle, row.handle);
    EXPECT_NE(own.handle, 0u);
}

TEST_F(ClientSide, LinkRefusals) {
    datagram(4001, identification("RK21", "DEV1"));
    datagram(4002, identification("RK21", "DEV2"));
    Client first = connect(7000);
    Client second = connect(7001);
    Client quview = connect(7002);
    // After identifying as QUVIEW, this session's link requests are no longer device links.
    send(quview, link::identify(link::kindCode("QUVIEW"), {1, 0, 0, 0}));

    // There is no device named NONE, so the request gets an error and nothing is linked.
    EXPECT_EQ(request(second, link::linkRequest("NONE")), kError);
    // An unidentified client asking for events asks for a device of that name.
    EXPECT_EQ(request(second, link::linkRequest("EVENT_ENABLE")), kError);
    EXPECT_EQ(request(first, link::linkRequest("DEV1")), link::linkRequest("DEV1"));
    // DEV1 already belongs to the first session, so the second session is refused and the owner
    // does not change.
    EXPECT_EQ(request(second, link::linkRequest("DEV1")), kError);
    EXPECT_EQ(engine->FindChannelById("DEV1")->client, first.session);
    // A monitor's other texts are echoed and change nothing.
    EXPECT_EQ(request(quview, link::linkRequest("DEV2")), link::linkRequest("DEV2"));
    EXPECT_EQ(engine->FindChannelById("DEV2")->client, nullptr);

    // Linked within a block, a session cannot take a second device nor switch to events.
    Client greedy = connect(7003);
    // In one read: link DEV2, identify as QUVIEW, ask for events, then link DEV2 again.
    const Bytes block = concat(concat(link::linkRequest("DEV2"), link::identify(link::kindCode("QUVIEW"), {})),
                               concat(link::linkRequest("EVENT_ENABLE"), link::linkRequest("DEV2")));
    // The link and the identify are echoed. Once linked, the session neither enters event mode nor
    // links again, so the last two requests get error bytes.
    EXPECT_EQ(request(greedy, block),
              concat(concat(link::linkRequest("DEV2"), link::identify(link::kindCode("QUVIEW"), {})),
                     concat(kError, kError)));
    EXPECT_EQ(greedy.session->mode, link::kRelayMode);
    disconnect(greedy);
    // Disconnecting the linked session frees DEV2: it has no owner and link flag 0.
    EXPECT_EQ(engine->FindChannelById("DEV2")->client, nullptr);
    EXPECT_EQ(engine->FindChannelById("DEV2")->data.linkFlag, 0);
    datagram(4002, bytesOf("after"));  // nothing left pointing at the closed session

    // Device bytes behind the LinkRequest in the same read are still requests; later reads are data.
    Client eager = connect(7004);
    // "hello" is still parsed as a request. Its first byte is no request code, so one error byte
    // ends the block and nothing reaches the device.
    EXPECT_EQ(request(eager, concat(link::linkRequest("DEV2"), bytesOf("hello"))), concat(link::linkRequest("DEV2"), kError));
    EXPECT_TRUE(devices.sent.empty());
    // A separate read after the link is relayed as is.
    send(eager, bytesOf("hello"));
    ASSERT_EQ(devices.sent.size(), 1u);
    EXPECT_EQ(devices.sent[0].bytes, bytesOf("hello"));
}

TEST_F(ClientSide, ChannelCommands) {
    Client m = monitor(6000);
    Client data = connect(7000);
    datagram(4001, identification("RK21", "DEV1"));
    datagram(4002, identification("RK21", "DEV2"));
    // DEV2 is linked and DEV1 is free, which decides which commands below are refused.
    send(data, link::linkRequest("DEV2"));
    m.wire->take();

    const Bytes unknownAction = link::channelCommand(3, link::deviceIdField("DEV1"));
    const Bytes onLinked = link::channelCommand(link::kActionClose, link::deviceIdField("DEV2"));
    const Bytes onMissing = link::channelCommand(link::kActionReset, link::deviceIdField("NONE"));
    // Each of the three commands in one block gets its own error byte. No datagram goes out and
    // both channels stay.
    EXPECT_EQ(request(m, concat(concat(unknownAction, onLinked), onMissing)), concat(concat(kError, kError), kError));
    EXPECT_TRUE(devices.sent.empty());
    EXPECT_EQ(engine->channelCount(), 2u);

    takeLog();
    const Bytes reset = link::channelCommand(link::kActionReset, link::deviceIdField("DEV1"));
    // A reset on a free device releases it at once. The single reply carries the release event
    // first and the 18-byte echo of the command last.
    const Bytes answer = request(m, reset);
    // Everything before the trailing 18-byte echo is event records.
    const auto events = parseEvents(Bytes(answer.begin(), answer.end() - 18));
    EXPECT_EQ(events, (std::vector<Event>{{2, "Отключен прибор - RK-21.1.2 ver 3.4, ID прибора - DEV1"}}));
    EXPECT_EQ(Bytes(answer.end() - 18, answer.end()), reset);
    // The channel is gone and one log entry was written. The data client linked to the other
    // device stays open.
    EXPECT_EQ(engine->FindChannelById("DEV1"), nullptr);
    EXPECT_EQ(takeLog().size(), 1u);
    EXPECT_FALSE(data.wire->closed);
}

TEST_F(ClientSide, MonitorsAndEvents) {
    Client m1 = monitor(6000);
    Client m2 = monitor(6001);
    Client plain = connect(7000);
    const std::vector<Event> accepted{{3, "Подключен клиент. Адрес - 192.168.1.20:7000"}};
    // m1 also saw the event for m2's connection, so only the last event is compared.
    EXPECT_EQ(parseEvents(m1.wire->take()).back(), accepted[0]);
    EXPECT_EQ(parseEvents(m2.wire->take()), accepted);
    // A session that never asked for events gets none.
    EXPECT_TRUE(plain.wire->received.empty());

    // Switching off stops events at once; replies go on.
    EXPECT_EQ(request(m2, link::linkRequest("EVENT_DISABLE")), link::linkRequest("EVENT_DISABLE"));
    datagram(4001, identification("RK21", "DEV1"));
    // m2 sees nothing of the new device, while m1 gets exactly one event.
    EXPECT_TRUE(m2.wire->received.empty());
    EXPECT_EQ(parseEvents(m1.wire->take()).size(), 1u);

    // A monitor that identifies as another kind keeps its events, but its link requests name devices.
    send(m1, link::identify(link::kindCode("MORVEX"), {}));
    // As MORVEX, EVENT_DISABLE is taken as a device name and refused. Events keep coming, as the
    // next connection shows.
    EXPECT_EQ(request(m1, link::linkRequest("EVENT_DISABLE")), kError);
    connect(7001);
    EXPECT_EQ(parseEvents(m1.wire->take()).size(), 1u);

    // A data client leaving a linked device: event 4, then 6, then the device is free again.
    send(plain, link::linkRequest("DEV1"));
    // The link event is discarded so the disconnect's events are counted alone.
    m1.wire->take();
    disconnect(plain);
    // The client-disconnect event 4 comes before the standby event 6 of the device the client
    // held.
    const auto events = parseEvents(m1.wire->take());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, 4);
    EXPECT_EQ(events[1], (Event{6, "Прибор - RK-21.1.2 ver 3.4 перешел в режим ожидания. ID прибора - DEV1"}));
    // m2 still answers requests with events off. The status reply is a 5-byte header and one
    // 21-byte row.
    const Bytes status = request(m2, link::simpleRequest(link::kChannelStatus));
    ASSERT_EQ(status.size(), 5u + 21u);
    const auto row = link::ChannelStatusRow::read(status.data() + 5);
    // The freed channel shows link flag 0 and no client handle.
    EXPECT_EQ(row.linkFlag, 0);
    EXPECT_EQ(row.clientHandle, 0u);
}

TEST_F(ClientSide, VersionIdentifyAndEventsInOneBlock) {
    // A plain connection does all three steps in one read.
    Client m = connect(6000);
    takeLog();
    const Bytes identify = link::identify(link::kindCode("QUVIEW"), {1, 1, 5, 11});
    const Bytes block = concat(concat(link::versionRequest(), identify), link::linkRequest("EVENT_ENABLE"));
    const Bytes reply = request(m, block);
    // The reply is the 12-byte version reply, the 11-byte identify echo and the 17-byte
    // EVENT_ENABLE echo. The earlier identify is what makes EVENT_ENABLE switch the mode instead
    // of naming a device.
    ASSERT_EQ(reply.size(), 12u + 11u + 17u);
    EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 23), identify);
    EXPECT_EQ(m.session->mode, link::kEventMode);
    // Identification is logged once, with the kind and four numbers shown as a name and version.
    EXPECT_EQ(takeLog(), (std::vector<LogEntry>{{"CLIENT", "Quview 1.1.5.11", "Клиент идентифицирован",
                                                 "Адрес клиента - 192.168.1.20:6000"}}));
}

TEST_F(ClientSide, TablesAndStatusLists) {
    Client m = monitor(6000);
    // Each empty table is five bytes: the code and a 32-bit zero count.
    EXPECT_EQ(request(m, link::simpleRequest(link::kChannelTable)), (Bytes{0x20, 0, 0, 0, 0}));
    EXPECT_EQ(request(m, link::simpleRequest(link::kChannelStatus)), (Bytes{0x21, 0, 0, 0, 0}));
    for (int i = 0; i < 3; ++i) datagram(static_cast<std::uint16_t>(4001 + i), identification("RK21", "D" + std::to_string(i)));
    m.wire->take();
    // Three channels give five header bytes and three 53-byte rows: 5 + 3 × 53 = 164.
    EXPECT_EQ(request(m, link::simpleRequest(link::kChannelTable)).size(), 164u);

    // Times come from the monotonic clock; counters are those before the reply.
    clockNow += std::chrono::hours(26) + std::chrono::minutes(3) + std::chrono::milliseconds(4900);
    const auto before = clientTable(m);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].seconds, 93784u);
    const Bytes status = request(m, link::simpleRequest(link::kClientStatus));
    ASSERT_EQ(status.size(), 5u + 21u);
    const auto row = link::ClientStatusRow::read(status.data() + 5);
    EXPECT_EQ(row.mode, link::kEventMode);
    // The extra 5 + 37 bytes are the one-row client table sent after `before` was read. The status
    // reply's own bytes are not yet in the counter.
    EXPECT_EQ(row.sent, before[0].sent + 5 + 37);
    EXPECT_EQ(row.handle, before[0].handle);
    const auto channels = channelTable(m);
    ASSERT_EQ(channels.size(), 3u);
    // Channel ages come from the same clock, and every channel has its own handle.
    EXPECT_EQ(channels[0].seconds, 93784u);
    EXPECT_NE(channels[0].handle, channels[1].handle);
    EXPECT_NE(channels[1].handle, channels[2].handle);
}

TEST_F(ClientSide, ClosingSessions) {
    Client m = monitor(6000);
    Client quiet = connect(7000);
    takeLog();
    disconnect(quiet);
    EXPECT_EQ(takeLog(), (std::vector<LogEntry>{{"CLIENT", "Неизвестный клиент 0.0.0.0", "Клиент отключен",
                                                 "Адрес клиента - 192.168.1.20:7000  Передано - 0 б / Принято - 0 б"}}));
    EXPECT_TRUE(quiet.wire->closed);
    // This session is both closed and freed already, unlike the self-close further down.
    EXPECT_TRUE(quiet.wire->freed);

    // 700 bytes in, 2000000 bytes out.
    datagram(4001, identification("RK21", "DEV1"));
    Client busy = connect(7001);
    send(busy, link::linkRequest("DEV1"));
    // 683 raw bytes follow the 17-byte link request, 700 bytes in all.
    send(busy, Bytes(700 - 17, 'c'));
    const Bytes chunk(50000, 'd');
    // Thirty-nine 50000-byte chunks add 1950000 bytes after the 17-byte echo.
    for (int i = 0; i < 39; ++i) datagram(4001, chunk);
    busy.wire->take();
    busy.wire->room = 0;  // the last bytes wait unsent; they count all the same
    // The remaining 2000000 − 17 − 1950000 = 49983 bytes bring the total sent to 2000000, although
    // they stay queued.
    datagram(4001, Bytes(2000000 - 17 - 39 * 50000, 'e'));
    m.wire->take();
    takeLog();
    // A monitor closes another session: echo, the target's link is closed.
    const Bytes close = link::closeClientRequest(kClientAddress, 7001);
    const Bytes reply = request(m, close);
    // Everything before the trailing 7-byte echo of the close request is events. There are two,
    // the client disconnect first.
    const auto events = parseEvents(Bytes(reply.begin(), reply.end() - 7));
    ASSERT_EQ(events.size(), 2u);
    // 2000000 / 1048576 gives 1.907 and 700 / 1024 gives 0.684, each with a unit chosen by size.
    EXPECT_EQ(events[0].text, "Отключен клиент. Адрес - 192.168.1.20:7001  Передано - 1.907 Mб / Принято - 0.684 кб");
    EXPECT_EQ(Bytes(reply.end() - 7, reply.end()), close);
    EXPECT_TRUE(busy.wire->closed);
    EXPECT_EQ(takeLog()[0].details, "Адрес клиента - 192.168.1.20:7001  Передано - 1.907 Mб / Принято - 0.684 кб");

    // No session is left at that address and port, so the second close is refused.
    EXPECT_EQ(request(m, link::closeClientRequest(kClientAddress, 7001)), kError);

    // Closing itself: its own event 4 arrives, no echo, nothing behind it is handled.
    const Bytes self = concat(link::closeClientRequest(kClientAddress, 6000), link::versionRequest());
    m.wire->take();
    // The handler is called directly, so the closing session's own read is the dispatch in
    // progress.
    engine->ClientReadHandler(*m.session, self);
    // Closed at once, but its socket object lives until the dispatch it was closed in is over.
    EXPECT_TRUE(m.wire->closed);
    EXPECT_FALSE(m.wire->freed);
    // settle() finishes the pending work, after which the socket object is freed.
    settle();
    EXPECT_TRUE(m.wire->freed);
    const auto own = parseEvents(m.wire->take());
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].code, 4);
    // With the monitor gone, no client sessions remain.
    EXPECT_EQ(engine->clientCount(), 0u);
}

TEST_F(ClientSide, StopSequenceReleasesChannelsBeforeClosingClients) {
    Client m = monitor(6000);
    Client data = connect(7000);
    datagram(4001, identification("RK21", "DEV1"));
    datagram(4002, identification("RK21", "DEV2"));
    send(data, link::linkRequest("DEV1"));
    m.wire->take();
    takeLog();

    // Channels are released first. Both devices therefore log standby before any client closes,
    // and the data client's close finds no linked device.
    engine->ReleaseAllChannels();
    engine->CloseAllClients();
    settle();

    const auto entries = takeLog();
    // The log holds two device releases and then two client closes.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].message, "Прибор перешел в режим ожидания");
    EXPECT_EQ(entries[1].message, "Прибор перешел в режим ожидания");
    EXPECT_EQ(entries[2].message, "Клиент отключен");
    EXPECT_EQ(entries[3].message, "Клиент отключен");
    const auto events = parseEvents(m.wire->take());
    // Only the first three events are fixed: two releases, then a client disconnect.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].code, 2);
    EXPECT_EQ(events[1].code, 2);
    EXPECT_EQ(events[2].code, 4);  // no standby event for the released channel
    EXPECT_TRUE(data.wire->closed && m.wire->closed);
    EXPECT_EQ(engine->channelCount(), 0u);
    EXPECT_EQ(engine->clientCount(), 0u);
}

// A client that stops reading while its device floods: nothing is lost or reordered once it
// reads again, and a backlog past its bound closes the session instead of growing.
TEST_F(ClientSide, SlowReaderGetsEveryByteInOrder) {
    datagram(4001, identification("RK21", "DEV1"));
    Client data = connect(7000);
    send(data, link::linkRequest("DEV1"));
    data.wire->take();
    data.wire->room = 1500;  // takes a little, then stalls

    Bytes expected;
    for (int i = 0; i < 300; ++i) {
        // Sizes cycle through 997 to 1003 with i % 7, 299997 bytes over 300 datagrams. Each byte
        // depends on its round and offset, so any loss or reordering changes the stream.
        Bytes d(997 + static_cast<std::size_t>(i % 7), 0);
        for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<std::uint8_t>(i * 31 + static_cast<int>(k));
        expected.insert(expected.end(), d.begin(), d.end());
        datagram(4001, d);
        if (i == 150) {
            data.wire->room = 20000;  // a burst of room in the middle
            // ClientWriteHandler drains as much of the backlog as the new room allows.
            engine->ClientWriteHandler(*data.session);
        }
    }
    // After 1500 + 20000 bytes of room, most of the stream is still queued.
    EXPECT_LT(data.wire->received.size(), expected.size());
    data.wire->room = std::numeric_limits<std::size_t>::max();
    // Unbounded room lets one write-handler call flush the rest, which must complete the stream in
    // order.
    engine->ClientWriteHandler(*data.session);
    EXPECT_EQ(data.wire->take(), expected);
    EXPECT_EQ(data.session->backlogSize(), 0u);
    // Counted as handed over, as before.
    EXPECT_EQ(data.session->sent, 17u + expected.size());

    // Later bytes go straight out again.
    datagram(4001, bytesOf("fresh"));
    // With the backlog empty, a new datagram is written directly rather than queued.
    EXPECT_EQ(data.wire->take(), bytesOf("fresh"));
}

TEST_F(ClientSide, BacklogPastItsBoundClosesTheSession) {
    Client m = monitor(6000);
    datagram(4001, identification("RK21", "DEV1"));
    Client data = connect(7000);
    send(data, link::linkRequest("DEV1"));
    data.wire->room = 0;
    const Bytes chunk(65000, 'x');
    // By integer division, this many 65000-byte chunks fit within kMaxClientBacklog; all of them
    // are queued since there is no room.
    const std::size_t fits = RelayEngine::kMaxClientBacklog / chunk.size();
    for (std::size_t i = 0; i < fits; ++i) datagram(4001, chunk);
    // Up to the bound, the session stays open.
    EXPECT_FALSE(data.wire->closed);
    takeLog();
    m.wire->take();
    datagram(4001, chunk);
    // One more chunk passes the bound, which closes the session and frees its socket at once.
    EXPECT_TRUE(data.wire->closed);
    EXPECT_TRUE(data.wire->freed);
    const auto entries = takeLog();
    ASSERT_EQ(entries.size(), 2u);
    // The client is logged as closed before its device goes to standby.
    EXPECT_EQ(entries[0].message, "Клиент отключен");
    EXPECT_EQ(entries[1].message, "Прибор перешел в режим ожидания");
    EXPECT_EQ(engine->FindChannelById("DEV1")->data.linkFlag, 0);
    datagram(4001, chunk);  // the device stays, with nobody to send to
    EXPECT_EQ(engine->channelCount(), 1u);
}

TEST_F(ClientSide, BrokenConnectionDropsItsBytesUntilItsCloseArrives) {
    datagram(4001, identification("RK21", "DEV1"));
    Client data = connect(7000);
    send(data, link::linkRequest("DEV1"));
    data.wire->take();
    // A broken connection drops relayed bytes instead of queueing them, so the backlog stays at 0.
    data.wire->broken = true;
    datagram(4001, Bytes(1000, 'x'));
    EXPECT_EQ(data.session->backlogSize(), 0u);
    // The close that arrives later still removes the session.
    disconnect(data);
    EXPECT_EQ(engine->clientCount(), 0u);
}

// Whatever arrives, the engine neither crashes nor loses its invariants.
TEST_F(ClientSide, RandomInputIsHandledSafely) {
    std::uint32_t state = 12345;
    // A linear congruential generator with a fixed seed makes every run feed the same sequence.
    // Bits 16 to 23 of the state become each byte.
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return static_cast<std::uint8_t>(state >> 16);
    };
    Client a = connect(7000);
    Client b = connect(7001);
    send(b, link::identify(link::kindCode("QUVIEW"), {}));
    // Each block is forced to start with one of these bytes.
    const std::uint8_t codes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x10, 0x11, 0x20, 0x21, 0x30, 0x31, 0x99};
    for (int round = 0; round < 3000; ++round) {
        Bytes block(1 + next() % 40);
        for (auto& byte : block) byte = next();
        block[0] = codes[next() % sizeof codes];
        // Every fifth round registers or re-identifies one of four IDs from one of eight ports.
        // The next round sends random bytes from one of those ports, and the other three rounds
        // send the block through a client.
        if (round % 5 == 0) {
            Bytes ident = identification(next() % 2 ? "RK21" : "LV36", std::string(1, static_cast<char>('A' + next() % 4)));
            datagram(static_cast<std::uint16_t>(4000 + next() % 8), ident);
        } else if (round % 5 == 1) {
            datagram(static_cast<std::uint16_t>(4000 + next() % 8), block);
        } else if (engine->clientCount() > 0) {
            // b, which identified as QUVIEW, is used on odd rounds while it is open; otherwise a
            // is used.
            Client& c = (round % 2 && b.session && b.wire && !b.wire->closed) ? b : a;
            if (!c.wire->closed) send(c, block);
        }
        // An occasional tick lets channels expire during the run.
        if (round % 97 == 0) tick();
        // Sessions the engine closed are replaced on other ports, so both clients keep getting
        // input.
        if (a.wire->closed) a = connect(static_cast<std::uint16_t>(7100 + round % 100));
        if (b.wire->closed) b = connect(static_cast<std::uint16_t>(7200 + round % 100));
        // Replies are discarded; only the engine's state is checked.
        a.wire->take();
        b.wire->take();
    }
    // The stop sequence must still leave no channel and no client.
    engine->ReleaseAllChannels();
    engine->CloseAllClients();
    settle();
    EXPECT_EQ(engine->channelCount(), 0u);
    EXPECT_EQ(engine->clientCount(), 0u);
}

}  // namespace
}  // namespace quarnet::test
