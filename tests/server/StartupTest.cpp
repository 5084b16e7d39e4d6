/*
 * Tests the startup decisions: which mode and service action the arguments select, which service
 * and display names srvcfg.ini sets, which names are accepted, and how a file version becomes
 * caption text and four version bytes. Each test runs a table of cases through one function, and
 * SCOPED_TRACE labels every case so a failure names its input. The file tests only work on
 * temporary folders from TempDir, so every case starts from a fresh srvcfg.ini written with
 * writeFile.
 */
#include "server/ServiceNaming.h"
#include "server/StartupMode.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace quarnet;
using quarnet::test::TempDir;
using quarnet::test::writeFile;

// The table fixes the rules: the first exact, case-sensitive "/app" or "/config" picks the mode. A
// mode argument forces ServiceAction::Run even after "/install". "/install" and "/uninstall"
// change the action only while the mode stays Service, and with both present Install is expected.
// Any other argument is skipped, so "x" or "junk" before a switch changes nothing.
TEST(CommandLine, FirstModeArgumentDecides) {
    const struct {
        std::vector<std::string_view> args;
        StartupMode mode;
        ServiceAction action;
    } cases[] = {
        {{}, StartupMode::Service, ServiceAction::Run},
        {{"/app"}, StartupMode::TrayApp, ServiceAction::Run},
        {{"/config"}, StartupMode::ConfigWindow, ServiceAction::Run},
        {{"/app", "/config"}, StartupMode::TrayApp, ServiceAction::Run},
        {{"/config", "/app"}, StartupMode::ConfigWindow, ServiceAction::Run},
        {{"x", "/config"}, StartupMode::ConfigWindow, ServiceAction::Run},
        {{"/install", "/app"}, StartupMode::TrayApp, ServiceAction::Run},
        {{"/APP"}, StartupMode::Service, ServiceAction::Run},
        {{"/Config"}, StartupMode::Service, ServiceAction::Run},
        {{"app"}, StartupMode::Service, ServiceAction::Run},
        {{"/app "}, StartupMode::Service, ServiceAction::Run},
        {{"/install"}, StartupMode::Service, ServiceAction::Install},
        {{"/uninstall"}, StartupMode::Service, ServiceAction::Uninstall},
        {{"/uninstall", "/install"}, StartupMode::Service, ServiceAction::Install},
        {{"junk", "/uninstall"}, StartupMode::Service, ServiceAction::Uninstall},
    };
    // Every table case is expected to leave help and version unset; the two flags are checked
    // after the loop.
    for (const auto& c : cases) {
        std::string shown;
        // Joins the arguments with spaces for the trace, so a failing case prints, for example,
        // "/install /app ".
        for (auto a : c.args) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        const CommandLine line = ParseCommandLine(c.args);
        EXPECT_EQ(line.mode, c.mode);
        EXPECT_EQ(line.action, c.action);
        EXPECT_FALSE(line.help);
        EXPECT_FALSE(line.version);
    }
    // "--help" is recognised even after a mode argument, and "--version" on its own sets version.
    const std::vector<std::string_view> help{"/app", "--help"};
    EXPECT_TRUE(ParseCommandLine(help).help);
    const std::vector<std::string_view> version{"--version"};
    EXPECT_TRUE(ParseCommandLine(version).version);
}

// A [Name] section only counts once it holds a key=value line. An empty section, or one with only
// a key and no '=', keeps the module defaults. Once it counts, any key it does not set falls back
// to "Quarnet", not to the module default.
TEST(ServiceNames, IniSectionRenamesTheService) {
    // The defaults expected when no usable [Name] section exists; the same pair is expected from
    // ReadServiceNames when the file is missing.
    const ServiceNames module{"GprsService", "Quarnet Ворнекс"};
    const struct {
        const char* why;
        const char* ini;
        ServiceNames expected;
    } cases[] = {
        {"no section", "[Other]\nServiceName=X\n", module},
        {"empty section", "[Name]\n\n; comment\n[Other]\nA=1\n", module},
        {"only a line without '='", "[Name]\nServiceName\n", module},
        {"only ServiceName", "[Name]\nServiceName=Relay1\n", {"Relay1", "Quarnet"}},
        {"only DisplayName", "[Name]\nDisplayName=Реле\n", {"Quarnet", "Реле"}},
        {"only another key", "[Name]\nComment=x\n", {"Quarnet", "Quarnet"}},
        {"both, blanks and CR LF", "\xEF\xBB\xBF[ Name ]\r\n  ServiceName = Relay-2 \r\nDisplayName=\"Реле 2\"\r\n",
         {"Relay-2", "Реле 2"}},
        {"names ignore case", "[name]\nservicename=R3\nDISPLAYNAME=D3\n", {"R3", "D3"}},
        {"first key wins", "[Name]\nServiceName=A\nServiceName=B\n[Name]\nServiceName=C\nDisplayName=D\n",
         {"A", "D"}},
        {"empty value", "[Name]\nServiceName=\n", {"", "Quarnet"}},
    };
    // ServiceNamesFromIni applies no safety check, so the "empty value" case yields an empty
    // service name here, while ReadServiceNames would refuse it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(ServiceNamesFromIni(IniFile(c.ini)), c.expected);
    }
}

