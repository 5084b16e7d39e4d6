// The console's side of the client link protocol: connection state and handshake, the
// receive buffer and ProcessReplies, the records of the last full tables, the two table
// models, the request cycle, the operator's commands and sorting.
// Owned by TMainFrame and used on its thread only. It never touches a socket or a widget:
// bytes go out and lines, states and status texts come back through MonitorHost, so tests
// drive it without a server and without a display.
#pragma once

#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "console/HandleTableModel.h"
#include "console/StackBuffer.h"
#include "engine/ClientProtocol.h"

enum class ConnectionState { Disconnected = 0, Connecting = 1, ServerVersionWait = 2, ClientVersionWait = 3, Established = 4 };

// What the session needs from the window that owns it.
class MonitorHost {
public:
    virtual ~MonitorHost() = default;
    // Socket->Send of one whole message; nothing when there is no socket. Results are not used:
    // a broken connection shows up through the socket's close notification.
    virtual void SendBytes(std::span<const std::uint8_t> bytes) = 0;
    // One console line; the host puts the local time and " - " in front.
    virtual void AddConsoleLine(const QString& text) = 0;
    virtual bool EventsWanted() const = 0;        // "События сервера"
    virtual bool AutoRequestChecked() const = 0;  // "Автозапрос"
    // Closes and deletes the socket; the host then calls OnSocketClose().
    virtual void DropConnection() = 0;
    virtual void StateChanged(ConnectionState state) = 0;
    virtual void StatusBarChanged(const QString& devices, const QString& clients) = 0;
};

class MonitorSession {
public:
    // Column indexes of the two tables.
    enum ChanelColumn { ColDeviceId, ColModel, ColChanelAddress, ColEvent, ColChanelTime, ColChanelTraffic, ColChanelState };
    enum ClientColumn { ColClientId, ColClientAddress, ColClientTime, ColClientTraffic, ColClientState };

    static constexpr std::uint32_t kCountLimit = 0xFFFF0;  // a larger list count is garbage
    static constexpr int kHandshakeTicks = 50;             // 100 ms ticks from the connect

    explicit MonitorSession(MonitorHost& host);
    ~MonitorSession();

    // Four numbers of the console's own version, sent in Identify.
    void SetClientVersion(const quarnet::link::VersionBytes& version) { ClientVersion = version; }

    // Connection life cycle, called by the window.
    void BeginConnect();                        // new socket made, connect about to be issued
    void ConnectFailed(const QString& errorText);
    void Connected();                           // after the window's own steps of a good connect
    void OnSocketClose();                       // the common step back to Disconnected
    void Received(const std::uint8_t* bytes, std::size_t n);
    void TimerTimer();                          // every 100 ms: the handshake time limit

    // Commands and the request cycle.
    void SendRequest(std::uint8_t code);
    void RequestActionExecute();
    void ReqTimerTimer();
    void EventCheckBoxClick();
    void ChanelDisconnectCommand(std::uint8_t action, const std::vector<std::uint32_t>& selectedHandles);
    void CloseClientExecute(const std::vector<std::uint32_t>& selectedHandles);

    // Header clicks of the two tables.
    void ChanelListViewColumnClick(int column);
    void ClientListViewColumnClick(int column);
    // Comparison of two rows by sort code (0..6 devices, 7..11 clients, +256 reversed).
    int CompareChanelRows(int row1, int row2, int code) const;
    int CompareClientRows(int row1, int row2, int code) const;

    ConnectionState State() const { return state_; }
    bool FullListWanted() const { return fullListWanted_; }
    int HandshakeTicks() const { return handshakeTicks_; }
    const std::map<std::uint32_t, quarnet::link::ChannelRow>& ChanelData() const { return chanelData_; }
    const std::map<std::uint32_t, quarnet::link::ClientRow>& ClientData() const { return clientData_; }
    HandleTableModel& ChanelModel() { return *chanelModel_; }
    HandleTableModel& ClientModel() { return *clientModel_; }
    const StackBuffer& RxBuffer() const { return rxBuffer_; }

private:
    void SetState(ConnectionState state);
    void ProcessReplies();
    // Handles one complete message of the Established state.
    void HandleEstablished(const std::uint8_t* message, std::size_t size);
    void ApplyChannelTable(const std::uint8_t* rows, std::uint32_t n);
    void ApplyClientTable(const std::uint8_t* rows, std::uint32_t n);
    void ApplyChannelStatus(const std::uint8_t* rows, std::uint32_t n);
    void ApplyClientStatus(const std::uint8_t* rows, std::uint32_t n);
    void UpdateChanelRow(const quarnet::link::ChannelStatusRow& status);
    void UpdateClientRow(const quarnet::link::ClientStatusRow& status);
    void FillChanelRow(std::vector<QString>& texts, const quarnet::link::ChannelRow& record,
                       const quarnet::link::ClientRow* client);
    void FillClientRow(std::vector<QString>& texts, const quarnet::link::ClientRow& record,
                       const quarnet::link::ChannelRow* channel);
    void RebuildTables();
    void UpdateStatusBar();
    struct SortKey;
    SortKey ChanelSortKey(int row, int column) const;
    SortKey ClientSortKey(int row, int column) const;
    static int CompareKeys(const SortKey& a, const SortKey& b, int code);
    void SortTable(HandleTableModel& model, int code, bool chanel);

    MonitorHost& host_;
    ConnectionState state_ = ConnectionState::Disconnected;
    int handshakeTicks_ = 0;
    StackBuffer rxBuffer_;
    quarnet::link::VersionBytes ClientVersion{};
    std::map<std::uint32_t, quarnet::link::ChannelRow> chanelData_;
    std::map<std::uint32_t, quarnet::link::ClientRow> clientData_;
    bool fullListWanted_ = false;
    std::uint32_t chanelRx_ = 0, chanelTx_ = 0, clientRx_ = 0, clientTx_ = 0;  // wrap like the server's
    std::unique_ptr<HandleTableModel> chanelModel_;
    std::unique_ptr<HandleTableModel> clientModel_;
    int chanelSortColumn_ = -1;
    bool chanelReversed_ = false;
    int clientSortColumn_ = -1;
    bool clientReversed_ = false;
};
