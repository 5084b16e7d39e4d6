/*
 * Checks the service layer at three levels. TGprsService reads its store and starts an engine
 * through an injected EngineStarter, which FakeEngines replaces to record the arguments and count
 * stops. UnitFileText renders the systemd unit, and its escaping and refusals are checked on the
 * returned text. InstallFixture runs the real binary with /install, /uninstall and other options.
 * Its environment points config, unit and log folders at a temporary folder and swaps systemctl
 * for a shell script that records each call, so files and calls can be checked afterwards.
 */
#include "server/ServiceGprs.h"
#include "server/ServiceUnit.h"
#include "server/StartupMode.h"
#include "ChildProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace quarnet;
using quarnet::test::EnvGuard;
using quarnet::test::readFile;
using quarnet::test::runProgram;
using quarnet::test::TempDir;
using quarnet::test::writeFile;

namespace {

// Holds one set of arguments given to the starter, compared field by field with a case's
// expectation.
struct EngineCall {
    std::string udpIp, clientIp;
    std::uint16_t udpPort = 0, tcpPort = 0, timeout = 0;
    std::string logFile;
    bool enableLog = false, changeAddr = false;
};

// Records how the service constructs and stops its engine.
struct FakeEngines {
    // Holds one entry per engine created. The starter appends to it only when it returns a handle.
    std::vector<EngineCall> started;
    // Counts destroyed handles, which is how a stopped engine shows up here.
    int stopped = 0;
    // When set, the starter returns nullptr, as an engine that could not start.
    bool refuse = false;

    // Each handle holds this by reference, so a value set after start shows through EngineFailure
    // at once.
    std::optional<std::string> failure;

    // Keeps references into FakeEngines, so a FakeEngines must outlive every service that uses its
    // starter.
    struct Handle : EngineHandle {
        Handle(int& stops, const std::optional<std::string>& failure) : stops_(stops), failure_(failure) {}
        ~Handle() override { ++stops_; }
        std::optional<std::string> Failure() const override { return failure_; }
        int& stops_;
        const std::optional<std::string>& failure_;
    };

    // The returned lambda captures this and ignores its LogSink argument.
    EngineStarter starter() {
        return [this](const std::string& udpIp, const std::string& clientIp, std::uint16_t udpPort,
                      std::uint16_t tcpPort, std::uint16_t timeout, const std::string& logFile, bool enableLog,
                      bool changeAddr, LogSink) -> std::unique_ptr<EngineHandle> {
            if (refuse) return nullptr;
            started.push_back({udpIp, clientIp, udpPort, tcpPort, timeout, logFile, enableLog, changeAddr});
            return std::make_unique<Handle>(stopped, failure);
        };
    }
};

}  // namespace

