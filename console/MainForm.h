// TMainFrame, Quview's only window: the request bar, the device and client tables, the log
// pane and the status bar, and the one connection to a server.
// Lives on the GUI thread, which also runs the socket layer's event loop (through a
// QSocketNotifier on its descriptor), so socket handlers, timers and control events never
// overlap. The window only forwards: protocol, tables and settings logic is MonitorSession's
// and ConsoleSettings'.
#pragma once

#include <QMainWindow>
#include <QString>

#include <netinet/in.h>

#include <list>
#include <memory>

#include "console/ConsoleSettings.h"
#include "console/MonitorSession.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSocketNotifier;
class QSpinBox;
class QTableView;
class QTabWidget;
class QTimer;
class HelpWindow;

namespace quarnet {
class TAsyncSocket;
class TSyncSocket;
}  // namespace quarnet

class TMainFrame : public QMainWindow, private MonitorHost {
    Q_OBJECT
public:
    explicit TMainFrame(QWidget* parent = nullptr);
    ~TMainFrame() override;

    // For the command line: fill address and port, then press the connect button.
    void ConnectTo(const QString& address, const QString& port);
    // The help hook: command 258 asks for the topic named by data ("introduction" when empty).
    bool FormHelp(int command, const QString& data);
    // Saves a picture of the window once the first refresh cycle after the handshake is shown,
    // then quits; gives up after deadlineMs.
    void ScreenshotWhenFilled(const QString& file, int deadlineMs);

    MonitorSession& Session() { return *session_; }
    QString ConsoleText() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // MonitorHost
    void SendBytes(std::span<const std::uint8_t> bytes) override;
    void AddConsoleLine(const QString& text) override;
    bool EventsWanted() const override;
    bool AutoRequestChecked() const override;
    void DropConnection() override;
    void StateChanged(ConnectionState state) override;
    void StatusBarChanged(const QString& devices, const QString& clients) override;

    void createActions();
    void createControls();
    void connectControls();
    void FormCreate();
    void FillServerCombo();
    void AddrEditChange(const QString& text);
    void ConnectDisconectActionExecute();
    void OnSocketConnect(quarnet::TAsyncSocket& sender, int error);
    void OnSocketRead(quarnet::TAsyncSocket& sender, int error);
    void OnSocketClose(quarnet::TAsyncSocket& sender, int error);
    void SaveConnectionSettings();
    // The server's IPv4 address: a dotted address, else the first address of the name.
    static bool ResolveServer(const std::string& host, std::uint16_t port, sockaddr_in& address);
    void AutoRequestClick();
    void UpDownChangingEx(int position);
    void ChanelDisconnectCommand(std::uint8_t action);
    void CloseClientExecute();
    std::vector<std::uint32_t> SelectedHandles(QTableView* view) const;
    void MaybeTakeScreenshot();

    std::unique_ptr<MonitorSession> session_;
    std::unique_ptr<quarnet::TSyncSocket> Socket;
    QSocketNotifier* loopNotifier_ = nullptr;
    ConsoleSettings settings_;

    QAction* ConnectDisconectAction = nullptr;
    QAction* RequestAction = nullptr;
    QAction* ResetChanel = nullptr;
    QAction* CloseChanel = nullptr;
    QAction* CloseChanelInterval = nullptr;
    QAction* CloseClient = nullptr;
    QComboBox* AddrEdit = nullptr;
    QLineEdit* PortEdit = nullptr;
    QCheckBox* AutoRequest = nullptr;
    QSpinBox* UpDown = nullptr;
    QCheckBox* EventCheckBox = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QTableView* ChanelListView = nullptr;
    QTableView* ClientListView = nullptr;
    QPlainTextEdit* ConsoleMemo = nullptr;
    QLabel* StatusPanel0 = nullptr;
    QLabel* StatusPanel1 = nullptr;
    QTimer* Timer = nullptr;
    QTimer* ReqTimer = nullptr;
    HelpWindow* help_ = nullptr;

    QString screenshotFile_;
    int refreshesSinceHandshake_ = 0;
};
