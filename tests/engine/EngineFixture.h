// Recording fakes and a fixture that drives RelayEngine without sockets: datagrams, client
// reads and ticks go in by direct calls; what the engine sent, logged and published is read
// back from the fakes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/ClientProtocol.h"
#include "engine/Crc16.h"
#include "engine/RelayEngine.h"
#include "engine/ServerLog.h"
#include "socket/ByteOrder.h"
#include "socket/SysUtil.h"

namespace quarnet::test {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters of a string as raw bytes, with no terminator added.
inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The first operand is taken by value, so the result is built in that copy and the caller's vector
// is left unchanged.
inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 28-byte identification datagram with a correct checksum.
inline Bytes identification(std::string_view model, std::string_view id, std::uint8_t s0 = 1, std::uint8_t s1 = 2,
                            std::uint8_t v0 = 3, std::uint8_t v1 = 4, std::uint8_t options = 0x5A) {
    // Byte 0 is the type (0), 1 to 4 the model code, 5 and 6 the suffix, 7 and 8 the version, 9
    // the options, 10 to 25 the id, and 26 and 27 the checksum. A longer model or id is cut at 4
    // or 16 bytes, and a shorter one leaves zero padding.
    Bytes d(28, 0);
    d[0] = 0x00;
    for (std::size_t i = 0; i < 4 && i < model.size(); ++i) d[1 + i] = static_cast<std::uint8_t>(model[i]);
    d[5] = s0;
    d[6] = s1;
    d[7] = v0;
    d[8] = v1;
    d[9] = options;
    for (std::size_t i = 0; i < 16 && i < id.size(); ++i) d[10 + i] = static_cast<std::uint8_t>(id[i]);
    // The checksum covers the first 26 bytes and is stored low byte first, so a test that changes
    // a field after this call must recompute it.
    storeLe16(d.data() + 26, CalcCrc16(d.data(), 26));
    return d;
}

// Builds four bytes: type 2, the answer code, then the checksum of those two bytes, low byte
// first. commandAnswer(2) gives 02 02 81 11.
inline Bytes commandAnswer(std::uint8_t code) {
    Bytes d{0x02, code, 0, 0};
    storeLe16(d.data() + 2, CalcCrc16(d.data(), 2));
    return d;
}

// Stands in for the UDP side by copying each datagram the engine sends into sent, in order,
// together with its destination.
struct FakeDevices : DeviceLink {
    struct Datagram {
        std::uint32_t address;
        std::uint16_t port;
        Bytes bytes;
    };
    std::vector<Datagram> sent;
    void sendTo(std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> bytes) override {
        sent.push_back({address, port, Bytes(bytes.begin(), bytes.end())});
    }
};

// What one fake connection saw; outlives the session that owned the link.
struct ClientWire {
    Bytes received;
    // Each send takes at most this many bytes and lowers it by that amount. At the default maximum
    // every byte is taken, and at 0 send returns 0, so a test can force partial writes.
    std::size_t room = std::numeric_limits<std::size_t>::max();  // bytes the peer will still take
    // When set, send returns -1 and records nothing.
    bool broken = false;
    bool closed = false;
    // Set by the FakeClient destructor, which lets a test see that the engine released the link.
    bool freed = false;

