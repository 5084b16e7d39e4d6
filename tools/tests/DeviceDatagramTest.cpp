/*
 * Unit tests for the device wire formats and the option parser, with no sockets involved. They pin
 * the CRC to a fixed check value, the 28-byte identification layout byte by byte, the exact 4-byte
 * frames parseCommand accepts, and how parseOptions names devices and rejects bad input with a
 * reason.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "socket/ByteOrder.h"
#include "tools/DeviceDatagram.h"
#include "tools/SimulatorOptions.h"

namespace quarnet::devsim {
namespace {

TEST(DeviceCrc, CheckValueAndResidue) {
    const char* text = "123456789";
    EXPECT_EQ(CalcCrc16(reinterpret_cast<const std::uint8_t*>(text), 9), 0x4B37);
    // With no bytes the result is 0xFFFF, and a null pointer with size 0 is accepted.
    EXPECT_EQ(CalcCrc16(nullptr, 0), 0xFFFF);
    // A frame followed by its CRC low byte first checks to zero: the devices' own test.
    const auto command = buildCommand(kCommandDisconnect);
    EXPECT_EQ(CalcCrc16(command.data(), 4), 0);
}

// Checked layout: byte 0 is 0x00, bytes 1-4 the model code, 5 and 6 the signed model numbers, 7
// and 8 the version, 9 the options, 10-25 the Device ID padded to 16 bytes, and 26-27 the CRC of
// the first 26 bytes, low byte first.
TEST(DeviceIdentification, LayoutFieldByField) {
    const struct {
        const char* why;
        Identity id;
    } cases[] = {
        {"short ID, plain model", {"RK21", 0, 0, 1, 0, 0, "DEV1"}},
        {"negative model numbers, high version", {"PT47", -1, 1, 255, 2, 0xA5, "X"}},
        {"16-byte ID has no terminator", {"LV36", 127, -128, 0, 0, 0xFF, "ABCDEFGHIJKLMNOP"}},
        {"Windows-1251 ID bytes", {"LV32", 3, 4, 2, 7, 1, "\xcf\xd0\xc8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const Identification d = buildIdentification(c.id);
        ASSERT_EQ(d.size(), 28u);
        EXPECT_EQ(d[0], 0x00);
        EXPECT_EQ(std::string(d.begin() + 1, d.begin() + 5), c.id.modelCode);
        EXPECT_EQ(static_cast<std::int8_t>(d[5]), c.id.modelNumber1);
        EXPECT_EQ(static_cast<std::int8_t>(d[6]), c.id.modelNumber2);
        EXPECT_EQ(d[7], c.id.versionMajor);
        EXPECT_EQ(d[8], c.id.versionMinor);
        EXPECT_EQ(d[9], c.id.options);
        // The expected field is zeroed before the copy, so the padding after a short ID must be
        // zero bytes.
        std::uint8_t field[16] = {};
        std::memcpy(field, c.id.deviceId.data(), c.id.deviceId.size());
        EXPECT_EQ(0, std::memcmp(&d[10], field, 16));
        EXPECT_EQ(loadLe16(&d[26]), CalcCrc16(d.data(), 26));
    }
}

TEST(DeviceCommand, OnlyExactValidCommandsAreCommands) {
    const auto good2 = buildCommand(2);
    const auto good6 = buildCommand(6);
    auto badCrc = good2;
    badCrc[3] ^= 0x01;
    auto wrongType = good2;
    wrongType[0] = 0x01;
    // The CRC is recomputed over the altered first two bytes and stored low byte first, so the
    // type byte is the frame's only fault.
    wrongType[2] = static_cast<std::uint8_t>(CalcCrc16(wrongType.data(), 2));
    wrongType[3] = static_cast<std::uint8_t>(CalcCrc16(wrongType.data(), 2) >> 8);
    std::vector<std::uint8_t> longer(good6.begin(), good6.end());
    longer.push_back(0);

    EXPECT_EQ(parseCommand(good2), 2);
    EXPECT_EQ(parseCommand(good6), 6);
    const struct {
        const char* why;
        std::vector<std::uint8_t> bytes;
    } rejected[] = {
        {"CRC one bit off", {badCrc.begin(), badCrc.end()}},
        {"type byte 0x01", {wrongType.begin(), wrongType.end()}},
        {"three bytes", {good2.begin(), good2.begin() + 3}},
        {"five bytes", longer},
        {"empty", {}},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(parseCommand(c.bytes));
    }
}

// With idStart 9 and count 12, device 11 gets number 9 + 11 = 20, and the two model codes
// alternate by index.
TEST(SimulatorOptions, ParsesAndNamesDevices) {
    const auto r = parseOptions({"--server", "127.0.0.1:6000", "--count", "12", "--model", "PT05,LV34",
                                 "--id-prefix", "ПУ", "--id-start", "9", "--period-ms", "0", "--echo",
                                 "--payload-bytes", "512", "--model-numbers", "-1,2", "--version", "3.4"});
    ASSERT_TRUE(r.options) << r.message;
    const SimulatorOptions& o = *r.options;
    EXPECT_EQ(ntohs(o.server.sin_port), 6000);
    EXPECT_EQ(o.count, 12);
    EXPECT_TRUE(o.echo);
    EXPECT_EQ(o.payloadBytes, 512u);
    EXPECT_EQ(o.identity(0).modelCode, "PT05");
    EXPECT_EQ(o.identity(1).modelCode, "LV34");
    EXPECT_EQ(o.identity(2).modelCode, "PT05");
    EXPECT_EQ(o.identity(0).deviceId, "\xcf\xd3" "9");   // Windows-1251 on the wire
    EXPECT_EQ(o.identity(11).deviceId, "\xcf\xd3" "20");
    EXPECT_EQ(o.identity(3).modelNumber1, -1);
    EXPECT_EQ(o.identity(3).versionMinor, 4);
}

TEST(SimulatorOptions, RejectsBadInputWithAReason) {
    // Each case fails for one reason: "rk21" shows model codes are case-sensitive, "--count" alone
    // hits the missing-value path, and the prefix case fails only at the final ID-length check.
    const std::vector<std::vector<std::string>> bad = {
        {"--model", "ZZ99"},
        {"--model", "RK21,rk21"},
        {"--server", "localhost:5000"},
        {"--server", "127.0.0.1:0"},
        {"--server", "127.0.0.1"},
        {"--count", "0"},
        {"--count", "12x"},
        {"--id-prefix", "ABCDEFGHIJKLMNO", "--count", "10"},   // DEV10 would be 17 bytes
        {"--payload-bytes", "70000"},
        {"--duration-s", "-1"},
        {"--model-numbers", "1"},
        {"--version", "1"},
        {"--frobnicate"},
        {"--count"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const auto r = parseOptions(args);
        EXPECT_FALSE(r.options);
        EXPECT_FALSE(r.help);
        EXPECT_FALSE(r.message.empty());
    }
    EXPECT_TRUE(parseOptions({"--help"}).help);
}

}  // namespace
}  // namespace quarnet::devsim
