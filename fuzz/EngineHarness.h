// A relay engine with recording fakes for its two network doors and a hand-driven clock,
// for the fuzz targets. One harness per input; single-threaded; nothing touches a real socket.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/ClientProtocol.h"
#include "engine/Crc16.h"
#include "engine/RelayEngine.h"
#include "engine/ServerLog.h"
#include "socket/ByteOrder.h"

namespace quarnet::fuzz {

using Bytes = std::vector<std::uint8_t>;

// A broken harness or a broken engine invariant: libFuzzer reports it as a crash with the input.
#define QUARNET_FUZZ_CHECK(cond) \
    do {                         \
        if (!(cond)) __builtin_trap(); \
    } while (0)

struct Devices : DeviceLink {
    std::set<std::int64_t> heardFrom;   // address keys that sent the engine anything
    std::size_t sent = 0;
    void sendTo(std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t>) override {
        // The server only ever answers an address it has heard from.
        QUARNET_FUZZ_CHECK(heardFrom.count(MakeAddressKey(address, port)) == 1);
        ++sent;
    }
};

// What one fake connection saw; outlives the session that owned the link.
struct Wire {
    Bytes received;
    std::size_t room = std::numeric_limits<std::size_t>::max();
    bool broken = false;
    bool closed = false;
};

struct FakeLink : ClientLink {
    std::shared_ptr<Wire> wire;
    explicit FakeLink(std::shared_ptr<Wire> w) : wire(std::move(w)) {}
    long send(std::span<const std::uint8_t> bytes) override {
        QUARNET_FUZZ_CHECK(!wire->closed);   // nothing may be written after close()
        if (wire->broken) return -1;
        const std::size_t n = std::min(wire->room, bytes.size());
        wire->received.insert(wire->received.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        wire->room -= n;
        return static_cast<long>(n);
    }
    void close() override { wire->closed = true; }
};

class Harness {
public:
    struct Client {
        TCP_CLIENT* session = nullptr;   // valid only while !wire->closed
        std::shared_ptr<Wire> wire;
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        bool alive() const { return session && !wire->closed; }
    };

    explicit Harness(EngineSettings settings = {60, false}) : log_("", false) {
        engine_ = std::make_unique<RelayEngine>(
            settings, devices_, log_, [this](std::function<void()> f) { deferred_.push_back(std::move(f)); },
            [this] { return now_; });
    }
    ~Harness() {
        engine_->ReleaseAllChannels();
        engine_->CloseAllClients();
        settle();
    }

    RelayEngine& engine() { return *engine_; }
    Devices& devices() { return devices_; }

    // What the engine loop does after every dispatch.
    void settle() {
        while (!deferred_.empty()) {
            auto run = std::move(deferred_);
            deferred_.clear();
            for (auto& f : run) f();
        }
    }

    void datagram(std::uint32_t address, std::uint16_t port, const Bytes& bytes) {
        if (bytes.empty()) return;   // the loop drops empty reads before the engine sees them
        devices_.heardFrom.insert(MakeAddressKey(address, port));
        engine_->HandleDatagram(address, port, bytes);
        settle();
    }
    void tick() {
        now_ += std::chrono::seconds(1);
        engine_->TimerTick();
        settle();
    }
    Client connect(std::uint32_t address, std::uint16_t port) {
        Client c;
        c.wire = std::make_shared<Wire>();
        c.address = address;
        c.port = port;
        c.session = engine_->AcceptClient(std::make_unique<FakeLink>(c.wire), address, port);
        settle();
        return c;
    }
    void clientSends(Client& c, const Bytes& bytes) {
        if (!c.alive() || bytes.empty()) return;
        engine_->ClientReadHandler(*c.session, bytes);
        settle();
    }
    void clientCloses(Client& c) {
        if (!c.alive()) return;
        engine_->ClientCloseHandler(*c.session);
        settle();
    }
    void setRoom(Client& c, std::size_t room) {
        c.wire->room = room;
        if (room > 0 && c.alive()) {
            engine_->ClientWriteHandler(*c.session);
            settle();
        }
    }

    static Bytes identification(const char* model, const std::string& id) {
        Bytes d(28, 0);
        for (int i = 0; i < 4; ++i) d[1 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(model[i]);
        d[5] = 1;
        d[7] = 2;
        for (std::size_t i = 0; i < 16 && i < id.size(); ++i) d[10 + i] = static_cast<std::uint8_t>(id[i]);
        storeLe16(d.data() + 26, CalcCrc16(d.data(), 26));
        return d;
    }
    static Bytes commandAnswer(std::uint8_t code) {
        Bytes d{0x02, code, 0, 0};
        storeLe16(d.data() + 2, CalcCrc16(d.data(), 2));
        return d;
    }

private:
    Devices devices_;
    ServerLog log_;
    std::vector<std::function<void()>> deferred_;
    SteadyTime now_{};
    std::unique_ptr<RelayEngine> engine_;
};

// Splits a stream that must hold only whole server messages (no relay data); false at the
// first byte that starts no message, or when the stream ends inside one.
inline bool wellFormedReplies(const Bytes& s) {
    std::size_t at = 0;
    while (at < s.size()) {
        const std::size_t left = s.size() - at;
        const std::uint8_t* p = s.data() + at;
        std::size_t size = 0;
        switch (p[0]) {
            case link::kVersion: size = link::kVersionReplySize; break;
            case link::kDeviceCount: size = link::kDeviceCountReplySize; break;
            case link::kDeviceList:
                if (left < link::kDeviceListHeaderSize) return false;
                size = link::kDeviceListHeaderSize + std::size_t{loadLe32(p + 2)} * link::DeviceRecord::kSize;
                break;
            case link::kLink: size = 17; break;
            case link::kChannelCommand: size = 18; break;
            case link::kEvent:
                if (left < link::kEventHeaderSize) return false;
                size = link::kEventHeaderSize + loadLe16(p + 2);
                break;
            case link::kIdentify: size = 11; break;
            case link::kCloseClient: size = 7; break;
            case link::kChannelTable:
            case link::kChannelStatus:
            case link::kClientTable:
            case link::kClientStatus:
                if (left < link::kTableHeaderSize) return false;
                size = link::kTableHeaderSize + std::size_t{loadLe32(p + 1)} * link::tableRowSize(p[0]);
                break;
            case link::kError: size = 1; break;
            default: return false;
        }
        if (size > left) return false;
        at += size;
    }
    return true;
}

}  // namespace quarnet::fuzz
