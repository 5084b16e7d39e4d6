// Device side with fakes: registration, validation, moves, command answers, expiry.
#include "EngineFixture.h"

namespace quarnet::test {
namespace {

class DeviceSide : public EngineTest {};

TEST_F(DeviceSide, IdentificationRegistersSilentlyOnceAndCountsEveryDatagram) {
    Client m = monitor(6000);
    takeLog();
    // The last four arguments appear as suffix -1.1 and version 255.2: 0xFF is read signed in the
    // suffix and unsigned in the version.
    const Bytes ident = identification("LV32", "DEV1", 0xFF, 0x01, 0xFF, 0x02);
    datagram(4001, ident);

    EXPECT_TRUE(devices.sent.empty());  // registration is silent towards the device
    // Registration logs once, under the device ID, with model, suffix and version as text.
    EXPECT_EQ(takeLog(), (std::vector<LogEntry>{{"DEV1", "ЛВ-32.-1.1 ver 255.2", "Подключен прибор",
                                                 "Адрес прибора - 10.0.0.7:4001"}}));
    EXPECT_EQ(parseEvents(m.wire->take()),
              (std::vector<Event>{{0, "Подключен прибор. Прибор - ЛВ-32.-1.1 ver 255.2, ID прибора - DEV1 Адрес - "
                                      "10.0.0.7:4001"}}));

    // The same identification again is data: counted, nothing else.
    datagram(4001, ident);
    EXPECT_TRUE(takeLog().empty());
    EXPECT_TRUE(m.wire->received.empty());
    const auto rows = channelTable(m);
    ASSERT_EQ(rows.size(), 1u);
    // Two 28-byte identifications were received, the repeat counted as data. Nothing has been sent
    // and no client is linked.
    EXPECT_EQ(rows[0].received, 56u);
    EXPECT_EQ(rows[0].sent, 0u);
    EXPECT_EQ(rows[0].address, kDeviceAddress);
    EXPECT_EQ(rows[0].port, 4001);
    EXPECT_NE(rows[0].handle, 0u);
    EXPECT_EQ(rows[0].clientHandle, 0u);
    link::DeviceRecord expected;
    expected.modelIndex = 1;
    expected.modelCode = {'L', 'V', '3', '2'};
    expected.modelSuffix = {-1, 1};
    expected.version = {255, 2};
    expected.options = 0x5A;
    expected.deviceId = link::deviceIdField("DEV1");
    EXPECT_EQ(rows[0].device, expected);
}

TEST_F(DeviceSide, BrokenIdentificationsAreIgnored) {
    const Bytes good = identification("RK21", "DEV1");
    // Flips the lowest bit of one byte and leaves the checksum stale.
    auto flipped = [](Bytes d, std::size_t at) {
        d[at] ^= 0x01;
        return d;
    };
    // Rewrites the type byte and stores a fresh little-endian CRC over the first 26 bytes, so only
    // the type is wrong.
    auto withType = [](Bytes d, std::uint8_t type) {
        d[0] = type;
        storeLe16(d.data() + 26, CalcCrc16(d.data(), 26));
        return d;
    };
    // Valid checksums on 29 and 27 bytes show that the length is checked, not only the CRC.
    Bytes longer = good;
    longer.insert(longer.begin() + 26, 0x00);
    storeLe16(longer.data() + 27, CalcCrc16(longer.data(), 27));
    Bytes shorter(good.begin(), good.begin() + 25);
    shorter.resize(27);
    storeLe16(shorter.data() + 25, CalcCrc16(shorter.data(), 25));
    const struct {
        const char* why;
        Bytes datagram;
    } cases[] = {
        {"checksum byte changed", flipped(good, 27)},
        {"payload bit flipped", flipped(good, 12)},
        {"27 bytes with a good checksum", shorter},
        {"29 bytes with a good checksum", longer},
        {"type byte 0x01", withType(good, 0x01)},
        {"unknown model", identification("ZZ99", "DEV1")},
        {"model code in lower case", identification("rk21", "DEV1")},
        {"one byte", {0x00}},
        {"two bytes", {0x00, 0x01}},
        {"data from an unknown sender", bytesOf("hello device data")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        datagram(4001, c.datagram);
        // None of these cases registers a channel, writes a log entry or sends anything to the
        // device.
        EXPECT_EQ(engine->channelCount(), 0u);
        EXPECT_TRUE(takeLog().empty());
        EXPECT_TRUE(devices.sent.empty());
    }
}

TEST_F(DeviceSide, DeviceIdTexts) {
    // Sixteen characters without a terminator; bytes after a zero are kept but are not the ID.
    datagram(4001, identification("RK21", "0123456789ABCDEF"));
    Bytes withTail = identification("RK21", "ABC");
    // The ID field starts at byte 10, so byte 14 is ID position 4, after the zero that ends ABC.
    // The CRC is rewritten so the datagram stays valid.
    withTail[14] = 'Z';
    storeLe16(withTail.data() + 26, CalcCrc16(withTail.data(), 26));
    datagram(4002, withTail);
    datagram(4003, identification("RK21", "abc"));  // letter case makes another device

    ASSERT_NE(engine->FindChannelById("0123456789ABCDEF"), nullptr);
    GPRS_UDP_CHANEL* abc = engine->FindChannelById("ABC");
    ASSERT_NE(abc, nullptr);
    EXPECT_EQ(abc->data.deviceId[4], 'Z');
    // A lookup matches the text up to the first zero, so the bytes after it do not matter.
    const std::uint8_t lookup[16] = {'A', 'B', 'C', 0, 'q', 'q'};
    EXPECT_EQ(engine->FindChannelById(lookup), abc);
    // IDs are compared with letter case.
    EXPECT_NE(engine->FindChannelById("abc"), abc);
    EXPECT_EQ(engine->channelCount(), 3u);

    // Same address, other port: another key, so another sender.
    EXPECT_EQ(engine->FindChannelByAddress(kDeviceAddress, 4002), abc);
    EXPECT_EQ(engine->FindChannelByAddress(kDeviceAddress, 4004), nullptr);
}

TEST_F(DeviceSide, EmptyDeviceIdFromTwoAddressesIsOneDeviceMoving) {
    datagram(4001, identification("RK21", ""));
    // The same empty ID from another port moves the one channel. The port becomes 4002, but the
    // model stays that of RK21.
    datagram(4002, identification("PT05", ""));
    ASSERT_EQ(engine->channelCount(), 1u);
    GPRS_UDP_CHANEL* c = engine->FindChannelById("");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->port, 4002);
    EXPECT_EQ(c->data.modelIndex, 0);  // the identity stays that of the first identification
}

TEST_F(DeviceSide, MoveLogsAndPublishesOnlyWhenAsked) {
    for (const bool change : {false, true}) {
        SCOPED_TRACE(change);
        // The engine is restarted for each value. The second setting decides whether a move is
        // logged and published.
        start(EngineSettings{60, change});
        devices.sent.clear();
        Client m = monitor(6000);
        Client data = connect(6001);
        datagram(4001, identification("RK21", "DEV1"));
        ASSERT_EQ(request(data, link::linkRequest("DEV1")), link::linkRequest("DEV1"));
        m.wire->take();
        takeLog();

        const std::uint32_t moved = ipv4FromOctets(10, 9, 8, 7);
        datagram(5005, identification("RK21", "DEV1"), moved);
        if (change) {
            EXPECT_EQ(takeLog(), (std::vector<LogEntry>{{"DEV1", "RK-21.1.2 ver 3.4", "Изменение адреса прибора",
                                                         "Новый адрес - 10.9.8.7:5005"}}));
            EXPECT_EQ(parseEvents(m.wire->take()),
                      (std::vector<Event>{{1, "Изменение адреса прибора. ID прибора - DEV1 Новый адрес - 10.9.8.7:5005"}}));
        } else {
            EXPECT_TRUE(takeLog().empty());
            EXPECT_TRUE(m.wire->take().empty());
        }
        // Reachable at the new address at once, still linked; the old address is a stranger now.
        EXPECT_TRUE(data.wire->take().empty());  // the identification itself is not relayed
        send(data, bytesOf("to device"));
        ASSERT_EQ(devices.sent.size(), 1u);
        EXPECT_EQ(devices.sent[0].address, moved);
        EXPECT_EQ(devices.sent[0].port, 5005);
        // After the move, port 4001 is an unknown sender, so its data neither reaches the client
        // nor counts.
        datagram(4001, bytesOf("old address"));
        EXPECT_TRUE(data.wire->take().empty());
        datagram(5005, bytesOf("new address"), moved);
        EXPECT_EQ(data.wire->take(), bytesOf("new address"));
        const auto rows = channelTable(m);
        ASSERT_EQ(rows.size(), 1u);
        // Received is two identifications plus the 11-byte "new address". The 9 sent bytes are "to
        // device".
        EXPECT_EQ(rows[0].received, 28u + 28u + 11u);
        EXPECT_EQ(rows[0].sent, 9u);
        EXPECT_EQ(rows[0].device.linkFlag, 1);
    }
}

TEST_F(DeviceSide, ExpiresOnTheTickAfterItsTimeoutAndNotBefore) {
    for (const std::uint16_t timeout : {std::uint16_t{0}, std::uint16_t{3}, std::uint16_t{60}}) {
        SCOPED_TRACE(timeout);
        start(EngineSettings{timeout, false});
        datagram(4001, identification("RK21", "DEV1"));
        // The channel survives this many ticks without traffic and is released on the next one.
        // With a timeout of 0, that is the first tick.
        tick(timeout);
        ASSERT_NE(engine->FindChannelById("DEV1"), nullptr);
        takeLog();
        tick();
        EXPECT_EQ(engine->FindChannelById("DEV1"), nullptr);
        EXPECT_EQ(takeLog(), (std::vector<LogEntry>{{"DEV1", "RK-21.1.2 ver 3.4", "Прибор перешел в режим ожидания", ""}}));

        // Any datagram restarts the count-down, even in the last second.
        datagram(4002, identification("RK21", "DEV2"));
        tick(timeout);
        // A data datagram after the timeout's ticks resets the count, so DEV2 survives another
        // full timeout and goes on the tick after.
        datagram(4002, bytesOf("alive"));
        tick(timeout);
        EXPECT_NE(engine->FindChannelById("DEV2"), nullptr);
        tick();
        EXPECT_EQ(engine->channelCount(), 0u);
    }
}

TEST_F(DeviceSide, SeveralChannelsExpireOnTheSameTick) {
    start(EngineSettings{2, false});
    Client m = monitor(6000);
    for (int i = 0; i < 5; ++i)
        datagram(static_cast<std::uint16_t>(4000 + i), identification("RK21", "D" + std::to_string(i)));
    // D0 to D4 reach their timeout of 2 ticks, while LATE registers only now.
    tick(2);
    datagram(4009, identification("RK21", "LATE"));
    m.wire->take();
    // One tick releases all five together, each with event 2.
    tick();
    EXPECT_EQ(engine->channelCount(), 1u);
    const auto events = parseEvents(m.wire->take());
    EXPECT_EQ(events.size(), 5u);
    for (const Event& e : events) EXPECT_EQ(e.code, 2);
    tick();  // LATE was counted down once on the tick that released the others
    EXPECT_EQ(engine->channelCount(), 1u);
    tick();
    EXPECT_EQ(engine->channelCount(), 0u);
}

TEST_F(DeviceSide, LinkedChannelExpiryClosesItsClientInOrder) {
    start(EngineSettings{1, false});
    Client m = monitor(6000);
    Client data = connect(6001);
    send(data, link::identify(link::kindCode("ZELTAR"), {2, 0, 0, 1}));
    datagram(4001, identification("RK21", "DEV1"));
    send(data, link::linkRequest("DEV1"));
    m.wire->take();
    takeLog();
    // With a timeout of 1, the second tick expires DEV1.
    tick(2);

    // Both figures are 28: the client sent an 11-byte identify and a 17-byte link request, and
    // both were echoed.
    const std::string details = "Адрес клиента - 192.168.1.20:6001  Передано - 28 б / Принято - 28 б";
    // Expiry logs standby, then closes the linked client, and the now-free channel logs standby
    // again, mirrored by events 2, 4 and 6.
    EXPECT_EQ(takeLog(), (std::vector<LogEntry>{
                             {"DEV1", "RK-21.1.2 ver 3.4", "Прибор перешел в режим ожидания", ""},
                             {"CLIENT", "Зелтар 2.0.0.1", "Клиент отключен", details},
                             {"DEV1", "RK-21.1.2 ver 3.4", "Прибор перешел в режим ожидания", ""},
                         }));
    EXPECT_EQ(parseEvents(m.wire->take()),
              (std::vector<Event>{
                  {2, "Отключен прибор - RK-21.1.2 ver 3.4, ID прибора - DEV1"},
                  {4, "Отключен клиент. Адрес - 192.168.1.20:6001  Передано - 28 б / Принято - 28 б"},
                  {6, "Прибор - RK-21.1.2 ver 3.4 перешел в режим ожидания. ID прибора - DEV1"},
              }));
    EXPECT_TRUE(data.wire->closed);
    EXPECT_TRUE(data.wire->freed);
    EXPECT_EQ(engine->channelCount(), 0u);
    // Only the monitor is left.
    EXPECT_EQ(engine->clientCount(), 1u);
}

TEST_F(DeviceSide, CommandAnswerRepliesToTheFirstAskerAndReleases) {
    Client m = monitor(6000);
    Client second = connect(6001);
    datagram(4001, identification("PT41", "DEV1"));
    m.wire->take();
    // Neither command gets an immediate reply; each sends a command datagram to the device.
    EXPECT_TRUE(request(m, link::channelCommand(link::kActionCloseAfterPoll, link::deviceIdField("DEV1"))).empty());
    EXPECT_TRUE(request(second, link::channelCommand(link::kActionClose, link::deviceIdField("DEV1"))).empty());
    ASSERT_EQ(devices.sent.size(), 2u);  // both command datagrams go out
    EXPECT_EQ(devices.sent[0].bytes, (Bytes{0x02, 0x06, 0x80, 0xD2}));
    EXPECT_EQ(devices.sent[1].bytes, (Bytes{0x02, 0x02, 0x81, 0x11}));
    EXPECT_EQ(devices.sent[1].port, 4001);

    // While the command waits only a valid answer counts; the rest is dropped and the channel stays.
    for (const Bytes& junk : {Bytes{0x02, 0x06, 0x80}, Bytes{0x01, 0x06, 0x80, 0xD2}, Bytes{0x02, 0x06, 0x81, 0xD2}}) {
        datagram(4001, junk);
        ASSERT_NE(engine->FindChannelById("DEV1"), nullptr);
    }
    EXPECT_TRUE(m.wire->received.empty());
    takeLog();

    // A valid answer is enough even with trailing bytes. The first asker gets an 18-byte reply
    // with the device's zero-padded ID, then the release event.
    datagram(4001, concat(commandAnswer(6), bytesOf("tail")));
    const Bytes reply = m.wire->take();
    ASSERT_GE(reply.size(), 18u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 18), concat(Bytes{0x04, 0x02}, bytesOf(std::string("DEV1") + std::string(12, '\0'))));
    EXPECT_EQ(parseEvents(Bytes(reply.begin() + 18, reply.end())),
              (std::vector<Event>{{2, "Отключен прибор - ЛТВ-П41.1.2 ver 3.4, ID прибора - DEV1"}}));
    // The second asker gets nothing, and the channel is released.
    EXPECT_TRUE(second.wire->received.empty());
    EXPECT_EQ(engine->channelCount(), 0u);
    EXPECT_EQ(takeLog().size(), 1u);
}

TEST_F(DeviceSide, AnswerForAnEndedAskerIsDroppedAndLinkedWaiterIsClosed) {
    Client asker = connect(6000);
    Client data = connect(6001);
    datagram(4001, identification("RK21", "DEV1"));
    send(asker, link::channelCommand(link::kActionClose, link::deviceIdField("DEV1")));
    // The asker leaves while its command is still waiting.
    disconnect(asker);
    // Linking does not look at the waiting command; the device's bytes stay away meanwhile.
    EXPECT_EQ(request(data, link::linkRequest("DEV1")), link::linkRequest("DEV1"));
    datagram(4001, bytesOf("data while waiting"));
    EXPECT_TRUE(data.wire->received.empty());
    // The answer finds no asker, releases the channel and closes the client linked meanwhile. That
    // client never got the bytes sent while the command waited.
    datagram(4001, commandAnswer(2));
    EXPECT_EQ(engine->channelCount(), 0u);
    EXPECT_TRUE(data.wire->closed);
    EXPECT_TRUE(data.wire->received.empty());
    EXPECT_EQ(engine->clientCount(), 0u);
}

}  // namespace
}  // namespace quarnet::test