TEST(ServiceNames, ReadsTheFileAndRefusesUnsafeNames) {
    TempDir dir;
    std::string error;
    // A missing file is not an error: the call succeeds and returns the defaults.
    auto missing = ReadServiceNames(dir / "srvcfg.ini", &error);
    ASSERT_TRUE(missing) << error;
    EXPECT_EQ(*missing, (ServiceNames{"GprsService", "Quarnet Ворнекс"}));

    // Windows wrote srvcfg.ini in Windows-1251.
    writeFile(dir / "srvcfg.ini", "[Name]\nServiceName=Relay\nDisplayName=\xD0\xE5\xEB\xE5\n");
    // The display name bytes are not UTF-8, so they are expected to be read as Windows-1251 and
    // come back as the UTF-8 text compared below.
    auto ansi = ReadServiceNames(dir / "srvcfg.ini", &error);
    ASSERT_TRUE(ansi) << error;
    EXPECT_EQ(ansi->displayName, "Реле");

    // Service names may use letters, digits, '_', '-', '.' and ':'. They may not start with '.' or
    // '-', hold "..", be empty, or use any other character. Length is checked at the limit: 247
    // characters pass and 248 fail.
    const struct {
        std::string name;
        bool safe;
    } names[] = {
        {"Quarnet", true},          {"GprsService", true},    {"relay_1-a.b:c", true},
        {"a..b", false},            {"../etc/passwd", false}, {"a/b", false},
        {".hidden", false},         {"-h", false},            {"--root=x", false},
        {"", false},                {"with space", false},    {"tab\there", false},
        {"esc\x1b[31m", false},     {"Служба", false},        {"a@b", false},
        {"a\\x2f", false},          {"%n", false},            {"a$b", false},
        {"*", false},               {std::string(247, 'a'), true},
        {std::string(248, 'a'), false},
    };
    // Each name is checked twice: directly with CheckServiceName, and through a file, so
    // ReadServiceNames must refuse exactly the names the check refuses.
    for (const auto& c : names) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!CheckServiceName(c.name).has_value(), c.safe);
        // Rewrites the same file each round; writeFile truncates, so the previous case's name is
        // gone.
        writeFile(dir / "srvcfg.ini", "[Name]\nServiceName=" + c.name + "\n");
        error.clear();
        const auto read = ReadServiceNames(dir / "srvcfg.ini", &error);
        EXPECT_EQ(read.has_value(), c.safe);
        if (!c.safe) {
            // A refusal names the full path of the file it read, so the message can be traced to
            // srvcfg.ini.
            EXPECT_NE(error.find((dir / "srvcfg.ini").string()), std::string::npos) << error;
            // The escape case carries ESC followed by "[31m"; the message must not copy that
            // control character into a terminal.
            EXPECT_EQ(error.find('\x1b'), std::string::npos) << "control character echoed";
        }
    }

    // Display names are looser than service names: spaces, '%', Cyrillic, inner backslashes and
    // the empty string pass. A trailing backslash and control characters such as 0x01 or 0x7f
    // fail.
    const struct {
        const char* display;
        bool safe;
    } displays[] = {
        {"Quarnet Ворнекс", true}, {"100% up", true}, {"a\\b", true}, {"", true},
        {"ends\\", false},         {"x\x01y", false}, {"x\x7fy", false},
    };
    for (const auto& c : displays) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(!CheckDisplayName(c.display).has_value(), c.safe);
    }
}

// An existing path that cannot be read as a file must fail, unlike a missing file, and the error
// must mention the file name.
TEST(ServiceNames, UnreadableFileIsAnError) {
    TempDir dir;
    std::filesystem::create_directory(dir / "srvcfg.ini");   // exists, cannot be read as a file
    std::string error;
    EXPECT_FALSE(ReadServiceNames(dir / "srvcfg.ini", &error));
    EXPECT_NE(error.find("srvcfg.ini"), std::string::npos) << error;
}

// The caption text always repeats the version string as given. The bytes come from up to four
// dot-separated fields, each kept as its low byte: 300 gives 44, -1 gives 255, 4294967297 gives 1.
// Missing or empty fields give 0, so "2" becomes {2,0,0,0} and "1..2.3" becomes {1,0,2,3}. Without
// version information the text stops after the colon and the bytes are left untouched.
TEST(VersionText, BuildsTheCaptionTextAndTheVersionBytes) {
    const struct {
        std::optional<std::string_view> fileVersion;
        const char* text;
        link::VersionBytes bytes;
    } cases[] = {
        {"1.1.6.9", "(Версия : 1.1.6.9)", {1, 1, 6, 9}},
        {"1.2.0.1", "(Версия : 1.2.0.1)", {1, 2, 0, 1}},
        {"300.2.-1.7", "(Версия : 300.2.-1.7)", {44, 2, 255, 7}},
        {" 1. 2.3", "(Версия :  1. 2.3)", {1, 2, 3, 0}},
        {"1..2.3", "(Версия : 1..2.3)", {1, 0, 2, 3}},
        {"2", "(Версия : 2)", {2, 0, 0, 0}},
        {"", "(Версия : )", {0, 0, 0, 0}},
        {"4294967297.1.1.1", "(Версия : 4294967297.1.1.1)", {1, 1, 1, 1}},
        {std::nullopt, "(Версия : ", {7, 7, 7, 7}},   // no version information: bytes unchanged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Seeded with 7s so the no-version case can prove the bytes were not written, and every
        // other case that they were fully overwritten.
        link::VersionBytes bytes{7, 7, 7, 7};
        EXPECT_EQ(VersionText(c.fileVersion, bytes), c.text);
        EXPECT_EQ(bytes, c.bytes);
    }
    // The project version as compiled in, or the "no version information" path of a build
    // made with QUARNET_VERSION_INFO=OFF.
    link::VersionBytes compiled{};
    const std::string text = VersionText(CompiledFileVersion(), compiled);
    if (CompiledFileVersion()) {
        EXPECT_EQ(text, "(Версия : 1.2.0.1)");
        EXPECT_EQ(compiled, (link::VersionBytes{1, 2, 0, 1}));
    } else {
        EXPECT_EQ(text, "(Версия : ");
        EXPECT_EQ(compiled, (link::VersionBytes{0, 0, 0, 0}));
    }
}
