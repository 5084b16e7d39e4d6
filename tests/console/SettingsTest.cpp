// Console settings and the server history over an in-memory store.
#include <gtest/gtest.h>

#include <map>
#include <variant>

#include "console/ConsoleSettings.h"

namespace {

// Keeps each name as either a string or a dword. A read of the other type returns nullopt, which
// is how the tests make a value of the wrong type look missing. Every write succeeds and
// overwrites the previous value.
class MemoryStore : public SettingsStore {
public:
    using Value = std::variant<std::string, std::uint32_t>;
    std::optional<std::string> ReadString(const std::string& name) const override {
        const auto it = values.find(name);
        if (it == values.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
        return std::get<std::string>(it->second);
    }
    std::optional<std::uint32_t> ReadDword(const std::string& name) const override {
        const auto it = values.find(name);
        if (it == values.end() || !std::holds_alternative<std::uint32_t>(it->second)) return std::nullopt;
        return std::get<std::uint32_t>(it->second);
    }
    bool WriteString(const std::string& name, const std::string& value) override {
        values[name] = value;
        return true;
    }
    bool WriteDword(const std::string& name, std::uint32_t value) override {
        values[name] = value;
        return true;
    }
    std::map<std::string, Value> values;
};

}  // namespace

TEST(ConsoleSettings, DefaultsPerValue) {
    MemoryStore store;
    ConsoleSettings s;
    EXPECT_EQ(s.autoRequestInterval, 1);  // the window's own value until a store is read
    // Loading an empty store yields every default, including the interval 3 that replaces the
    // window's initial 1.
    s.load(store);
    EXPECT_EQ(s.serverAddress, "127.0.0.1");
    EXPECT_EQ(s.serverPort, "5100");
    EXPECT_TRUE(s.autoRequest);
    EXPECT_EQ(s.autoRequestInterval, 3);
    EXPECT_TRUE(s.enableEventTranslate);
    EXPECT_TRUE(s.servers.empty());

    // Values of another type count as missing, each on its own.
    store.values = {{"ServerAddress", std::uint32_t{5}}, {"ServerPort", std::string("7000")},
                    {"AutoRequest", std::string("0")}, {"AutoRequestInterval", std::uint32_t{10}},
                    {"EnableEventTranslate", std::uint32_t{0}}};
    // Each value falls back on its own. The address stored as a dword and AutoRequest stored as
    // text take their defaults, while the port string, the interval dword and the dword 0 for
    // event translation are used.
    s.load(store);
    EXPECT_EQ(s.serverAddress, "127.0.0.1");
    EXPECT_EQ(s.serverPort, "7000");
    EXPECT_TRUE(s.autoRequest);
    EXPECT_EQ(s.autoRequestInterval, 10);
    EXPECT_FALSE(s.enableEventTranslate);

    // The interval is held between 1 and 100. 0 becomes 1, while 101 and 0xFFFFFFFF become 100, so
    // even the largest dword does not turn into a negative int.
    const struct { std::uint32_t stored; int interval; } clamp[] = {{0, 1}, {100, 100}, {101, 100}, {0xFFFFFFFF, 100}};
    for (const auto& c : clamp) {
        store.values["AutoRequestInterval"] = c.stored;
        s.load(store);
        EXPECT_EQ(s.autoRequestInterval, c.interval) << c.stored;
    }
}

TEST(ConsoleSettings, HistoryEntriesFallBackHalfByHalf) {
    MemoryStore store;
    // The count 2 covers entries 000 and 001 only. Entry 000 has a server but no port, giving port
    // 0. Entry 001 has a port but no server, giving an empty name and 0x12345 cut to 16 bits,
    // which is 0x2345. Server002 lies past the count and is not read.
    store.values = {{"ServerListCount", std::uint32_t{2}}, {"Server000", std::string("gprs.example")},
                    {"Port001", std::uint32_t{0x12345}}, {"Server002", std::string("beyond the count")}};
    ConsoleSettings s;
    s.load(store);
    const std::list<ServerInfo> expected{{"gprs.example", 0}, {"", 0x2345}};
    EXPECT_EQ(s.servers, expected);

    store.values["ServerListCount"] = std::uint32_t{0xFFFFFFFF};  // corrupt: read a bounded number of entries
    s.load(store);
    // The list reaches kMaxHistory entries even though no entry beyond 001 has any stored value.
    EXPECT_EQ(s.servers.size(), ConsoleSettings::kMaxHistory);
}

TEST(ConsoleSettings, RememberAndSaveTheHistory) {
    std::list<ServerInfo> servers;
    // RememberServer puts each new server at the front, so after A and then B the order is B, A
    // before the later calls.
    RememberServer(servers, "A", 5100);
    RememberServer(servers, "B", 5200);
    RememberServer(servers, "a", 1);  // case-sensitive: another server
    RememberServer(servers, "A", 6000);  // again: moves to the top with its new port
    // The expected order shows the front insertion: A was remembered last, then a, then B.
    EXPECT_EQ(servers, (std::list<ServerInfo>{{"A", 6000}, {"a", 1}, {"B", 5200}}));

    MemoryStore store;
    // A stale entry past the saved count stays in the store. Load reads only up to
    // ServerListCount, so the entry does not come back into the history.
    store.values["Server007"] = std::string("left from an earlier run");
    ConsoleSettings s;
    s.serverAddress = "A";
    s.serverPort = "not a port";
    s.servers = servers;
    // saveConnection writes the address, the raw port text, the history entries numbered from 000
    // and their count.
    ASSERT_TRUE(s.saveConnection(store));
    EXPECT_EQ(store.ReadString("ServerPort"), "not a port");  // the raw text
    EXPECT_EQ(store.ReadDword("ServerListCount"), 3u);
    EXPECT_EQ(store.ReadString("Server000"), "A");
    EXPECT_EQ(store.ReadDword("Port000"), 6000u);
    EXPECT_EQ(store.ReadString("Server002"), "B");
    EXPECT_EQ(store.ReadString("Server007"), "left from an earlier run");

    // saveOptions writes the three option values. A fresh object loaded from the same store
    // returns them together with the connection values saved above.
    s.autoRequest = false;
    s.autoRequestInterval = 7;
    s.enableEventTranslate = true;
    ASSERT_TRUE(s.saveOptions(store));
    ConsoleSettings back;
    back.load(store);
    EXPECT_FALSE(back.autoRequest);
    EXPECT_EQ(back.autoRequestInterval, 7);
    EXPECT_TRUE(back.enableEventTranslate);
    EXPECT_EQ(back.servers, servers);
    EXPECT_EQ(back.serverAddress, "A");
}

// Text that is empty, not a number, negative or beyond 65535 gives the default 5100. Surrounding
// spaces are ignored, as " 6000 " shows.
TEST(ConsoleSettings, PortText) {
    const struct { const char* text; std::uint16_t port; } cases[] = {
        {"5100", 5100}, {" 6000 ", 6000}, {"", 5100}, {"abc", 5100}, {"65535", 65535}, {"65536", 5100}, {"-1", 5100},
    };
    for (const auto& c : cases) EXPECT_EQ(PortFromText(c.text), c.port) << c.text;
}
