// quarnet: the relay server. With no mode argument it runs as the systemd service (or installs
// or removes it with "/install" and "/uninstall"); "/app" and "/config" are the windows.
#include "server/EngineStarter.h"
#include "server/RegistryKey.h"
#include "server/ServiceGprs.h"
#include "server/ServiceNaming.h"
#include "server/ServiceUnit.h"
#include "server/StartupMode.h"

#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <exception>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace quarnet;

constexpr const char* kUsage =
    "Usage: quarnet [/app | /config | /install | /uninstall]\n"
    "Relays bytes between GPRS metering devices (UDP) and their client programs (TCP).\n"
    "\n"
    "  (no argument)  run the service in the foreground until SIGTERM or SIGINT;\n"
    "                 settings: $QUARNET_SYSCONFDIR/<service>.toml (default /etc/quarnet)\n"
    "  /install       install and enable the systemd unit <service>.service\n"
    "  /uninstall     disable and remove the unit\n"
    "  /app           run the relay in a tray window\n"
    "  /config        configure the installed service in a window\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "The service is named GprsService unless $QUARNET_SYSCONFDIR/srvcfg.ini renames it\n"
    "(section [Name], keys ServiceName and DisplayName).\n";

void printError(const std::string& text) {
    std::fprintf(stderr, "quarnet: %s\n", text.c_str());
}

int runService(const ServiceNames& names) {
    // Blocked before any thread starts, so every thread inherits the mask and only sigwait
    // below receives the stop request; no work happens in a signal handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    link::VersionBytes version{};
    VersionText(CompiledFileVersion(), version);
    StoreServerVersion(version);

    TGprsService service(names, StartQuarnetEngine, WriteLineToStderr);
    std::string error;
    if (!service.ServiceStart(&error)) {
        printError(error);
        return 1;
    }
    // Wait for the stop request; once a second also look whether the engine died on its own,
    // so that systemd sees a failed service instead of one that runs but serves nobody.
    const timespec check{1, 0};
    for (;;) {
        const int received = sigtimedwait(&stopSignals, nullptr, &check);
        if (received == SIGTERM || received == SIGINT) break;
        if (auto failure = service.EngineFailure()) {
            printError(*failure);
            service.ServiceStop();
            return 1;
        }
    }
    service.ServiceStop();
    return 0;
}

}  // namespace

static int run(int argc, char** argv) {
    // Started with a standard descriptor closed, the engine's first socket would take its number
    // and log lines meant for standard error would go to devices or clients.
    for (;;) {
        const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0) break;
        if (fd > STDERR_FILENO) {
            ::close(fd);
            break;
        }
        ::fcntl(fd, F_SETFD, 0);   // keeps standing in for 0, 1 or 2, also for systemctl
    }
    std::setlocale(LC_ALL, "");
    // A client that disconnects while the server writes to it, or a closed standard error,
    // must not end the server.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string_view> args(argv + 1, argv + argc);
    const CommandLine line = ParseCommandLine(args);
    if (line.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (line.version) {
        const auto version = CompiledFileVersion();
        std::printf("quarnet %s\n", version ? std::string(*version).c_str() : "(no version information)");
        return 0;
    }
    if (line.mode != StartupMode::Service) {
        printError(std::string("this build has no windows yet; ") +
                   (line.mode == StartupMode::TrayApp ? "/app" : "/config") + " is not available");
        return 2;
    }

    std::string error;
    const auto names = ReadServiceNames(SrvcfgIniPath(), &error);
    if (!names) {
        printError(error);
        return 1;
    }
    switch (line.action) {
    case ServiceAction::Install:
        if (!InstallService(*names, UnitPlaces::FromEnvironment(), &error)) {
            printError("cannot install service " + names->name + ": " + error);
            return 1;
        }
        std::printf("Service %s (%s) installed and enabled.\n", names->name.c_str(), names->displayName.c_str());
        return 0;
    case ServiceAction::Uninstall:
        if (!UninstallService(*names, UnitPlaces::FromEnvironment(), &error)) {
            printError("cannot uninstall service " + names->name + ": " + error);
            return 1;
        }
        std::printf("Service %s uninstalled.\n", names->name.c_str());
        return 0;
    case ServiceAction::Run:
        break;
    }
    return runService(*names);
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        printError(e.what());
    } catch (...) {
        printError("unexpected failure");
    }
    return 1;
}
