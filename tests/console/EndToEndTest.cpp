// The window against the real quarnet server in service mode, on 127.0.0.1 and ports the
// system just handed out: handshake, both tables, a channel command, closing a client, and
// the server stopping under the console.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTableView>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <list>
#include <memory>

#include "ConsoleTestSupport.h"
#include "console/MainForm.h"
#include "engine/Crc16.h"

namespace {

// Binding port 0 makes the system pick a free port; the socket closes on return, so the port is
// free again for the server.
quint16 freePort(bool udp) {
    if (udp) {
        QUdpSocket s;
        s.bind(QHostAddress::LocalHost, 0);
        return s.localPort();
    }
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// A 28-byte identification datagram: fixed leading bytes, the Device ID in the 16 bytes from
// offset 10 (zero-padded, cut at 16 characters), and the CRC-16 of the first 26 bytes, low byte
// first.
QByteArray identification(const char* deviceId) {
    std::uint8_t d[28] = {0x00, 'R', 'K', '2', '1', 1, 2, 3, 4, 0x01};
    for (std::size_t i = 0; deviceId[i] && i < 16; ++i) d[10 + i] = static_cast<std::uint8_t>(deviceId[i]);
    const std::uint16_t crc = quarnet::CalcCrc16(d, 26);
    d[26] = static_cast<std::uint8_t>(crc & 0xFF);
    d[27] = static_cast<std::uint8_t>(crc >> 8);
    return QByteArray(reinterpret_cast<const char*>(d), 28);
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // etc holds the server's settings file (through QUARNET_SYSCONFDIR), run is its working
        // directory, and config serves the console as XDG_CONFIG_HOME.
        QDir(dir.path()).mkpath("etc");
        QDir(dir.path()).mkpath("run");
        QDir(dir.path()).mkpath("config");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QUARNET_SYSCONFDIR", dir.filePath("etc"));
        // Standard error is decoded as UTF-8 and searched for Russian texts, so the server must
        // write UTF-8.
        env.insert("LC_ALL", "C.UTF-8");
        server.setProcessEnvironment(env);
        server.setWorkingDirectory(dir.filePath("run"));
        // Standard error stays apart from standard output, since only standard error is searched
        // for the server's messages.
        server.setProcessChannelMode(QProcess::SeparateChannels);
        // A port that was free a moment ago may be taken by another program before the server
        // binds it; the server then logs EXCEPTION, and the next try takes other ports.
        for (int attempt = 0; attempt < 3 && !started; ++attempt) startServer();
        ASSERT_TRUE(started) << stderrText().toStdString();

        // Set before TMainFrame is constructed, so whatever the window reads or writes from then
        // on stays in the temporary directory.
        qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
        frame = std::make_unique<TMainFrame>();
        frame->show();
    }
    // Each try takes fresh ports, rewrites the settings file with them, starts the server and
    // waits for its started line. A failed ASSERT here marks the test failed and returns from this
    // helper only; an EXCEPTION in the log stops the server and leaves started false for the next
    // try.
    void startServer() {
        udpPort = freePort(true);
        tcpPort = freePort(false);
        QFile store(dir.filePath("etc/GprsService.toml"));
        ASSERT_TRUE(store.open(QIODevice::WriteOnly | QIODevice::Truncate));
        store.write(QStringLiteral("UdpIpAddress = \"127.0.0.1\"\nClientIpAddress = \"127.0.0.1\"\n"
                                   "UdpPort = \"%1\"\nTcpClientPort = \"%2\"\n")
                        .arg(udpPort)
                        .arg(tcpPort)
                        .toUtf8());
        store.close();
        // err holds all of standard error read so far; clearing it keeps an earlier try's
        // EXCEPTION from failing this one.
        err.clear();
        server.start(QStringLiteral(QUARNET_BINARY), {});
        ASSERT_TRUE(server.waitForStarted(5000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return stderrText().contains("Сервер запущен"); }, 5000))
            << stderrText().toStdString();
        if (!stderrText().contains("EXCEPTION")) {
            started = true;
            return;
        }
        // Terminate, then kill after 5 s; the last wait lets the process end before the same
        // QProcess is started again.
        server.terminate();
        if (!server.waitForFinished(5000)) server.kill();
        server.waitForFinished(2000);
    }
    void TearDown() override {
        frame.reset();
        if (server.state() != QProcess::NotRunning) {
            server.terminate();
            if (!server.waitForFinished(5000)) server.kill();
            server.waitForFinished(2000);
        }
    }
    // Reads standard error piece by piece: each call appends what arrived since the last one and
    // returns the whole text, so a search also finds lines read by an earlier call.
    QString stderrText() {
        err += QString::fromUtf8(server.readAllStandardError());
        return err;
    }
    // The list keeps each socket at its place as more are added and open until the fixture ends;
    // the wait ends once the server's standard error names the ID.
    void sendDevice(const char* id) {
        // Every device has an address of its own.
        QUdpSocket& device = deviceSockets.emplace_back();
        device.writeDatagram(identification(id), QHostAddress::LocalHost, udpPort);
        ASSERT_TRUE(QTest::qWaitFor([&] { return stderrText().contains(id); }, 3000)) << stderrText().toStdString();
    }
    // qWaitFor keeps processing events while it polls, so the window's socket goes on receiving
    // until the text appears or ms milliseconds pass.
    bool logHas(const QString& text, int ms = 3000) {
        return QTest::qWaitFor([&] { return frame->ConsoleText().contains(text); }, ms);
    }
    // Index of the first row whose column holds exactly text, or -1 if none does.
    int rowWith(HandleTableModel& m, int column, const QString& text) {
        for (int r = 0; r < m.rowCount(); ++r)
            if (m.textAt(r, column) == text) return r;
        return -1;
    }