TEST(GprsService, StartsOneEngineWithTheStoredSettings) {
    TempDir dir;
    // Points the service's config folder at the temporary folder for this test only.
    EnvGuard sysconf("QUARNET_SYSCONFDIR", dir.path().c_str());
    // With no LogFile in the store, the default log path is this working folder plus
    // "/quarnet.log".
    const std::string cwd = CurrentFolder();
    const struct {
        const char* why;
        const char* store;   // nullptr: no file at all
        EngineCall expected;
    } cases[] = {
        {"no store file", nullptr, {"127.0.0.1", "127.0.0.1", 5000, 5100, 60, cwd + "/quarnet.log", false, false}},
        {"values of the wrong type",
         "UdpPort = 6000\nEnableLog = \"1\"\nChangeClientAddr = true\n",
         {"127.0.0.1", "127.0.0.1", 5000, 5100, 60, cwd + "/quarnet.log", false, false}},
        {"every value set",
         "UdpIpAddress = \"\"\nClientIpAddress = \"0.0.0.0\"\nUdpPort = \"70000\"\nTcpClientPort = \"$1400\"\n"
         "TimeoutChanel = \"-1\"\nLogFile = \"/l/q.log\"\nEnableLog = 1\nChangeClientAddr = 5\n",
         {"", "0.0.0.0", 4464, 5120, 65535, "/l/q.log", true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Removes the previous case's store, so a nullptr case really has no file.
        fs::remove(dir / "Relay.toml");
        if (c.store) writeFile(dir / "Relay.toml", c.store);
        FakeEngines engines;
        {
            // The store is read from Relay.toml, matching the first name given.
            TGprsService service(ServiceNames{"Relay", "R"}, engines.starter(), nullptr);
            std::string error;
            ASSERT_TRUE(service.ServiceStart(&error)) << error;
            // A second start returns true and creates no second engine.
            EXPECT_TRUE(service.ServiceStart(&error)) << "a second start leaves the engine running";
            ASSERT_EQ(engines.started.size(), 1u);
            const EngineCall& e = engines.started[0];
            const EngineCall& x = c.expected;
            EXPECT_EQ(e.udpIp, x.udpIp);
            EXPECT_EQ(e.clientIp, x.clientIp);
            EXPECT_EQ(e.udpPort, x.udpPort);
            EXPECT_EQ(e.tcpPort, x.tcpPort);
            EXPECT_EQ(e.timeout, x.timeout);
            EXPECT_EQ(e.logFile, x.logFile);
            EXPECT_EQ(e.enableLog, x.enableLog);
            EXPECT_EQ(e.changeAddr, x.changeAddr);
            EXPECT_TRUE(service.Running());
            EXPECT_FALSE(service.EngineFailure());
            // Set after start, the failure reaches the service through the handle's reference.
            engines.failure = "boom";
            EXPECT_EQ(service.EngineFailure(), "boom");
            // Stopping destroys the handle, which the fake counts, and clears the reported
            // failure.
            service.ServiceStop();
            EXPECT_FALSE(service.EngineFailure());
            EXPECT_EQ(engines.stopped, 1);
            EXPECT_FALSE(service.Running());
        }
        // Destroying the stopped service must not stop the engine again.
        EXPECT_EQ(engines.stopped, 1) << "stopped twice";
        EXPECT_EQ(fs::exists(dir / "Relay.toml"), c.store != nullptr) << "the service never writes its store";
    }
}

TEST(GprsService, NoEngineWhenTheStoreCannotBeOpened) {
    TempDir dir;
    EnvGuard sysconf("QUARNET_SYSCONFDIR", dir.path().c_str());
    // Two numbers after one = on the second line is a TOML syntax error.
    writeFile(dir / "Relay.toml", "UdpPort = \"5000\"\nTcpClientPort = 5100 5100\n");
    FakeEngines engines;
    TGprsService service(ServiceNames{"Relay", "R"}, engines.starter(), nullptr);
    std::string error;
    EXPECT_FALSE(service.ServiceStart(&error));
    // The error must point at the file and line as path:2:.
    EXPECT_NE(error.find((dir / "Relay.toml").string() + ":2:"), std::string::npos) << error;
    EXPECT_TRUE(engines.started.empty());
    EXPECT_FALSE(service.Running());

    // With no store file the defaults load, but a starter that returns nullptr must still make the
    // start fail.
    FakeEngines refusing;
    refusing.refuse = true;
    fs::remove(dir / "Relay.toml");
    TGprsService noEngine(ServiceNames{"Relay", "R"}, refusing.starter(), nullptr);
    EXPECT_FALSE(noEngine.ServiceStart(&error));
    EXPECT_FALSE(noEngine.Running());
}

TEST(ServiceUnit, UnitTextQuotesWhatSystemdWouldExpand) {
    UnitPlaces places;
    places.logDir = "/var/log/quarnet";
    std::string error;
    // The exe path has a blank, double quotes, $, % and a backslash. The expected ExecStart shows
    // the whole path in double quotes, with quotes and backslashes escaped by a backslash and $
    // and % doubled. % in the description is doubled too.
    const auto text = UnitFileText(ServiceNames{"Relay", "Реле 100%"}, "/opt/my q/\"bin\"/$HOME%n\\quarnet",
                                   places, &error);
    ASSERT_TRUE(text) << error;
    for (const char* line : {
             "# Ожидает подключение приборов через интернет по GPRS каналу и позволяет осуществить "
             "соединение с ними\n",
             "\nDescription=Реле 100%%\n",
             "\nExecStart=\"/opt/my q/\\\"bin\\\"/$$HOME%%n\\\\quarnet\"\n",
             "\nWorkingDirectory=/var/log/quarnet\n",
             "\nLogsDirectory=quarnet\n",
             "\nSyslogIdentifier=Relay\n",
             "\nWantedBy=multi-user.target\n",
         }) {
        EXPECT_NE(text->find(line), std::string::npos) << "missing: " << line << "\nin:\n" << *text;
    }
    // With no sysconfDir, no Environment line is written.
    EXPECT_EQ(text->find("Environment="), std::string::npos);

    places.logDir = "/srv/quarnet logs";
    places.sysconfDir = "/srv/conf";
    const auto moved = UnitFileText(ServiceNames{"Relay", "R"}, "/usr/bin/quarnet", places, &error);
    ASSERT_TRUE(moved) << error;
    // A set sysconfDir becomes a quoted Environment line, and the log folder becomes
    // WorkingDirectory unquoted even with a blank.
    EXPECT_NE(moved->find("\nEnvironment=\"QUARNET_SYSCONFDIR=/srv/conf\"\n"), std::string::npos) << *moved;
    EXPECT_NE(moved->find("\nWorkingDirectory=/srv/quarnet logs\n"), std::string::npos) << *moved;
    EXPECT_EQ(moved->find("LogsDirectory"), std::string::npos) << "systemd only creates folders in /var/log";

    const struct {
        const char* why;
        ServiceNames names;
        fs::path exe;
        fs::path logDir;
    } refused[] = {
        {"relative program", {"Relay", "R"}, "quarnet", "/var/log/q"},
        {"new line in the program path", {"Relay", "R"}, "/bin/q\nExecStartPre=/bin/sh", "/var/log/q"},
        {"relative log folder", {"Relay", "R"}, "/bin/q", "log"},
        {"new line in the display name", {"Relay", "R\nExecStartPre=/bin/sh"}, "/bin/q", "/var/log/q"},
        {"unsafe service name", {"../x", "R"}, "/bin/q", "/var/log/q"},
    };
    // Each refused input must yield no text and a non-empty error.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.why);
        UnitPlaces p;
        p.logDir = c.logDir;
        error.clear();
        EXPECT_FALSE(UnitFileText(c.names, c.exe, p, &error));
        EXPECT_FALSE(error.empty());
    }
}

namespace {

// A stand-in for systemctl that appends its arguments to a file and exits with $STANDIN_EXIT.
class InstallFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "etc");
        const fs::path script = dir / "systemctl";
        // Appends all arguments of each call as one line to $STANDIN_RECORD, then exits with
        // $STANDIN_EXIT or 0.
        writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$STANDIN_RECORD\"\nexit \"${STANDIN_EXIT:-0}\"\n");
        ::chmod(script.c_str(), 0755);
        // These variables redirect config, unit folder, log folder and systemctl into the
        // temporary folder.
        env = {
            {"QUARNET_SYSCONFDIR", (dir / "etc").string()},
            {"QUARNET_UNITDIR", (dir / "units").string()},
            {"QUARNET_LOGDIR", (dir / "log/quarnet").string()},
            {"QUARNET_SYSTEMCTL", script.string()},
            {"STANDIN_RECORD", (dir / "calls").string()},
            {"STANDIN_EXIT", "0"},
        };
    }
    quarnet::test::RunResult quarnet(const std::string& arg) { return runProgram({QUARNET_BINARY, arg}, env); }
    // Returns empty text when systemctl was never called.
    std::string calls() { return fs::exists(dir / "calls") ? readFile(dir / "calls") : std::string(); }
    std::vector<std::string> unitFiles() {
        std::vector<std::string> names;
        if (fs::exists(dir / "units")) {
            for (const auto& e : fs::directory_iterator(dir / "units")) names.push_back(e.path().filename());
        }
        return names;
    }

    TempDir dir;
    std::map<std::string, std::string> env;
};

}  // namespace

