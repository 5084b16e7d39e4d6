// The window over a real socket: start-up values, the connection life cycle against small
// servers on 127.0.0.1 (one that answers like Quarnet, one that never answers, none at all),
// the log pane and help.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

#include "ConsoleTestSupport.h"
#include "console/HelpWindow.h"
#include "console/MainForm.h"
#include "server/RegistryKey.h"

namespace lp = quarnet::link;

namespace {

// A stand-in server that answers every request of the console's cycle like Quarnet would, or
// stays silent when told to.
class FakeServer : public QObject {
public:
    // Listening on port 0 lets the system pick a free port, which port() reads back. Each accepted
    // socket is served by serve().
    explicit FakeServer(bool answer, int eventsAfterLink = 0) : answer_(answer), flood_(eventsAfterLink) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            // The loop takes every pending connection, so peer_ ends up as the newest one and
            // dropClient closes only that one.
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                peer_ = s;
                QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { serve(s); });
            }
        });
    }
    quint16 port() const { return server_.serverPort(); }
    // Closes the connection from the server side, which the console sees as the end of its
    // session.
    void dropClient() {
        if (peer_) peer_->disconnectFromHost();
    }
    // Counts the requests answered; a silent server never raises it.
    int requests = 0;

private:
    // Takes whatever has arrived and splits it by the size requestSize gives for each leading
    // code. The size is at least one byte, so an unknown code still advances. Each request is
    // answered in order.
    void serve(QTcpSocket* s) {
        const QByteArray in = s->readAll();
        // A silent server reads and discards everything, so the console's handshake never gets a
        // reply.
        if (!answer_) return;
        for (int i = 0; i < in.size();) {
            const auto code = static_cast<std::uint8_t>(in[i]);
            const std::size_t size = std::max<std::size_t>(lp::requestSize(code), 1);
            const Bytes request(in.begin() + i, in.begin() + std::min<int>(in.size(), i + static_cast<int>(size)));
            i += static_cast<int>(size);
            ++requests;
            Bytes reply;
            switch (code) {
            case 0x00: reply = versionReplyBytes(1, 2, 0, 1); break;
            // Codes 0x10 and 0x03 are answered with the request's own bytes. The 0x03 echo is then
            // followed by flood_ event records.
            case 0x10: reply = request; break;
            case 0x03:
                reply = request;
                for (int e = 0; e < flood_; ++e)
                    quarnet::link::appendEventRecord(reply, 0, quarnet::utf8ToAnsi(QStringLiteral("Событие %1").arg(e).toStdString()));
                break;
            case 0x20:
                reply = tableReply<lp::ChannelRow>(0x20, {channelRow(1, "Прибор-1", ip(127, 0, 0, 1), 5001)});
                break;
            case 0x30:
                reply = tableReply<lp::ClientRow>(0x30, {clientRow(2, "QUVIEW", ip(127, 0, 0, 1), 40000, 2)});
                break;
            // Any other code gets the single byte 0xFF.
            default: reply = {0xFF}; break;
            }
            s->write(reinterpret_cast<const char*>(reply.data()), static_cast<qint64>(reply.size()));
        }
    }
    bool answer_;
    int flood_;
    QTcpServer server_;
    QTcpSocket* peer_ = nullptr;
};

class Window : public ::testing::Test {
protected:
    // XDG_CONFIG_HOME points at a fresh temporary folder before the frame is built, so the
    // settings each test reads and writes start out empty.
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        frame = std::make_unique<TMainFrame>();
        frame->show();
    }
    // Looks a child up by object name. A missing child fails the test but still returns null.
    template <typename T>
    T* child(const char* name) {
        T* w = frame->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Polls the log pane while processing events, and returns false if the text has not appeared
    // within ms.
    bool logHas(const QString& text, int ms = 2000) {
        return QTest::qWaitFor([&] { return frame->ConsoleText().contains(text); }, ms);
    }
    ConnectionState state() { return frame->Session().State(); }

    QTemporaryDir config;
    std::unique_ptr<TMainFrame> frame;
};

}  // namespace

