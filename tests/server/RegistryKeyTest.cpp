/*
 * Tests RegistryKey, which stores named values in a TOML file: reads that accept only one value
 * type each, Open creating the folder but not the file, writes that keep the file's other
 * contents, values added meanwhile by another writer, and the file mode, replacing the file
 * through rename, and writes refused rather than losing data. It also checks the error text Open
 * gives and the store paths built from environment variables. TempDir, writeFile, readFile and
 * EnvGuard come from the shared test support.
 */
#include "server/RegistryKey.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using quarnet::RegistryKey;
using quarnet::test::EnvGuard;
using quarnet::test::readFile;
using quarnet::test::TempDir;
using quarnet::test::writeFile;

// ReadString accepts only TOML strings and ReadDword only integers from 0 to 4294967295; every
// other type, a table, a missing name or a name in different case gives nullopt from both.
TEST(RegistryKey, ReadsOnlyValuesOfTheExpectedType) {
    TempDir dir;
    writeFile(dir / "k.toml",
              "text = \"5000\"\n"
              "empty = \"\"\n"
              "cyr = \"Ворнекс\"\n"
              "number = 5000\n"
              "zero = 0\n"
              "max = 4294967295\n"
              "negative = -1\n"
              "tooBig = 4294967296\n"
              "hex = 0x10\n"
              "real = 1.5\n"
              "flag = true\n"
              "list = [1, 2]\n"
              "when = 2024-01-02\n"
              "[sub]\nx = 1\n");
    auto key = RegistryKey::Open(dir / "k.toml");
    ASSERT_TRUE(key);
    const struct {
        const char* name;
        std::optional<std::string> text;
        std::optional<std::uint32_t> dword;
    } cases[] = {
        {"text", "5000", std::nullopt},
        {"empty", "", std::nullopt},
        {"cyr", "Ворнекс", std::nullopt},
        {"number", std::nullopt, 5000u},
        {"zero", std::nullopt, 0u},
        {"max", std::nullopt, 4294967295u},
        {"negative", std::nullopt, std::nullopt},
        {"tooBig", std::nullopt, std::nullopt},
        {"hex", std::nullopt, 16u},
        {"real", std::nullopt, std::nullopt},
        {"flag", std::nullopt, std::nullopt},
        {"list", std::nullopt, std::nullopt},
        {"when", std::nullopt, std::nullopt},
        {"sub", std::nullopt, std::nullopt},
        {"missing", std::nullopt, std::nullopt},
        {"TEXT", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key->ReadString(c.name), c.text);
        EXPECT_EQ(key->ReadDword(c.name), c.dword);
    }
}

// The folders a/b exist right after Open, while the file itself appears only with the first write.
TEST(RegistryKey, OpenCreatesTheFolderButNotTheFile) {
    TempDir dir;
    const fs::path file = dir / "a/b/Quview.toml";
    auto key = RegistryKey::Open(file);
    ASSERT_TRUE(key);
    EXPECT_TRUE(fs::is_directory(dir / "a/b"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(key->File(), file);
    EXPECT_FALSE(key->ReadString("anything"));
    ASSERT_TRUE(key->WriteDword("EnableLog", 1));
    EXPECT_TRUE(fs::exists(file));
}

TEST(RegistryKey, WritesRoundTripAndKeepOtherValues) {
    TempDir dir;
    const fs::path file = dir / "k.toml";
    writeFile(file, "# the admin's note\nkeep = [1, \"two\"]\nUdpPort = 7\n");
    auto key = RegistryKey::Open(file);
    ASSERT_TRUE(key);
    // The value mixes backslashes, quotes, tabs, line breaks, control bytes, non-ASCII text and
    // TOML syntax, so any escaping mistake shows up when it is read back.
    const std::string tricky = "C:\\log \"quoted\"\ttab\nnew line\r\n\x01 Ворнекс = [x] '''\\";
    ASSERT_TRUE(key->WriteString("LogFile", tricky));
    // UdpPort was the integer 7; after a string is written, ReadDword on it gives nullopt.
    ASSERT_TRUE(key->WriteString("UdpPort", "5000"));   // changes type from integer to text
    ASSERT_TRUE(key->WriteDword("EnableLog", 4294967295u));
    ASSERT_TRUE(key->WriteString("key with spaces.and dots", "v"));
    // Reading through the same object before reopening shows the value is also correct in memory.
    EXPECT_EQ(key->ReadString("LogFile"), tricky);

    auto again = RegistryKey::Open(file);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ReadString("LogFile"), tricky);
    EXPECT_EQ(again->ReadString("UdpPort"), "5000");
    EXPECT_FALSE(again->ReadDword("UdpPort"));
    EXPECT_EQ(again->ReadDword("EnableLog"), 4294967295u);
    EXPECT_EQ(again->ReadString("key with spaces.and dots"), "v");
    // The admin's unrelated key, including its nested string, survives the writes.
    EXPECT_NE(readFile(file).find("keep"), std::string::npos);
    EXPECT_NE(readFile(file).find("two"), std::string::npos);
}

// Both objects open before either writes, so the second write keeps the first one's value only if
// each write reloads the file instead of writing back what was loaded at Open.
TEST(RegistryKey, WriteKeepsValuesAnotherWriterAddedMeanwhile) {
    TempDir dir;
    const fs::path file = dir / "k.toml";
    auto first = RegistryKey::Open(file);
    auto second = RegistryKey::Open(file);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->WriteString("UdpIpAddress", "10.0.0.1"));
    ASSERT_TRUE(second->WriteString("ClientIpAddress", "10.0.0.2"));
    auto reread = RegistryKey::Open(file);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->ReadString("UdpIpAddress"), "10.0.0.1");
    EXPECT_EQ(reread->ReadString("ClientIpAddress"), "10.0.0.2");
}