    // Returns everything received since the last take and leaves received empty.
    Bytes take() {
        Bytes out;
        out.swap(received);
        return out;
    }
};

// Keeps its state in a shared ClientWire, so the test still sees what happened after the engine
// destroys the link.
struct FakeClient : ClientLink {
    std::shared_ptr<ClientWire> wire;
    explicit FakeClient(std::shared_ptr<ClientWire> w) : wire(std::move(w)) {}
    ~FakeClient() override { wire->freed = true; }
    long send(std::span<const std::uint8_t> bytes) override {
        if (wire->broken) return -1;
        // With room 3 and a 10-byte send, 3 bytes are stored, room drops to 0 and 3 is returned.
        const std::size_t n = std::min(wire->room, bytes.size());
        wire->received.insert(wire->received.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        wire->room -= n;
        return static_cast<long>(n);
    }
    void close() override { wire->closed = true; }
};

// Holds the last four of a log line's six tab-separated columns. Equality and printing let a test
// compare whole entries and get readable failures.
struct LogEntry {
    std::string kind, who, message, details;  // UTF-8
    bool operator==(const LogEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogEntry& e) {
    return os << "{" << e.kind << " | " << e.who << " | " << e.message << " | " << e.details << "}";
}

struct Event {
    std::uint8_t code;
    std::string text;  // UTF-8
    bool operator==(const Event&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{" << int{e.code} << ": " << e.text << "}";
}

// Splits a stream that holds only event records; fails the test on anything else.
inline std::vector<Event> parseEvents(const Bytes& stream) {
    std::vector<Event> events;
    std::size_t at = 0;
    // A record is the event byte, a code, a two-byte little-endian length, then that many bytes of
    // text. A length of 3 therefore makes a 7-byte record.
    while (at < stream.size()) {
        EXPECT_EQ(stream[at], link::kEvent) << "not an event record at " << at;
        // A wrong lead byte or a header cut short ends parsing, once the expectation above has
        // failed the test.
        if (stream[at] != link::kEvent || at + 4 > stream.size()) break;
        const std::size_t length = loadLe16(stream.data() + at + 2);
        EXPECT_LE(at + 4 + length, stream.size());
        // A length that runs past the end also stops parsing, so text is never read beyond the
        // stream.
        if (at + 4 + length > stream.size()) break;
        events.push_back({stream[at + 1],
                          ansiToUtf8(std::string_view(reinterpret_cast<const char*>(stream.data() + at + 4), length))});
        at += 4 + length;
    }
    return events;
}

inline const std::uint32_t kDeviceAddress = ipv4FromOctets(10, 0, 0, 7);
inline const std::uint32_t kClientAddress = ipv4FromOctets(192, 168, 1, 20);

class EngineTest : public ::testing::Test {
protected:
    struct Client {
        TCP_CLIENT* session = nullptr;  // valid only while the session lives
        std::shared_ptr<ClientWire> wire;
        std::uint32_t address = 0;
        std::uint16_t port = 0;
    };

    void SetUp() override { start(EngineSettings{60, false}); }

    // The old engine is destroyed before its log is replaced. The engine's deferral hook queues
    // work in deferred, and its clock reads clockNow, so engine time moves only when a test
    // changes clockNow.
    void start(EngineSettings settings) {
        engine.reset();
        log = std::make_unique<ServerLog>("", false);
        log->setSink([this](const std::string& line) { lines.push_back(line); });
        engine = std::make_unique<RelayEngine>(
            settings, devices, *log, [this](std::function<void()> f) { deferred.push_back(std::move(f)); },
            [this] { return clockNow; });
    }

    // What the loop does after each dispatch.
    void settle() {
        // Work queued while a batch runs lands in deferred again, so the loop repeats until a
        // batch queues nothing. The vector is moved out and cleared first, so appends made during
        // the run do not disturb the loop over it.
        while (!deferred.empty()) {
            auto run = std::move(deferred);
            deferred.clear();
            for (auto& f : run) f();
        }
    }

    // Each driver makes one engine call and then settles, so its effects, deferred ones included,
    // are visible when it returns.
    void datagram(std::uint16_t port, const Bytes& bytes, std::uint32_t address = kDeviceAddress) {
        engine->HandleDatagram(address, port, bytes);
        settle();
    }
    void tick(int times = 1) {
        for (int i = 0; i < times; ++i) {
            engine->TimerTick();
            settle();
        }
    }