TEST_F(Window, FirstStartShowsTheDefaults) {
#ifdef QUVIEW_FILE_VERSION
    // When the build defines a file version, it is inserted into the caption. Otherwise the
    // caption stops after the label, as GetVersionText does for a null text.
    EXPECT_EQ(frame->windowTitle(), "Quview Ворнекс (Версия : " QUVIEW_FILE_VERSION ")");
#else
    EXPECT_EQ(frame->windowTitle(), "Quview Ворнекс (Версия : ");
#endif
    EXPECT_EQ(child<QComboBox>("AddrEdit")->currentText(), "127.0.0.1");
    // A first start has an empty history.
    EXPECT_EQ(child<QComboBox>("AddrEdit")->count(), 0);
    EXPECT_EQ(child<QLineEdit>("PortEdit")->text(), "5100");
    EXPECT_TRUE(child<QCheckBox>("AutoRequest")->isChecked());
    EXPECT_TRUE(child<QCheckBox>("EventCheckBox")->isChecked());
    EXPECT_EQ(child<QSpinBox>("UpDown")->value(), 3);
    // The timer interval is the period in seconds times 1000.
    EXPECT_EQ(child<QTimer>("ReqTimer")->interval(), 3000);
    EXPECT_EQ(child<QTabWidget>("PageControl1")->currentIndex(), 0);
    EXPECT_EQ(child<QAction>("ConnectDisconectAction")->text(), "Подключить");
    // Every command that needs a session is disabled before connecting.
    for (const char* name : {"RequestAction", "ResetChanel", "CloseChanel", "CloseChanelInterval", "CloseClient"})
        EXPECT_FALSE(child<QAction>(name)->isEnabled()) << name;

    // Unchecking "Автозапрос" greys out the period; a new period restarts the timer.
    child<QCheckBox>("AutoRequest")->click();
    EXPECT_FALSE(child<QSpinBox>("UpDown")->isEnabled());
    child<QSpinBox>("UpDown")->setValue(10);
    // 10 s becomes 10000 ms, and the timer keeps running.
    EXPECT_EQ(child<QTimer>("ReqTimer")->interval(), 10000);
    EXPECT_TRUE(child<QTimer>("ReqTimer")->isActive());

    // The options are saved when the window closes.
    frame->close();
    // Closing the window wrote the three options, and the store is read back directly.
    auto key = quarnet::RegistryKey::Open(quarnet::UserStorePath("Quview"));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ReadDword("AutoRequest"), 0u);
    EXPECT_EQ(key->ReadDword("AutoRequestInterval"), 10u);
    EXPECT_EQ(key->ReadDword("EnableEventTranslate"), 1u);
}

TEST_F(Window, StoredSettingsAndTheHistoryDropDown) {
    // The frame built by SetUp is destroyed first, so that the new one reads the values written
    // below at construction.
    frame.reset();
    {
        auto key = quarnet::RegistryKey::Open(quarnet::UserStorePath("Quview"));
        ASSERT_TRUE(key);
        key->WriteString("ServerAddress", "gprs.example");
        key->WriteString("ServerPort", "7000");
        key->WriteDword("AutoRequest", 0);
        key->WriteDword("AutoRequestInterval", 1);
        key->WriteDword("EnableEventTranslate", 0);
        key->WriteDword("ServerListCount", 2);
        key->WriteString("Server000", "gprs.example");
        key->WriteDword("Port000", 7001);  // the stored port text wins over the history at start
        key->WriteString("Server001", "10.0.0.1");
        key->WriteDword("Port001", 5200);
    }
    frame = std::make_unique<TMainFrame>();
    auto* addr = child<QComboBox>("AddrEdit");
    auto* port = child<QLineEdit>("PortEdit");
    EXPECT_EQ(addr->currentText(), "gprs.example");
    EXPECT_EQ(port->text(), "7000");
    EXPECT_FALSE(child<QCheckBox>("AutoRequest")->isChecked());
    EXPECT_FALSE(child<QSpinBox>("UpDown")->isEnabled());
    EXPECT_FALSE(child<QCheckBox>("EventCheckBox")->isChecked());
    // The stored interval 1 gives 1000 ms, and AutoRequest 0 greys out the period.
    EXPECT_EQ(child<QTimer>("ReqTimer")->interval(), 1000);
    ASSERT_EQ(addr->count(), 2);
    // History entries are offered in stored order.
    EXPECT_EQ(addr->itemText(1), "10.0.0.1");

    addr->setCurrentIndex(1);  // choosing a remembered server offers its port
    EXPECT_EQ(port->text(), "5200");
    // Typing an address that is not in the history leaves the port field alone.
    addr->setEditText("10.9.9.9");  // an address not remembered leaves the port alone
    EXPECT_EQ(port->text(), "5200");
}

