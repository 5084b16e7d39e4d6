// Helpers shared by the console tests: a recording host for MonitorSession and builders for
// the server's replies.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>
#include <vector>

#include "console/MonitorSession.h"
#include "engine/ClientProtocol.h"
#include "socket/ByteOrder.h"
#include "socket/SysUtil.h"

using Bytes = std::vector<std::uint8_t>;

// Records instead of acting: each call the session makes on its host lands in a public field, so a
// test can compare what was sent, logged and shown after feeding bytes.
class RecordingHost : public MonitorHost {
public:
    // Each SendBytes call becomes its own entry, so a test can count the messages the session
    // wrote as well as compare their bytes.
    void SendBytes(std::span<const std::uint8_t> bytes) override { sent.emplace_back(bytes.begin(), bytes.end()); }
    void AddConsoleLine(const QString& text) override { lines.push_back(text); }
    bool EventsWanted() const override { return events; }
    bool AutoRequestChecked() const override { return autoRequest; }
    // Calls back into the session the way a closing socket would, so the session runs its close
    // path within this same call; session must be set first, as Console does in its constructor,
    // or only the count grows.
    void DropConnection() override {
        ++drops;
        if (session) session->OnSocketClose();
    }
    void StateChanged(ConnectionState state) override { states.push_back(state); }
    void StatusBarChanged(const QString& devices, const QString& clients) override {
        statusDevices = devices;
        statusClients = clients;
    }

    MonitorSession* session = nullptr;
    std::vector<Bytes> sent;
    QStringList lines;
    std::vector<ConnectionState> states;
    QString statusDevices, statusClients;
    // Both start true; tests set them false to reach the paths where events are not wanted or
    // automatic requests are unchecked.
    bool events = true;
    bool autoRequest = true;
    int drops = 0;
};

// Joins the parts in order into one stream, so a test can feed several messages as a single read.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Test texts are written in UTF-8 and reach the wire as Windows-1251 through the same conversion
// the programs use.
inline Bytes ansiBytes(const char* utf8) {
    const std::string a = quarnet::utf8ToAnsi(utf8);
    return Bytes(a.begin(), a.end());
}

inline Bytes versionReplyBytes(std::uint8_t a = 1, std::uint8_t b = 2, std::uint8_t c = 0, std::uint8_t d = 1) {
    const auto r = quarnet::link::versionReply({a, b, c, d});
    return Bytes(r.begin(), r.end());
}

// The session's own Identify message as the server echoes it back; the handshake takes it as the
// answer to its Identify.
inline Bytes identifyEcho() {
    return quarnet::link::identify(quarnet::link::kindCode("QUVIEW"), {1, 2, 0, 1});
}

inline Bytes linkEcho(const char* keyword) { return quarnet::link::linkRequest(keyword); }

// The whole buffer is sized and zeroed first: a header with the code and the row count, then each
// row written at its fixed size RowT::kSize, one after another.
template <typename RowT>
Bytes tableReply(std::uint8_t code, const std::vector<RowT>& rows) {
    Bytes out(quarnet::link::kTableHeaderSize + rows.size() * RowT::kSize);
    quarnet::link::writeTableHeader(out.data(), code, static_cast<std::uint32_t>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].write(out.data() + 5 + i * RowT::kSize);
    return out;
}

inline Bytes eventRecord(const char* utf8Text, std::uint8_t code = 0) {
    Bytes out;
    quarnet::link::appendEventRecord(out, code, quarnet::utf8ToAnsi(utf8Text));
    return out;
}

// Model, version and counters are fixed; only handle, ID, address, port and the bound client vary.
// A non-zero clientHandle also sets linkFlag, so the row describes a device bound to that client.
inline quarnet::link::ChannelRow channelRow(std::uint32_t handle, const char* id, std::uint32_t address,
                                            std::uint16_t port, std::uint32_t clientHandle = 0) {
    quarnet::link::ChannelRow r;
    r.device.modelIndex = 4;
    r.device.modelCode = {'P', '0', '4', '1'};
    r.device.modelSuffix = {1, 0};
    r.device.version = {2, 3};
    r.device.deviceId = quarnet::link::deviceIdField(quarnet::utf8ToAnsi(id));
    r.device.linkFlag = clientHandle ? 1 : 0;
    r.address = address;
    r.port = port;
    r.seconds = 61;
    r.received = 100;
    r.sent = 700;
    r.handle = handle;
    r.clientHandle = clientHandle;
    return r;
}

// mode and channelHandle describe what the client is doing: clientRow(9, "ZELTAR", ..., 1, 7) is
// shown as bound to the device of channel 7.
inline quarnet::link::ClientRow clientRow(std::uint32_t handle, const char* kind, std::uint32_t address,
                                          std::uint16_t port, std::uint8_t mode = 0, std::uint32_t channelHandle = 0) {
    quarnet::link::ClientRow r;
    r.kind = quarnet::link::kindCode(kind);
    r.version = {1, 1, 5, 11};
    r.address = address;
    r.port = port;
    r.seconds = 3600;
    r.mode = mode;
    r.received = 10;
    r.sent = 20;
    r.handle = handle;
    r.channelHandle = channelHandle;
    return r;
}

inline std::uint32_t ip(int a, int b, int c, int d) {
    return quarnet::ipv4FromOctets(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                   static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d));
}

// A session with a recording host, connected and through the handshake.
struct Console {
    RecordingHost host;
    MonitorSession session{host};

    Console() { host.session = &session; }
    void feed(const Bytes& b) { session.Received(b.data(), b.size()); }
    // Runs the whole handshake with the default replies, then clears what it produced, so a test
    // sees only the effects of its own feeds.
    void establish() {
        session.BeginConnect();
        session.Connected();
        feed(versionReplyBytes());
        feed(identifyEcho());
        host.sent.clear();
        host.lines.clear();
    }
    // The text of one column, top row first.
    QStringList column(HandleTableModel& m, int col) const {
        QStringList out;
        for (int r = 0; r < m.rowCount(); ++r) out << m.textAt(r, col);
        return out;
    }
};