TEST(RegistryKey, WriteReplacesTheFileWholeAndKeepsItsMode) {
    TempDir dir;
    const fs::path file = dir / "k.toml";
    writeFile(file, "a = \"1\"\n");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    auto key = RegistryKey::Open(file);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->WriteString("b", "2"));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // A new inode shows that the file was replaced by rename rather than rewritten in place.
    EXPECT_NE(before.st_ino, after.st_ino) << "written in place instead of renamed over";
    // The 0640 mode set by chmod carries over to the replacing file.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"k.toml"}) << "temporary file left behind";
}

// Each refused write returns false and leaves the file as it was.
TEST(RegistryKey, RefusesWritesThatWouldLoseData) {
    TempDir dir;
    const fs::path file = dir / "k.toml";
    auto key = RegistryKey::Open(file);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->WriteString("a", "1"));

    // Text that TOML cannot hold would make the whole store unreadable.
    EXPECT_FALSE(key->WriteString("b", "\xff\xfe"));
    EXPECT_FALSE(key->WriteString("\xc0\x80", "x"));

    // Someone broke the file by hand after it was opened: leave it for them to mend.
    const std::string broken = "a = \"1\"\nb = = 2\n";
    writeFile(file, broken);
    EXPECT_FALSE(key->WriteString("c", "3"));
    // The file broken after Open is left byte for byte as it was, neither overwritten nor
    // repaired.
    EXPECT_EQ(readFile(file), broken);
}

TEST(RegistryKey, OpenFailuresSayWhereAndWhy) {
    TempDir dir;
    writeFile(dir / "blocker", "");
    writeFile(dir / "broken.toml", "a = \"1\"\n\nb = \"unterminated\n");
    fs::create_directory(dir / "folder.toml");
    const struct {
        const char* why;
        fs::path file;
        std::string expectedPrefix;
    } cases[] = {
        {"parse error names the line", dir / "broken.toml", (dir / "broken.toml").string() + ":3: "},
        {"folder cannot be created", dir / "blocker/sub/k.toml", (dir / "blocker/sub").string() + ": "},
        {"file cannot be read", dir / "folder.toml", (dir / "folder.toml").string() + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string error;
        EXPECT_FALSE(RegistryKey::Open(c.file, &error));
        // rfind with position 0 is a starts-with check: the message must begin with the path.
        EXPECT_EQ(error.rfind(c.expectedPrefix, 0), 0u) << error;
        EXPECT_GT(error.size(), c.expectedPrefix.size()) << "no reason given";
        // With no place to put the error, Open still just reports failure.
        EXPECT_FALSE(RegistryKey::Open(c.file));   // no error pointer: still just fails
    }
}

TEST(RegistryKey, WriteFailsWhenTheFolderIsGone) {
    TempDir dir;
    auto key = RegistryKey::Open(dir / "sub/k.toml");
    ASSERT_TRUE(key);
    fs::remove(dir / "sub");
    // The folder is replaced by a plain file after Open; both writes must fail without touching
    // that file.
    writeFile(dir / "sub", "not a folder");
    EXPECT_FALSE(key->WriteString("a", "1"));
    EXPECT_FALSE(key->WriteDword("b", 1));
    EXPECT_EQ(readFile(dir / "sub"), "not a folder");
}

TEST(StorePaths, FollowTheEnvironment) {
    {
        // Each block limits its EnvGuard to that block, so the next block starts from its own
        // setting.
        EnvGuard sysconf("QUARNET_SYSCONFDIR", nullptr);
        EXPECT_EQ(quarnet::ServiceStorePath("GprsService"), fs::path("/etc/quarnet/GprsService.toml"));
        EXPECT_EQ(quarnet::SrvcfgIniPath(), fs::path("/etc/quarnet/srvcfg.ini"));
    }
    {
        EnvGuard sysconf("QUARNET_SYSCONFDIR", "");
        // An empty QUARNET_SYSCONFDIR counts as unset and gives /etc/quarnet.
        EXPECT_EQ(quarnet::ServiceStorePath("Quarnet"), fs::path("/etc/quarnet/Quarnet.toml"));
    }
    {
        EnvGuard sysconf("QUARNET_SYSCONFDIR", "/tmp/q");
        EXPECT_EQ(quarnet::ServiceStorePath("Quarnet"), fs::path("/tmp/q/Quarnet.toml"));
        EXPECT_EQ(quarnet::SrvcfgIniPath(), fs::path("/tmp/q/srvcfg.ini"));
    }
    const struct {
        const char* xdg;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/cfg", "/home/u", "/cfg/Ворнекс/Quview.toml"},
        {nullptr, "/home/u", "/home/u/.config/Ворнекс/Quview.toml"},
        {"", "/home/u", "/home/u/.config/Ворнекс/Quview.toml"},
        {"relative/cfg", "/home/u", "/home/u/.config/Ворнекс/Quview.toml"},
    };
    // XDG_CONFIG_HOME is used only when it is an absolute path; unset, empty or relative values
    // all fall back to $HOME/.config.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        EnvGuard xdg("XDG_CONFIG_HOME", c.xdg);
        EnvGuard home("HOME", c.home);
        EXPECT_EQ(quarnet::UserStorePath("Quview"), fs::path(c.expected));
    }
}