TEST_F(Window, AServerThatAnswersFillsTheTablesAndItsCloseEndsTheSession) {
    FakeServer server(true);
    // ConnectTo returns before the connect completes. The wait runs the event loop until the
    // client table arrives, which needs the whole handshake and the request cycle.
    frame->ConnectTo("127.0.0.1", QString::number(server.port()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame->Session().ClientModel().rowCount() == 1; }, 3000));
    EXPECT_EQ(state(), ConnectionState::Established);
    EXPECT_EQ(frame->Session().ChanelModel().textAt(0, 0), "Прибор-1");
    EXPECT_TRUE(logHas("Соединение установлено"));
    EXPECT_TRUE(logHas("Версия Quarnet 1.2.0.1"));
    EXPECT_TRUE(logHas("Трансляция событий сервера включена"));
    // While the session runs, the address field is locked and the button offers disconnect.
    EXPECT_FALSE(child<QComboBox>("AddrEdit")->isEnabled());
    EXPECT_EQ(child<QAction>("ConnectDisconectAction")->text(), "Отключить");
    EXPECT_TRUE(child<QAction>("RequestAction")->isEnabled());

    // The server was remembered at the connect.
    auto key = quarnet::RegistryKey::Open(quarnet::UserStorePath("Quview"));
    ASSERT_TRUE(key);
    // The connect stored the address with the server's actual port as the only history entry.
    EXPECT_EQ(key->ReadDword("ServerListCount"), 1u);
    EXPECT_EQ(key->ReadDword("Port000"), server.port());
    EXPECT_EQ(child<QComboBox>("AddrEdit")->count(), 1);

    server.dropClient();
    // Closing from the server side brings the window back to the disconnected state and re-enables
    // the address field.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state() == ConnectionState::Disconnected; }, 3000));
    EXPECT_TRUE(logHas("Соединение завершено"));
    EXPECT_TRUE(child<QComboBox>("AddrEdit")->isEnabled());
    EXPECT_EQ(child<QAction>("ConnectDisconectAction")->text(), "Подключить");
    EXPECT_EQ(frame->Session().ChanelModel().rowCount(), 1);  // the last rows stay
}

TEST_F(Window, AnEventFloodIsLoggedInFullAndTheSessionGoesOn) {
    constexpr int kEvents = 30000;  // about 450 KB right behind the events echo
    FakeServer server(true, kEvents);
    frame->ConnectTo("127.0.0.1", QString::number(server.port()));
    // The wait is long because every event must be read and logged before the last one appears.
    ASSERT_TRUE(logHas(QStringLiteral("Событие %1").arg(kEvents - 1), 20000));
    EXPECT_EQ(state(), ConnectionState::Established);
    // At least one log line per event shows that no event was lost.
    EXPECT_GE(frame->ConsoleText().count(QLatin1Char('\n')), kEvents);
    // The request cycle still runs behind the flood.
    EXPECT_TRUE(QTest::qWaitFor([&] { return frame->Session().ClientModel().rowCount() == 1; }, 5000));
}

