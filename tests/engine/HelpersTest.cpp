// Checksums, texts and record layouts that peers decode byte for byte.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>

#include "engine/ClientProtocol.h"
#include "engine/Crc16.h"
#include "engine/DeviceProtocol.h"
#include "engine/EngineTexts.h"
#include "socket/ByteOrder.h"
#include "socket/SysUtil.h"

namespace quarnet {
namespace {

TEST(Crc16, ModbusCheckValueAndCommandDatagrams) {
    const char* check = "123456789";
    // "123456789" is the usual check string, and 0x4B37 is its CRC-16/MODBUS value.
    EXPECT_EQ(CalcCrc16(reinterpret_cast<const std::uint8_t*>(check), 9), 0x4B37);
    // An empty input leaves the initial register value 0xFFFF unchanged.
    EXPECT_EQ(CalcCrc16(nullptr, 0), 0xFFFF);
    // Command datagrams as devices expect them, checksum low byte first.
    EXPECT_EQ(device::commandDatagram(2), (std::array<std::uint8_t, 4>{0x02, 0x02, 0x81, 0x11}));
    EXPECT_EQ(device::commandDatagram(6), (std::array<std::uint8_t, 4>{0x02, 0x06, 0x80, 0xD2}));
}

TEST(DeviceProtocol, CommandAnswers) {
    const struct {
        const char* why;
        std::vector<std::uint8_t> datagram;
        std::optional<std::uint8_t> code;
    } cases[] = {
        {"answer 2", {0x02, 0x02, 0x81, 0x11}, 2},
        {"answer 6 with trailing bytes", {0x02, 0x06, 0x80, 0xD2, 0x55, 0x66}, 6},
        {"three bytes", {0x02, 0x02, 0x81}, std::nullopt},
        {"wrong type", {0x01, 0x02, 0x81, 0x11}, std::nullopt},
        {"checksum off by one bit", {0x02, 0x02, 0x80, 0x11}, std::nullopt},
    };
    // An answer needs type byte 2, at least four bytes and a matching checksum over the first two.
    // Bytes after the checksum are ignored, while one flipped bit in the checksum rejects the
    // answer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(device::commandAnswerCode(c.datagram), c.code);
    }
    // Only answer codes 2 and 6 map to results, 1 and 2; every other code gives 0.
    EXPECT_EQ(device::commandResult(2), 1);
    EXPECT_EQ(device::commandResult(6), 2);
    EXPECT_EQ(device::commandResult(0), 0);
    EXPECT_EQ(device::commandResult(7), 0);
}

TEST(DeviceProtocol, ModelsAndDescriptions) {
    const std::uint8_t lv36[4] = {'L', 'V', '3', '6'};
    const std::uint8_t lower[4] = {'r', 'k', '2', '1'};
    EXPECT_EQ(device::findModel(lv36), 9);
    // Model codes match exactly, so lowercase "rk21" is not found even though model 0 is described
    // as RK-21.
    EXPECT_EQ(device::findModel(lower), std::nullopt);
    const struct {
        std::uint8_t model;
        std::int8_t s0, s1;
        std::uint8_t v0, v1;
        const char* text;
    } cases[] = {
        {0, 1, 2, 3, 4, "RK-21.1.2 ver 3.4"},
        {1, -1, 1, 255, 2, "ЛВ-32.-1.1 ver 255.2"},
        {7, 0, 0, 0, 0, "ЛТВ-П47.0.0 ver 0.0"},
    };
    // A description is the model name, both suffix values as signed numbers, then the version. A
    // suffix of -1 prints as -1, while a version byte of 255 prints as 255.
    for (const auto& c : cases)
        EXPECT_EQ(ansiToUtf8(device::channelDescription(c.model, c.s0, c.s1, c.v0, c.v1)), c.text);
}

TEST(EngineTexts, ByteCountText) {
    const struct {
        std::uint32_t count;
        const char* text;
    } cases[] = {
        {0, "0 б"},           {600, "600 б"},          {601, "0.587 кб"},      {700, "0.684 кб"},
        {600000, "585.938 кб"}, {600001, "0.572 Mб"}, {2000000, "1.907 Mб"}, {4294967295u, "4096.000 Mб"},
    };
    // Up to 600 bytes are shown as bytes, up to 600000 as kilobytes of 1024, and anything larger
    // as megabytes of 1048576, each with three decimals. So 601 / 1024 = 0.5869 shows 0.587, and
    // 600001 / 1048576 = 0.5722 shows 0.572.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        const std::string ansi = ByteCountText(c.count);
        EXPECT_EQ(ansiToUtf8(ansi), c.text);
    }
    // The M is Latin, the б Cyrillic, in Windows-1251.
    EXPECT_EQ(ByteCountText(2000000), std::string("1.907 M\xE1"));
}