    Client connect(std::uint16_t port, std::uint32_t address = kClientAddress) {
        Client c;
        c.wire = std::make_shared<ClientWire>();
        c.address = address;
        c.port = port;
        // The engine owns the FakeClient, while the test keeps only the shared wire and the
        // returned session pointer.
        c.session = engine->AcceptClient(std::make_unique<FakeClient>(c.wire), address, port);
        settle();
        return c;
    }
    void send(Client& c, const Bytes& bytes) {
        engine->ClientReadHandler(*c.session, bytes);
        settle();
    }
    void disconnect(Client& c) {
        engine->ClientCloseHandler(*c.session);
        settle();
    }
    // Send a request and return the bytes that came back.
    Bytes request(Client& c, const Bytes& bytes) {
        // Output already on the wire is dropped first, so the result holds only the reply to this
        // request.
        c.wire->take();
        send(c, bytes);
        return c.wire->take();
    }

    Client monitor(std::uint16_t port) {
        Client m = connect(port);
        send(m, link::identify(link::kindCode("QUVIEW"), {1, 1, 5, 11}));
        send(m, link::linkRequest("EVENT_ENABLE"));
        m.wire->take();
        return m;
    }

    std::vector<LogEntry> takeLog() {
        std::vector<LogEntry> out;
        for (const std::string& line : lines) {
            std::vector<std::string> columns;
            std::size_t from = 0;
            for (;;) {
                // A trailing tab yields an empty last column, so "t\tl\tSERVER\t\tstarted\t"
                // splits into six columns with empty who and details.
                const std::size_t tab = line.find('\t', from);
                columns.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
                if (tab == std::string::npos) break;
                from = tab + 1;
            }
            EXPECT_EQ(columns.size(), 6u) << line;
            // Resizing keeps columns[5] in range on a malformed line, after the expectation above
            // has already reported it.
            columns.resize(6);
            out.push_back({columns[2], columns[3], columns[4], columns[5]});
        }
        // Draining means each call sees only the lines logged since the previous call.
        lines.clear();
        return out;
    }

    std::vector<link::ChannelRow> channelTable(Client& asker) {
        const Bytes reply = request(asker, link::simpleRequest(link::kChannelTable));
        std::vector<link::ChannelRow> rows;
        if (reply.size() < 5) {
            ADD_FAILURE() << "short channel table";
            return rows;
        }
        // The reply is a code byte, a little-endian row count at offset 1, then 53-byte rows, so a
        // count of 2 means 5 + 106 = 111 bytes.
        const std::uint32_t n = loadLe32(reply.data() + 1);
        EXPECT_EQ(reply.size(), 5 + 53 * std::size_t{n});
        // The loop also stops where the reply runs out, so a count larger than the rows present
        // returns only the rows present.
        for (std::uint32_t i = 0; i < n && 5 + 53 * (i + 1) <= reply.size(); ++i)
            rows.push_back(link::ChannelRow::read(reply.data() + 5 + 53 * i));
        return rows;
    }

    std::vector<link::ClientRow> clientTable(Client& asker) {
        const Bytes reply = request(asker, link::simpleRequest(link::kClientTable));
        std::vector<link::ClientRow> rows;
        if (reply.size() < 5) {
            ADD_FAILURE() << "short client table";
            return rows;
        }
        const std::uint32_t n = loadLe32(reply.data() + 1);
        // Client rows are 37 bytes each, so a count of 3 means 5 + 111 = 116 bytes.
        EXPECT_EQ(reply.size(), 5 + 37 * std::size_t{n});
        for (std::uint32_t i = 0; i < n && 5 + 37 * (i + 1) <= reply.size(); ++i)
            rows.push_back(link::ClientRow::read(reply.data() + 5 + 37 * i));
        return rows;
    }

    FakeDevices devices;
    std::unique_ptr<ServerLog> log;
    std::vector<std::string> lines;
    std::vector<std::function<void()>> deferred;
    // Time under the test's control: tests advance clockNow to move the engine's clock.
    SteadyTime clockNow = SteadyTime{} + std::chrono::hours(1000);
    std::unique_ptr<RelayEngine> engine;
};

}  // namespace quarnet::test