    QTemporaryDir dir;
    quint16 udpPort = 0, tcpPort = 0;
    QProcess server;
    bool started = false;
    QString err;
    std::list<QUdpSocket> deviceSockets;
    std::unique_ptr<TMainFrame> frame;
};

}  // namespace

// The client table must hold two rows: the console itself and a raw TCP socket that never sends
// anything.
TEST_F(EndToEnd, MonitorsCommandsAndFollowsTheServerStopping) {
    sendDevice("E2E-DEV-1");
    QTcpSocket other;  // a client that never identifies itself
    other.connectToHost(QHostAddress::LocalHost, tcpPort);
    ASSERT_TRUE(other.waitForConnected(3000));

    frame->ConnectTo("127.0.0.1", QString::number(tcpPort));
    HandleTableModel& devices = frame->Session().ChanelModel();
    HandleTableModel& clients = frame->Session().ClientModel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return clients.rowCount() == 2 && devices.rowCount() == 1; }, 5000))
        << frame->ConsoleText().toStdString();
    EXPECT_TRUE(logHas("Версия Quarnet "));
    EXPECT_TRUE(logHas("Трансляция событий сервера включена"));
    EXPECT_EQ(devices.textAt(0, 0), "E2E-DEV-1");
    EXPECT_EQ(devices.textAt(0, 1), "RK-21.1.2 ver3.4");
    EXPECT_EQ(devices.textAt(0, 3), "Входящий звонок");
    EXPECT_EQ(devices.textAt(0, 6), "Прибор свободен");
    // The client rows are found by content, not position: the other client by its own local port.
    const QString otherAddress = QStringLiteral("127.0.0.1:%1").arg(other.localPort());
    const int otherRow = rowWith(clients, 1, otherAddress);
    ASSERT_GE(otherRow, 0);
    EXPECT_EQ(clients.textAt(otherRow, 0), "Неизвестный клиент 0.0.0.0");
    EXPECT_EQ(clients.textAt(otherRow, 4), "Клиент свободен");
    // With exactly two client rows, the console's row is whichever one is not the other's.
    const int ownRow = otherRow == 0 ? 1 : 0;
#ifdef QUVIEW_FILE_VERSION
    // The console's row shows the version it sent in its Identify.
    EXPECT_EQ(clients.textAt(ownRow, 0), "Quview " QUVIEW_FILE_VERSION);
#else
    EXPECT_EQ(clients.textAt(ownRow, 0), "Quview 0.0.0.0");  // Identify carries 0.0.0.0 without a version
#endif
    EXPECT_EQ(clients.textAt(ownRow, 4), "Режим трансляции событий");

    // A device that turns up now is announced by an event line.
    sendDevice("E2E-DEV-2");
    EXPECT_TRUE(logHas("E2E-DEV-2"));

    // Reset the first device's channel from the context menu action.
    auto* chanelView = frame->findChild<QTableView*>("ChanelListView");
    // The action works on the selected row, so the device's row is selected first.
    chanelView->selectRow(rowWith(devices, 0, "E2E-DEV-1"));
    frame->findChild<QAction*>("ResetChanel")->trigger();
    EXPECT_TRUE(logHas("Соединение с прибором ID - E2E-DEV-1 сброшено"));

    // Close the other client.
    auto* clientView = frame->findChild<QTableView*>("ClientListView");
    clientView->selectRow(rowWith(clients, 1, otherAddress));
    frame->findChild<QAction*>("CloseClient")->trigger();
    EXPECT_TRUE(logHas("Отключен клиент. Адрес - " + otherAddress));
    // The server must really close the socket, not only report it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return other.state() == QAbstractSocket::UnconnectedState; }, 3000));

    // The server stops: the console goes back to Disconnected.
    server.terminate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame->Session().State() == ConnectionState::Disconnected; }, 10000))
        << frame->ConsoleText().toStdString();
    EXPECT_TRUE(logHas("Соединение завершено"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.state() == QProcess::NotRunning; }, 5000));
}

#ifdef QUARNET_DEVSIM_BINARY
// Built only when the simulator binary is available.
TEST_F(EndToEnd, ClosingADeviceIsConfirmedOnceTheDeviceAnswers) {
    // A simulated device answers the server's disconnect command; only then does the server
    // confirm, and the console writes its line.
    QProcess sim;
    // One simulated device, IDs starting with SIM-, sending to the server's UDP port every 500 ms
    // for at most 60 s.
    sim.start(QStringLiteral(QUARNET_DEVSIM_BINARY),
              {"--server", QStringLiteral("127.0.0.1:%1").arg(udpPort), "--count", "1", "--id-prefix", "SIM-",
               "--period-ms", "500", "--duration-s", "60", "--quiet"});
    ASSERT_TRUE(sim.waitForStarted(5000));
    // The first simulated device is SIM-1; waiting for the server to name it makes sure the device
    // is known before the console connects.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stderrText().contains("SIM-1"); }, 5000)) << stderrText().toStdString();

    frame->ConnectTo("127.0.0.1", QString::number(tcpPort));
    HandleTableModel& devices = frame->Session().ChanelModel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return devices.rowCount() == 1; }, 5000)) << frame->ConsoleText().toStdString();
    // The only device row, so it is SIM-1.
    frame->findChild<QTableView*>("ChanelListView")->selectRow(0);
    frame->findChild<QAction*>("CloseChanel")->trigger();
    EXPECT_TRUE(logHas("Прибор c ID - SIM-1 отключен", 5000)) << frame->ConsoleText().toStdString();

    // Stopped here, since the simulator would otherwise keep sending.
    sim.terminate();
    if (!sim.waitForFinished(5000)) sim.kill();
    sim.waitForFinished(2000);
}
#endif
