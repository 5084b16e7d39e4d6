/*
 * Checks how ServerSettings turns stored values into the texts, flags and numbers the server uses.
 * StrToInt parses decimal text and hex text with a $, x or 0x prefix into an optional 32-bit int.
 * PortFromText keeps the low 16 bits of that result or falls back to a given default. The
 * settings' number accessors fall back to 5000, 5100 and 60. Defaults picks a log path for each
 * SettingsReader, load overwrites a field only with a store value of the expected type, and save
 * writes the fields back to the store.
 */
#include "server/ServerSettings.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace quarnet;
using quarnet::test::readFile;
using quarnet::test::TempDir;
using quarnet::test::writeFile;

// Hex is read as 32 raw bits, so "$FFFFFFFF" wraps to -1 and "0x80000000" to INT32_MIN, while
// decimal must fit the signed range. A ninth hex digit, a sign after the prefix, a trailing blank,
// an exponent or a full-width digit gives nullopt. Leading blanks are skipped, but blanks alone
// leave no digits.
TEST(StrToInt, AcceptsTheStandardIntegerForms) {
    const struct {
        const char* text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {"5000", 5000},          {"  5000", 5000},       {"\t12", 12},
        {"+7", 7},               {"-1", -1},             {"007", 7},
        {"$1F", 31},             {"x1f", 31},            {"X1F", 31},
        {"0x1F", 31},            {"0X1f", 31},           {"-$10", -16},
        {"$FFFFFFFF", -1},       {"0x80000000", INT32_MIN},
        {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt}, {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt}, {"$100000000", std::nullopt},
        {"", std::nullopt},      {"   ", std::nullopt},  {"-", std::nullopt},
        {"$", std::nullopt},     {"0x", std::nullopt},   {"12a", std::nullopt},
        {"5000 ", std::nullopt}, {"1e3", std::nullopt},  {"abc", std::nullopt},
        {"0x-1", std::nullopt},  {"--1", std::nullopt},  {"$G", std::nullopt},
        {"1 2", std::nullopt},   {"５０", std::nullopt},
    };
    for (const auto& c : cases) {
        // The text is quoted so that a failing empty case and a failing blank case can be told
        // apart.
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(StrToInt(c.text), c.value);
    }
}

// The parsed value is cut to 16 bits: 70000 - 65536 = 4464, -1 becomes 0xFFFF = 65535 and 65536
// becomes 0. Only text that StrToInt rejects, such as "2147483648" or "5000 ", falls back to the
// given 1234.
TEST(StrToInt, PortsAndTimeOutKeepTheLow16BitsOrFallBack) {
    const struct {
        const char* text;
        std::uint16_t expected;
    } cases[] = {
        {"5001", 5001}, {"70000", 4464}, {"-1", 65535}, {"65536", 0}, {"$FFFF", 65535},
        {"0", 0},       {"letters", 1234}, {"", 1234},  {"5000 ", 1234}, {"2147483648", 1234},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PortFromText(c.text, 1234), c.expected);
    }
    // Unparsable port and timeout texts make each accessor use its own default rather than
    // PortFromText's argument.
    ServerSettings s;
    s.UdpPort = "x";
    s.TcpClientPort = "";
    s.TimeoutChanel = "junk";
    EXPECT_EQ(s.udpPortNumber(), 5000);
    EXPECT_EQ(s.tcpClientPortNumber(), 5100);
    EXPECT_EQ(s.timeoutChanelSeconds(), 60);
}

