// quview: the monitor console of a Quarnet server.
#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <cstdio>
#include <cstring>
#include <exception>

#include "console/MainForm.h"

namespace {

// Printed for --help, and after the error line for any unknown argument.
const char* kUsage =
    "Использование: quview [--connect АДРЕС:ПОРТ] [--screenshot ФАЙЛ.png]\n"
    "  --version              показать версию и выйти\n"
    "  --connect АДРЕС:ПОРТ   подключиться к серверу сразу после запуска\n"
    "  --screenshot ФАЙЛ      сохранить снимок окна после первого обновления таблиц и выйти\n";

// Qt treats an exception that leaves an event handler as undefined behaviour: the last line of
// defence shows it the way the console shows any other failure, then carries on.
class ConsoleApplication : public QApplication {
public:
    using QApplication::QApplication;
    // Exceptions from any event handler stop here: a std::exception shows its text, anything else
    // an empty message. false is returned as if the event went unhandled, so the event loop keeps
    // running.
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            QMessageBox::critical(nullptr, QStringLiteral("Quview"), QString::fromLocal8Bit(e.what()));
        } catch (...) {
            QMessageBox::critical(nullptr, QStringLiteral("Quview"), QString());
        }
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    QString connectTo, screenshot;
    // Arguments are checked before QApplication exists, so --version and --help print and exit
    // without a window. Any other argument, Qt's own options included, ends with exit code 2.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
#ifdef QUVIEW_FILE_VERSION
            std::printf("quview %s\n", QUVIEW_FILE_VERSION);
#else
            std::printf("quview (нет информации о версии)\n");
#endif
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // A --connect or --screenshot with no value after it falls through to the unknown-argument
        // case.
        if (std::strcmp(argv[i], "--connect") == 0 && i + 1 < argc) {
            connectTo = QString::fromLocal8Bit(argv[++i]);
        } else if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) {
            screenshot = QString::fromLocal8Bit(argv[++i]);
        } else {
            std::fprintf(stderr, "quview: неизвестный параметр %s\n%s", argv[i], kUsage);
            return 2;
        }
    }

    ConsoleApplication app(argc, argv);
    TMainFrame frame;
    frame.show();
    if (!screenshot.isEmpty()) frame.ScreenshotWhenFilled(screenshot, 20000);
    if (!connectTo.isEmpty()) {
        // The last colon splits host from port, so "host:5100" gives host and 5100. A text with no
        // colon, or whose only colon is at index 0, goes whole as the host with port 5100.
        const int colon = connectTo.lastIndexOf(QLatin1Char(':'));
        if (colon > 0) frame.ConnectTo(connectTo.left(colon), connectTo.mid(colon + 1));
        else frame.ConnectTo(connectTo, QStringLiteral("5100"));
    }
    return app.exec();
}