TEST_F(InstallFixture, InstallAndUninstallTheUnitUnderTheIniName) {
    writeFile(dir / "etc/srvcfg.ini", "[Name]\nServiceName=Quarnet\n");
    auto r = quarnet("/install");
    ASSERT_EQ(r.code, 0) << r.err;
    // Install writes the unit first, then runs daemon-reload and enable in that order.
    EXPECT_EQ(calls(), "daemon-reload\nenable -- Quarnet.service\n");
    EXPECT_TRUE(fs::is_directory(dir / "log/quarnet"));
    const std::string unit = readFile(dir / "units/Quarnet.service");
    // ExecStart must hold the binary's canonical absolute path.
    const std::string self = fs::canonical(QUARNET_BINARY).string();
    EXPECT_NE(unit.find("\nExecStart=\"" + self + "\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nDescription=Quarnet\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nSyslogIdentifier=Quarnet\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nWorkingDirectory=" + (dir / "log/quarnet").string() + "\n"), std::string::npos);
    EXPECT_NE(unit.find("\nEnvironment=\"QUARNET_SYSCONFDIR=" + (dir / "etc").string() + "\"\n"),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "units/Quarnet.service").c_str(), &st), 0);
    // Neither group nor others may have write permission on the unit file.
    EXPECT_EQ(st.st_mode & 0022, 0u) << "unit file writable by others";

    fs::remove(dir / "calls");
    r = quarnet("/install");
    // A second install fails without calling systemctl.
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("already installed"), std::string::npos) << r.err;
    EXPECT_EQ(calls(), "");

    r = quarnet("/uninstall");
    ASSERT_EQ(r.code, 0) << r.err;
    // Uninstall runs the calls in reverse order, disable before daemon-reload, and removes the
    // unit.
    EXPECT_EQ(calls(), "disable -- Quarnet.service\ndaemon-reload\n");
    EXPECT_TRUE(unitFiles().empty());

    fs::remove(dir / "calls");
    r = quarnet("/uninstall");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("not installed"), std::string::npos) << r.err;
    EXPECT_EQ(calls(), "");
}