// The Service reader appends "/quarnet.log" to the folder as plain text, so a trailing separator
// is doubled. The Window reader joins folder and name as path parts and keeps a single separator.
TEST(ServerSettings, DefaultLogPathDependsOnTheReader) {
    const struct {
        SettingsReader reader;
        const char* folder;
        const char* expected;
    } cases[] = {
        {SettingsReader::Service, "/srv/q", "/srv/q/quarnet.log"},
        {SettingsReader::Service, "/", "//quarnet.log"},
        {SettingsReader::Service, "/srv/q/", "/srv/q//quarnet.log"},
        {SettingsReader::Window, "/srv/q", "/srv/q/quarnet.log"},
        {SettingsReader::Window, "/", "/quarnet.log"},
        {SettingsReader::Window, "/srv/q/", "/srv/q/quarnet.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(DefaultLogFile(c.reader, c.folder), c.expected);
        // Defaults must store in LogFile the same path that DefaultLogFile returns.
        EXPECT_EQ(ServerSettings::Defaults(c.reader, c.folder).LogFile, c.expected);
    }
}

TEST(ServerSettings, EmptyStoreGivesTheDefaultsOfEachReader) {
    TempDir dir;
    // Opening a store whose file does not exist still succeeds, and the store reads as empty.
    auto key = RegistryKey::Open(dir / "s.toml");
    ASSERT_TRUE(key);
    for (auto reader : {SettingsReader::Service, SettingsReader::Window}) {
        const bool window = reader == SettingsReader::Window;
        SCOPED_TRACE(window ? "window" : "service");
        ServerSettings s = ServerSettings::Defaults(reader, "/run/dir");
        // With nothing stored, load keeps every Defaults value. Only EnableLog and AutoStart
        // differ by reader: on for Window, off for Service.
        s.load(*key, reader);
        EXPECT_EQ(s.UdpIpAddress, "127.0.0.1");
        EXPECT_EQ(s.ClientIpAddress, "127.0.0.1");
        EXPECT_EQ(s.UdpPort, "5000");
        EXPECT_EQ(s.TcpClientPort, "5100");
        EXPECT_EQ(s.TimeoutChanel, "60");
        EXPECT_EQ(s.LogFile, "/run/dir/quarnet.log");
        EXPECT_EQ(s.EnableLog, window);
        EXPECT_EQ(s.AutoStart, window);
        EXPECT_FALSE(s.ChangeClientAddr);
        EXPECT_EQ(s.udpPortNumber(), 5000);
        EXPECT_EQ(s.tcpClientPortNumber(), 5100);
        EXPECT_EQ(s.timeoutChanelSeconds(), 60);
    }
    // Checked after both readers ran, so neither load may create the file.
    EXPECT_FALSE(std::filesystem::exists(dir / "s.toml")) << "reading must not create the file";
}

// A value is taken only when its TOML type matches: text for addresses, ports, timeout and log
// path, and integers for the flags. A mismatch keeps the default, and an integer flag is on when
// it is non-zero.
TEST(ServerSettings, ValuesCountOnlyWithTheirExpectedType) {
    TempDir dir;
    writeFile(dir / "s.toml",
              "UdpIpAddress = \"\"\n"          // empty text: all interfaces, not the default
              "ClientIpAddress = 10\n"          // wrong type: default
              "UdpPort = 7000\n"                // number instead of text: default 5000
              "TcpClientPort = \"70000\"\n"     // kept as typed, converted to 4464
              "TimeoutChanel = \"-1\"\n"
              "LogFile = \"/var/log/q/x.log\"\n"
              "EnableLog = \"1\"\n"             // text instead of a number: default
              "ChangeClientAddr = 2\n"          // any non-zero number is on
              "AutoStart = 0\n");
    auto key = RegistryKey::Open(dir / "s.toml");
    ASSERT_TRUE(key);
    for (auto reader : {SettingsReader::Service, SettingsReader::Window}) {
        const bool window = reader == SettingsReader::Window;
        SCOPED_TRACE(window ? "window" : "service");
        ServerSettings s = ServerSettings::Defaults(reader, "/d");
        s.load(*key, reader);
        EXPECT_EQ(s.UdpIpAddress, "");
        EXPECT_EQ(s.ClientIpAddress, "127.0.0.1");
        EXPECT_EQ(s.UdpPort, "5000");
        EXPECT_EQ(s.TcpClientPort, "70000");
        EXPECT_EQ(s.tcpClientPortNumber(), 4464);
        // "-1" keeps its low 16 bits, which gives 65535.
        EXPECT_EQ(s.timeoutChanelSeconds(), 65535);
        EXPECT_EQ(s.LogFile, "/var/log/q/x.log");
        EXPECT_EQ(s.EnableLog, window);
        EXPECT_TRUE(s.ChangeClientAddr);
        EXPECT_FALSE(s.AutoStart);   // the window reads 0; the service never turns it on
    }
}

TEST(ServerSettings, SaveWritesTextsAndFlagsAndLoadsBack) {
    // The tray store differs from the service store only in that save also writes AutoStart to it.
    for (bool tray : {false, true}) {
        SCOPED_TRACE(tray ? "tray store" : "service store");
        TempDir dir;
        auto key = RegistryKey::Open(dir / "s.toml");
        ASSERT_TRUE(key);
        ServerSettings s;
        s.UdpIpAddress = "0.0.0.0";
        s.ClientIpAddress = "";
        s.UdpPort = " $1388";   // stored exactly as typed
        s.TcpClientPort = "not a port";
        s.TimeoutChanel = "30";
        s.LogFile = "/tmp/журнал.log";
        s.EnableLog = true;
        s.ChangeClientAddr = false;
        s.AutoStart = false;
        // save reports through its bool whether the store was written.
        ASSERT_TRUE(s.save(*key, tray));

        auto reread = RegistryKey::Open(dir / "s.toml");
        ASSERT_TRUE(reread);
        EXPECT_EQ(reread->ReadString("UdpPort"), " $1388");
        EXPECT_EQ(reread->ReadDword("EnableLog"), 1u);
        EXPECT_EQ(reread->ReadDword("ChangeClientAddr"), 0u);
        EXPECT_EQ(reread->ReadDword("AutoStart").has_value(), tray);
        const auto reader = tray ? SettingsReader::Window : SettingsReader::Service;
        // Defaults uses a different folder, so matching LogFile proves that it came from the
        // store.
        ServerSettings back = ServerSettings::Defaults(reader, "/elsewhere");
        back.load(*reread, reader);
        // The comparison relies on ServerSettings' operator== covering every field set above.
        EXPECT_EQ(back, s);
        // " $1388" skips the blank and reads hex 0x1388 = 5000. "not a port" falls back to 5100.
        EXPECT_EQ(back.udpPortNumber(), 5000);
        EXPECT_EQ(back.tcpClientPortNumber(), 5100);
    }
}

TEST(ServerSettings, SaveReportsAStoreThatCannotBeWritten) {
    TempDir dir;
    auto key = RegistryKey::Open(dir / "sub/s.toml");
    ASSERT_TRUE(key);
    // The folder "sub" is replaced by a plain file of the same name, so the store's parent path is
    // a file and the write must fail.
    std::filesystem::remove(dir / "sub");
    writeFile(dir / "sub", "");
    EXPECT_FALSE(ServerSettings{}.save(*key, true));
}
