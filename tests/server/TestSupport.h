// Helpers for the server tests: a temporary folder removed at the end of each test, whole-file
// reads and writes, and an environment variable restored when the guard leaves scope.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <unistd.h>

namespace quarnet::test {

// Makes a fresh, uniquely named folder under the system temporary directory, and removes it with
// everything inside when the object is destroyed.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quarnet-test-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so pattern ends up holding the created
        // path; without a folder no test can run, hence the abort.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // Owner permissions are added back first, so a test that made a file or folder unreadable
        // still has its folder removed. Errors go into ec and are ignored, so the destructor never
        // throws.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    // Copying is deleted, so only one object ever removes a given folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Builds a path inside the folder, as in dir / "srvcfg.ini".
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& file, const std::string& text) {
    // Binary mode writes bytes exactly, so "\r\n" and non-UTF-8 bytes reach the file unchanged.
    // trunc replaces any earlier content.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    // Copies the whole stream buffer in one step, in binary mode, so the text comes back byte for
    // byte.
    text << in.rdbuf();
    return text.str();
}

// Sets or removes one environment variable for the guard's lifetime and puts back the earlier
// state on destruction.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value) : name_(name) {
        // old_ stays empty only when the variable was unset, so a variable that was set to an
        // empty string is restored as set, not removed.
        if (const char* old = std::getenv(name)) old_ = old;
        // A null value removes the variable instead of setting it.
        if (value) ::setenv(name, value, 1); else ::unsetenv(name);
    }
    ~EnvGuard() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1); else ::unsetenv(name_.c_str());
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace quarnet::test