TEST(EngineTexts, ByteCountTextIgnoresTheLocale) {
    // Any locale with a decimal comma that this machine has; the C.UTF-8 fallback still checks
    // that switching locales changes nothing.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // The string setlocale returns may be overwritten by the next call, so it is copied before the
    // loop changes the locale.
    const std::string saved = previous ? previous : "C";
    for (const char* name : {"ru_RU.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"}) {
        // Locales this machine lacks are skipped.
        if (!std::setlocale(LC_NUMERIC, name)) continue;
        EXPECT_EQ(ansiToUtf8(ByteCountText(700)), "0.684 кб") << name;
    }
    // Restores the saved numeric locale so that later tests run under it.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(ClientProtocol, ClientKindText) {
    const struct {
        const char* kind;
        link::VersionBytes version;
        const char* text;
    } cases[] = {
        {"QUVIEW", {1, 1, 5, 11}, "Quview 1.1.5.11"},
        {"ZELTAR", {2, 0, 0, 1}, "Зелтар 2.0.0.1"},
        {"MORVEX", {0, 0, 0, 0}, "Морвекс 0.0.0.0"},
        {"ABC", {255, 254, 0, 1}, "ABC 255.254.0.1"},
        {"quview", {1, 0, 0, 0}, "quview 1.0.0.0"},
        {"", {0, 0, 0, 0}, "Неизвестный клиент 0.0.0.0"},
    };
    // Known kind codes become their display names, and unknown ones, lowercase included, are shown
    // as given. An empty code gets a fixed unknown-client name, and the version follows as four
    // dotted numbers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(ansiToUtf8(link::ClientKindText(link::kindCode(c.kind), c.version)), c.text);
    }
}

TEST(ClientProtocol, SessionSecondsUseWholeSecondsOfAMonotonicDuration) {
    using namespace std::chrono;
    const steady_clock::time_point start{hours(5)};
    // 1 day, 2 h, 3 min and 4.9 s make 86400 + 7200 + 180 + 4 = 93784 seconds; the fraction is
    // dropped, not rounded.
    EXPECT_EQ(link::SessionSeconds(start, start + days(1) + hours(2) + minutes(3) + milliseconds(4900)), 93784u);
    EXPECT_EQ(link::SessionSeconds(start, start + milliseconds(999)), 0u);
    EXPECT_EQ(link::SessionSeconds(start, start - seconds(10)), 0u);  // never negative
}

TEST(ClientProtocol, RowsAreWrittenFieldByFieldLittleEndian) {
    link::ChannelRow row;
    row.device.modelIndex = 9;
    row.device.modelCode = {'L', 'V', '3', '6'};
    row.device.modelSuffix = {-1, 1};
    row.device.version = {255, 2};
    row.device.options = 0xA5;
    row.device.deviceId = link::deviceIdField("0123456789ABCDEF");
    row.device.linkFlag = 1;
    row.address = ipv4FromOctets(10, 1, 2, 3);
    row.port = 0x1388;
    row.seconds = 0x01020304;
    row.received = 0x11121314;
    row.sent = 0x21222324;
    row.handle = 0x31323334;
    row.clientHandle = 0x41424344;
    // A channel row is 53 bytes. The first 27 are device fields: index, model code, suffix,
    // version, options, 16-byte id and link flag. The last 26 are connection fields.
    std::uint8_t out[53];
    row.write(out);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(std::memcmp(out + 1, "LV36", 4), 0);
    EXPECT_EQ(out[5], 0xFF);
    EXPECT_EQ(out[7], 255);
    EXPECT_EQ(std::memcmp(out + 10, "0123456789ABCDEF", 16), 0);
    EXPECT_EQ(out[26], 1);
    const std::uint8_t tail[] = {10,   1,    2,    3,    0x88, 0x13, 0x04, 0x03, 0x02, 0x01, 0x14, 0x13, 0x12,
                                 0x11, 0x24, 0x23, 0x22, 0x21, 0x34, 0x33, 0x32, 0x31, 0x44, 0x43, 0x42, 0x41};
    EXPECT_EQ(std::memcmp(out + 27, tail, sizeof tail), 0);
    EXPECT_EQ(link::ChannelRow::read(out), row);

    link::ClientRow client{link::kindCode("QUVIEW"), {1, 2, 3, 4}, ipv4FromOctets(127, 0, 0, 1), 5100, 7, 2,
                           0x0A0B0C0D, 9, 3, 4};
    // Only 25 of the 37 bytes are pinned: kind, version, address, port 5100 as EC 13, then 7 in
    // four bytes, 2 in one byte and 0x0A0B0C0D. The last three fields are checked only by the
    // round trip below.
    std::uint8_t c[37];
    client.write(c);
    EXPECT_EQ(std::memcmp(c, "QUVIEW\x01\x02\x03\x04\x7F\x00\x00\x01\xEC\x13\x07\x00\x00\x00\x02\x0D\x0C\x0B\x0A", 25), 0);
    EXPECT_EQ(link::ClientRow::read(c), client);

    link::ChannelStatusRow status{1, 2, 3, 4, 5, 6};
    link::ClientStatusRow clientStatus{2, 2, 3, 4, 5, 6};
    std::uint8_t s[21], cs[21];
    status.write(s);
    clientStatus.write(cs);
    // Both status rows share one 21-byte layout and differ only in the lead byte; the last field
    // sits at offset 17.
    EXPECT_EQ(s[0], 1);
    EXPECT_EQ(cs[0], 2);
    EXPECT_EQ(std::memcmp(s + 1, cs + 1, 20), 0);
    EXPECT_EQ(loadLe32(s + 17), 6u);
    EXPECT_EQ(link::ChannelStatusRow::read(s), status);
    EXPECT_EQ(link::ClientStatusRow::read(cs), clientStatus);
}

}  // namespace
}  // namespace quarnet