TEST_F(Window, FailedConnectsEndDisconnectedWithTheErrorText) {
    // A port nobody listens on: bind one, read it back, close it.
    quint16 closedPort = 0;
    {
        // When probe goes out of scope it stops listening, leaving a port on which a connect is
        // refused.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    // The log shows the error code and text, and each case checks only the code prefix.
    const struct { const char* host; QString port; const char* text; } cases[] = {
        {"127.0.0.1", QString::number(closedPort), "Ошибка - 111 "},
        // A name the resolver rejects without asking any name server: no network needed.
        {"bad..host", "5100", "Ошибка - 22 "},
        {"", "5100", "Ошибка - 22 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        frame->ConnectTo(c.host, c.port);
        // Failures arrive through the event loop, hence the wait.
        ASSERT_TRUE(QTest::qWaitFor([&] { return state() == ConnectionState::Disconnected; }, 5000));
        EXPECT_TRUE(logHas(QString::fromUtf8(c.text)));
        // A connect that never succeeded is no session that ended.
        EXPECT_FALSE(frame->ConsoleText().contains("Соединение")) << frame->ConsoleText().toStdString();
        EXPECT_TRUE(child<QComboBox>("AddrEdit")->isEnabled());
        // Clearing the log keeps each case's checks to its own lines.
        child<QPlainTextEdit>("ConsoleMemo")->clear();
    }
}

TEST_F(Window, ASilentServerRunsIntoTheHandshakeLimit) {
    // The silent server accepts the TCP connection, so the connect itself succeeds and is logged.
    FakeServer server(false);
    frame->ConnectTo("127.0.0.1", QString::number(server.port()));
    ASSERT_TRUE(logHas("Соединение установлено"));
    // The limit is five seconds by design; allow for a slow machine.
    ASSERT_TRUE(logHas("Ошибка при запросе версии сервера", 15000));
    EXPECT_TRUE(logHas("Соединение завершено"));
    EXPECT_EQ(state(), ConnectionState::Disconnected);
    EXPECT_EQ(child<QAction>("ConnectDisconectAction")->text(), "Подключить");
}

TEST_F(Window, PressingTheButtonWhileConnectedDisconnects) {
    FakeServer server(true);
    frame->ConnectTo("127.0.0.1", QString::number(server.port()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return state() == ConnectionState::Established; }, 3000));
    child<QAction>("ConnectDisconectAction")->trigger();
    // Disconnecting takes effect at once, without running the event loop.
    EXPECT_EQ(state(), ConnectionState::Disconnected);
    EXPECT_TRUE(logHas("Соединение завершено"));
}

TEST_F(Window, PressingTheButtonWhileConnectingAbandonsTheAttempt) {
    FakeServer server(true);
    frame->ConnectTo("127.0.0.1", QString::number(server.port()));
    // The outcome of the connect comes through the event loop, which has not run yet.
    ASSERT_EQ(state(), ConnectionState::Connecting);
    child<QAction>("ConnectDisconectAction")->trigger();
    // The abandoned attempt still logs the end of a connection.
    EXPECT_EQ(state(), ConnectionState::Disconnected);
    EXPECT_TRUE(logHas("Соединение завершено"));
    // A new attempt works as usual.
    frame->ConnectTo("127.0.0.1", QString::number(server.port()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return state() == ConnectionState::Established; }, 3000));
    // The abandoned attempt logged no "established" line, so exactly one appears.
    EXPECT_EQ(frame->ConsoleText().count("Соединение установлено"), 1);
}

TEST_F(Window, LogLinesHelpAndDoubleClick) {
    // ConnectFailed only serves here to add a line; the log puts a prefix before " - " and the
    // text.
    frame->Session().ConnectFailed("строка");
    const QString text = frame->ConsoleText();
    EXPECT_TRUE(text.endsWith(" - строка")) << text.toStdString();
    EXPECT_FALSE(text.startsWith(" - "));

    auto* memo = child<QPlainTextEdit>("ConsoleMemo");
    // A double click in the log pane clears it.
    QTest::mouseDClick(memo->viewport(), Qt::LeftButton);
    EXPECT_TRUE(frame->ConsoleText().isEmpty());

    ASSERT_FALSE(HelpWindow::helpFolder().isEmpty());
    auto* help = frame->findChild<HelpWindow*>("HelpWindow");
    ASSERT_NE(help, nullptr);
    // Activating the frame lets the F1 key reach its help shortcut.
    QApplication::setActiveWindow(frame.get());
    QTest::keyClick(frame.get(), Qt::Key_F1);
    EXPECT_EQ(help->currentTopic(), "quview_overview.htm");
    EXPECT_TRUE(help->isVisible());
    // FormHelp with 258 and no topic name opens the introduction and returns true.
    EXPECT_TRUE(frame->FormHelp(258, ""));
    EXPECT_EQ(help->currentTopic(), "introduction.htm");
    // FormHelp returns false for another code, and also for a name that climbs out with "..".
    EXPECT_FALSE(frame->FormHelp(1, "quview_overview"));
    EXPECT_FALSE(frame->FormHelp(258, "../../etc/passwd"));
}
