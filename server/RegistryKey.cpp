/*
 * Keeps one TOML file as a table of named values. Open creates the folder, then reads and parses
 * the file into a cached table, and reads answer from that cache. Each write re-reads the file,
 * changes one value, replaces the file through ReplaceFileAtomically and only then refreshes the
 * cache. The free functions build the store paths from the environment.
 */
#include "server/RegistryKey.h"

#include "server/AtomicFile.h"
#include "server/TextCheck.h"

#include <toml++/toml.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

namespace quarnet {

namespace fs = std::filesystem;

struct RegistryKey::Data {
    fs::path file;
    toml::table values;   // what the file held when last read or written by this key
};

namespace {

std::string errnoText(int err) {
    return std::system_category().message(err);
}

// Reads the whole file; nullopt with `missing` set when it does not exist.
std::optional<std::string> readWholeFile(const fs::path& file, bool& missing, std::string& error) {
    // Reset first so a value left from a caller's earlier use never survives into this call.
    missing = false;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file sets `missing`, and every other failure fills `error`; this is how
        // loadTable tells a new store from an unreadable one.
        if (errno == ENOENT) {
            missing = true;
        } else {
            error = file.string() + ": " + errnoText(errno);
        }
        return std::nullopt;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            error = file.string() + ": " + errnoText(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// The current contents of the store file: an empty table when the file does not exist yet.
std::optional<toml::table> loadTable(const fs::path& file, std::string& error) {
    bool missing = false;
    const auto text = readWholeFile(file, missing, error);
    if (!text) {
        if (missing) return toml::table{};
        return std::nullopt;
    }
    try {
        // The path is passed as the source name; a syntax error arrives as toml::parse_error and
        // becomes "<path>:<line>: <description>" below.
        return toml::parse(*text, file.string());
    } catch (const toml::parse_error& e) {
        error = file.string() + ":" + std::to_string(e.source().begin.line) + ": " +
                std::string(e.description());
        return std::nullopt;
    }
}

std::string envOrEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// HOME wins even when it differs from the password database. With neither, the root folder is used
// so that a path can still be formed.
fs::path homeFolder() {
    const std::string home = envOrEmpty("HOME");
    if (!home.empty()) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

}  // namespace

RegistryKey::RegistryKey(std::unique_ptr<Data> data) : d_(std::move(data)) {}
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;

std::optional<RegistryKey> RegistryKey::Open(const fs::path& file, std::string* error) {
    std::string why;
    const fs::path folder = file.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        // create_directories leaves an existing folder as it is. A path that exists as something
        // else fails the is_directory check, and when that leaves no error code, not_a_directory
        // is reported.
        fs::create_directories(folder, ec);
        if (ec || !fs::is_directory(folder, ec)) {
            if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
            if (error) *error = folder.string() + ": " + ec.message();
            return std::nullopt;
        }
    }
    auto table = loadTable(file, why);
    if (!table) {
        if (error) *error = why;
        return std::nullopt;
    }
    auto data = std::make_unique<Data>();
    data->file = file;
    data->values = std::move(*table);
    return RegistryKey(std::move(data));
}

std::optional<std::string> RegistryKey::ReadString(std::string_view name) const {
    const toml::node* node = d_->values.get(name);
    if (!node) return std::nullopt;
    // Only a string node is returned; an integer or a table under the same name reads as missing.
    if (const auto* text = node->as_string()) return text->get();
    return std::nullopt;
}

std::optional<std::uint32_t> RegistryKey::ReadDword(std::string_view name) const {
    const toml::node* node = d_->values.get(name);
    if (!node) return std::nullopt;
    const auto* number = node->as_integer();
    if (!number) return std::nullopt;
    const std::int64_t value = number->get();
    // TOML integers are signed 64-bit, so values such as -1 or 4294967296 are rejected here rather
    // than truncated.
    if (value < 0 || value > 0xFFFFFFFFLL) return std::nullopt;   // not a DWORD: counts as another type
    return static_cast<std::uint32_t>(value);
}

namespace {

template <typename Value>
bool writeValue(const fs::path& file, toml::table& cache, std::string_view name, Value&& value) {
    // Re-read first: another program (the configuration window, an admin's editor) may have
    // changed other values since this key was opened, and those must survive.
    std::string ignored;
    // A file that no longer parses fails the write, so a hand-broken file is not overwritten with
    // the cached values.
    auto current = loadTable(file, ignored);
    if (!current) return false;
    current->insert_or_assign(name, std::forward<Value>(value));
    std::ostringstream out;
    out << *current << '\n';
    if (!ReplaceFileAtomically(file, out.str())) return false;
    // The cache takes the freshly read table, so values changed by other programs also show in
    // this key's reads. It changes only after the file was replaced.
    cache = std::move(*current);
    return true;
}

}  // namespace

bool RegistryKey::WriteString(std::string_view name, std::string_view value) {
    // TOML text must be UTF-8, so invalid bytes are refused before the file is touched.
    if (!isValidUtf8(name) || !isValidUtf8(value)) return false;
    return writeValue(d_->file, d_->values, name, std::string(value));
}

bool RegistryKey::WriteDword(std::string_view name, std::uint32_t value) {
    if (!isValidUtf8(name)) return false;
    // Widened to the signed 64-bit TOML integer; 4294967295 fits and reads back through
    // ReadDword's range check.
    return writeValue(d_->file, d_->values, name, static_cast<std::int64_t>(value));
}

const fs::path& RegistryKey::File() const { return d_->file; }

fs::path SysconfDir() {
    const std::string dir = envOrEmpty("QUARNET_SYSCONFDIR");
    return dir.empty() ? fs::path("/etc/quarnet") : fs::path(dir);
}

fs::path ServiceStorePath(std::string_view serviceName) {
    // For example, service "gprs" with the default folder gives /etc/quarnet/gprs.toml.
    return SysconfDir() / (std::string(serviceName) + ".toml");
}

fs::path UserStorePath(std::string_view program) {
    std::string base = envOrEmpty("XDG_CONFIG_HOME");
    fs::path folder;
    // A relative XDG_CONFIG_HOME is invalid and must be ignored.
    if (!base.empty() && base.front() == '/') {
        folder = base;
    } else {
        folder = homeFolder() / ".config";
    }
    return folder / "Ворнекс" / (std::string(program) + ".toml");
}

fs::path SrvcfgIniPath() { return SysconfDir() / "srvcfg.ini"; }

}  // namespace quarnet