// With no srvcfg.ini the unit is named GprsService.
TEST_F(InstallFixture, DefaultNamesWithoutIniFile) {
    auto r = quarnet("/install");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(unitFiles(), std::vector<std::string>{"GprsService.service"});
    EXPECT_NE(readFile(dir / "units/GprsService.service").find("\nDescription=Quarnet Ворнекс\n"),
              std::string::npos);
}

// Whether systemctl cannot be run or exits non-zero, install must fail with that reason and leave
// no unit file.
TEST_F(InstallFixture, FailuresAreClearAndLeaveNoUnit) {
    const struct {
        const char* why;
        const char* systemctl;   // nullptr: the stand-in
        const char* exitCode;
        const char* expected;
    } cases[] = {
        {"systemctl missing", "/nonexistent/systemctl", "0", "cannot run /nonexistent/systemctl"},
        {"systemctl refuses", nullptr, "1", "exited with status 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        env["QUARNET_SYSTEMCTL"] = c.systemctl ? std::string(c.systemctl) : (dir / "systemctl").string();
        env["STANDIN_EXIT"] = c.exitCode;
        const auto r = quarnet("/install");
        EXPECT_NE(r.code, 0);
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        EXPECT_TRUE(unitFiles().empty());
    }
    // An uninstall that systemctl refuses keeps the unit.
    env["QUARNET_SYSTEMCTL"] = (dir / "systemctl").string();
    env["STANDIN_EXIT"] = "0";
    ASSERT_EQ(quarnet("/install").code, 0);
    // Only the uninstall call fails here, after a successful install.
    env["STANDIN_EXIT"] = "3";
    const auto r = quarnet("/uninstall");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("exited with status 3"), std::string::npos) << r.err;
    EXPECT_EQ(unitFiles(), std::vector<std::string>{"GprsService.service"});
}

TEST_F(InstallFixture, UnsafeIniNamesWriteNothing) {
    // The three names hold path parts, a leading dash and a display name ending in a backslash.
    for (const char* ini : {"[Name]\nServiceName=../../escape\n", "[Name]\nServiceName=-x\n",
                            "[Name]\nServiceName=ok\nDisplayName=x\\\n"}) {
        SCOPED_TRACE(ini);
        writeFile(dir / "etc/srvcfg.ini", ini);
        // Every mode, including a plain start with an empty argument, must refuse the name, exit
        // with 1 and write nothing.
        for (const char* arg : {"/install", "/uninstall", ""}) {
            SCOPED_TRACE(arg);
            const auto r = quarnet(arg);
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
        }
        EXPECT_EQ(calls(), "");
        EXPECT_FALSE(fs::exists(dir / "units"));
        EXPECT_FALSE(fs::exists(dir / "escape.service"));
        EXPECT_FALSE(fs::exists(dir / "etc/../../escape.toml"));
    }
}

TEST(QuarnetProgram, HelpVersionAndWindowModes) {
    TempDir dir;
    const std::map<std::string, std::string> env{{"QUARNET_SYSCONFDIR", dir.path().string()}};
    auto r = runProgram({QUARNET_BINARY, "--version"}, env);
    EXPECT_EQ(r.code, 0);
    // --version prints the compiled numbers, or a fixed line when the build has none.
    EXPECT_EQ(r.out, CompiledFileVersion() ? "quarnet 1.2.0.1\n" : "quarnet (no version information)\n");
    r = runProgram({QUARNET_BINARY, "--help"}, env);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Usage: quarnet"), std::string::npos);
    for (const char* mode : {"/app", "/config"}) {
        SCOPED_TRACE(mode);
        r = runProgram({QUARNET_BINARY, mode}, env);
        // The window modes exit with 2 and leave the config folder untouched.
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("no windows"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << "a window mode touched the service's folder";
}

TEST_F(InstallFixture, SystemdAcceptsTheUnit) {
    const char* analyze = "/usr/bin/systemd-analyze";
    // Skipped when systemd-analyze is not installed as an executable.
    if (::access(analyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    // The display name mixes % , quotes and $ so that the unit's escaping is checked by systemd
    // itself.
    writeFile(dir / "etc/srvcfg.ini", "[Name]\nServiceName=Relay\nDisplayName=Реле 100% \"x\" $HOME\n");
    auto r = quarnet("/install");
    ASSERT_EQ(r.code, 0) << r.err;
    r = runProgram({analyze, "verify", (dir / "units/Relay.service").string()}, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // A verify that passes but prints warnings on stderr still fails.
    EXPECT_EQ(r.err, "") << "systemd warns about the unit";
}
