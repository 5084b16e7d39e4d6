// The console's receive buffer and reply processing: server bytes split over any number of
// reads, in every connection state, with the console's timers and commands in between.
#include <fuzzer/FuzzedDataProvider.h>

#include "console/MonitorSession.h"
#include "engine/ClientProtocol.h"

namespace lp = quarnet::link;

namespace {

// A MonitorHost that discards console lines, state changes and status-bar texts and only counts
// sent bytes. The fuzzer can toggle the two checkbox answers the session asks for.
class Host : public MonitorHost {
public:
    MonitorSession* session = nullptr;
    bool events = true, autoRequest = true;
    std::size_t sentBytes = 0;
    void SendBytes(std::span<const std::uint8_t> bytes) override { sentBytes += bytes.size(); }
    void AddConsoleLine(const QString&) override {}
    bool EventsWanted() const override { return events; }
    bool AutoRequestChecked() const override { return autoRequest; }
    // A dropped connection is fed back to the session as its socket closing, within the same call,
    // so the session's close path is exercised rather than skipped.
    void DropConnection() override {
        if (session) session->OnSocketClose();
    }
    void StateChanged(ConnectionState) override {}
    void StatusBarChanged(const QString&, const QString&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Host host;
    // The host must hold the session pointer before any input is fed, since DropConnection may be
    // called from inside Received.
    MonitorSession session(host);
    host.session = &session;
    session.SetClientVersion({1, 1, 5, 11});
    // Connecting and then connected puts the session in the state it has right after a real
    // connect, before any server bytes arrive.
    session.BeginConnect();
    session.Connected();
    if (in.ConsumeBool()) {   // a server that passes the handshake, so the tables are reached
        const auto version = lp::versionReply({1, 2, 0, 3});
        session.Received(version.data(), version.size());
        const auto identify = lp::identify(lp::kindCode("QUVIEW"), {1, 1, 5, 11});
        session.Received(identify.data(), identify.size());
    }
    for (int op = 0; op < 64 && in.remaining_bytes() > 0; ++op) {
        switch (in.ConsumeIntegralInRange(0, 9)) {
            // The default case takes picks 0 to 4, so half of all operations are server reads of 1
            // to 300 bytes.
            default: {   // one read from the server
                const auto chunk = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(1, 300));
                session.Received(chunk.data(), chunk.size());
                break;
            }
            case 5: session.TimerTimer(); break;
            case 6: session.ReqTimerTimer(); break;
            case 7:
                host.events = in.ConsumeBool();
                session.EventCheckBoxClick();
                break;
            case 8: {
                // The range includes -1, so the sort handlers also receive an index below zero.
                const int column = in.ConsumeIntegralInRange(-1, 7);
                if (in.ConsumeBool()) session.ChanelListViewColumnClick(column);
                else session.ClientListViewColumnClick(column);
                break;
            }
            case 9: {
                // Every handle now in the channel table and the client table is passed on, so the
                // commands act on rows the session really holds; either list may be empty.
                std::vector<std::uint32_t> handles;
                for (const auto& [handle, row] : session.ChanelData()) handles.push_back(handle);
                session.ChanelDisconnectCommand(in.ConsumeIntegralInRange<std::uint8_t>(0, 3), handles);
                std::vector<std::uint32_t> clients;
                for (const auto& [handle, row] : session.ClientData()) clients.push_back(handle);
                session.CloseClientExecute(clients);
                break;
            }
        }
    }
    return 0;
}
