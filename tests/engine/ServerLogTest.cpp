// The log file: six tab-separated columns ended by CR LF, appended line by line, never fatal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/ServerLog.h"
#include "socket/SysUtil.h"

namespace quarnet {
namespace {

namespace fs = std::filesystem;

// Gives each test its own new folder under the system temporary directory and removes the folder
// with everything in it after the test.
class ServerLogFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the trailing XXXXXX in the string's own buffer, so after the call
        // `pattern` holds the name of the folder it created; if it fails, the ASSERT stops SetUp
        // before `dir` is set.
        std::string pattern = (fs::temp_directory_path() / "engine-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Reads in binary mode so the CR LF endings reach the comparisons unchanged.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir;
};

// The message columns go in through utf8ToAnsi, and the expected line holds the original UTF-8
// text, so composeLine must convert them back; the six columns are joined by tabs and no line end
// is added.
TEST(ServerLog, LineHasSixColumnsAndConvertsToUtf8) {
    const std::string line = ServerLog::composeLine("16.12.2026", "13:05:00", "CLIENT",
                                                    utf8ToAnsi("Зелтар 1.0.0.0"), utf8ToAnsi("Клиент отключен"), "");
    EXPECT_EQ(line, "16.12.2026\t13:05:00\tCLIENT\tЗелтар 1.0.0.0\tКлиент отключен\t");
    // An empty line still has its five separators.
    EXPECT_EQ(ServerLog::composeLine("", "", "", "", "", ""), "\t\t\t\t\t");
}

TEST(ServerLog, NetworkTextsCannotForgeColumnsOrLines) {
    // A Device ID is whatever the device sent.
    const std::string line = ServerLog::composeLine("d", "t", "ID\tX\r\nY", "who", "m", "x");
    EXPECT_EQ(line, "d\tt\tID?X??Y\twho\tm\tx");
}

TEST_F(ServerLogFile, AppendsLinesWithCrLfAndTheSinkSeesThemToo) {
    const fs::path file = dir / "quarnet.log";
    std::vector<std::string> seen;
    {
        ServerLog log(file.string(), true);
        // The sink gets each composed line as written, so the test can compare the file with it
        // byte for byte.
        log.setSink([&](const std::string& l) { seen.push_back(l); });
        log.WriteLog("SERVER", "", utf8ToAnsi("Сервер запущен"), "details");
        log.WriteLog("SERVER", "", utf8ToAnsi("Сервер остановлен"), "");
    }
    // A second run appends after what is there.
    ServerLog again(file.string(), true);
    again.setSink([&](const std::string& l) { seen.push_back(l); });
    again.WriteLog("CLIENT", "", "m", "");

    const std::string text = read(file);
    ASSERT_EQ(seen.size(), 3u);
    // Each sink line appears in the file followed by CR LF, so the sink gets the line without its
    // ending; the reopened log added its line after the first two instead of truncating the file.
    EXPECT_EQ(text, seen[0] + "\r\n" + seen[1] + "\r\n" + seen[2] + "\r\n");
    // The empty second argument of WriteLog is the fourth column, which leaves two tabs in a row
    // after SERVER.
    EXPECT_NE(seen[0].find("\tSERVER\t\tСервер запущен\tdetails"), std::string::npos);
    EXPECT_TRUE(seen[1].ends_with("\tСервер остановлен\t"));
    EXPECT_TRUE(text.ends_with("\tCLIENT\t\tm\t\r\n"));
    // Date and time are the locale's short date and long time of the moment of the call.
    const auto stamp = [](std::time_t t) {
        std::tm local{};
        localtime_r(&t, &local);
        char buffer[128];
        std::strftime(buffer, sizeof buffer, "%x\t%X\t", &local);
        return std::string(buffer);
    };
    // The moments before and after the call bracket it, so a line written just as the second
    // changes still matches one of the two stamps built with the locale's %x and %X.
    const std::time_t before = std::time(nullptr);
    // Logging to the file is switched off here, yet the sink still receives the line.
    ServerLog clock(file.string(), false);
    clock.setSink([&](const std::string& l) { seen.push_back(l); });
    clock.WriteLog("SERVER", "", "m", "");
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(seen.back().starts_with(stamp(before)) || seen.back().starts_with(stamp(after))) << seen.back();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The lambda reads the umask by setting it to 0 and restoring it at once; with umask 022 the
    // expected mode is 0644, and with 077 it is 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { const mode_t m = ::umask(0); ::umask(m); return m; }());
}

// The log stays open while another stream truncates the file, and the next line must start at
// offset 0 rather than at the old end.
TEST_F(ServerLogFile, LineAfterTheFileWasClearedStartsTheNewContent) {
    const fs::path file = dir / "quarnet.log";
    ServerLog log(file.string(), true);
    log.WriteLog("SERVER", "", "first", "");
    std::ofstream(file, std::ios::trunc).close();
    log.WriteLog("SERVER", "", "second", "");
    const std::string text = read(file);
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\tSERVER\t\tsecond\t\r\n"));
    // A single '\n' proves that only the second line is in the file.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// A file that cannot be written loses only that line: WriteLog neither fails the caller nor
// creates missing folders.
TEST_F(ServerLogFile, DisabledOrUnusablePathsCostOnlyTheLine) {
    std::vector<std::string> seen;
    const fs::path off = dir / "off.log";
    ServerLog disabled(off.string(), false);
    disabled.setSink([&](const std::string& l) { seen.push_back(l); });
    disabled.WriteLog("SERVER", "", "m", "");
    EXPECT_FALSE(fs::exists(off));
    // This is the sink, which still gets the line when file logging is off.
    EXPECT_EQ(seen.size(), 1u);  // the journal still gets it

    ServerLog missingFolder((dir / "no" / "such" / "folder.log").string(), true);
    missingFolder.WriteLog("SERVER", "", "m", "");
    EXPECT_FALSE(fs::exists(dir / "no"));
    ServerLog emptyName("", true);
    emptyName.WriteLog("SERVER", "", "m", "");
    ServerLog aFolder(dir.string(), true);
    aFolder.WriteLog("SERVER", "", "m", "");
    // A path naming an existing folder leaves the folder in place.
    EXPECT_TRUE(fs::is_directory(dir));
}

}  // namespace
}  // namespace quarnet
