/*
 * Builds a systemd unit file for the service and installs or removes it.
 * UnitPlaces::FromEnvironment gathers the folders and the systemctl program. UnitFileText checks
 * the names and paths, then writes each value with the escaping its key needs. InstallService
 * writes that text to <unitDir>/<name>.service, then runs daemon-reload and enable, and deletes
 * the file again if either fails. UninstallService runs disable, removes the file and reloads.
 * Both functions treat the existence of the unit file as the sign that the service is installed.
 */
#include "server/ServiceUnit.h"

#include "server/AtomicFile.h"
#include "server/SystemCtl.h"
#include "server/TextCheck.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace quarnet {

namespace fs = std::filesystem;

namespace {

std::string envOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset, so the fallback is used.
    return (value && *value) ? std::string(value) : std::string(fallback);
}

// systemd expands "%" specifiers in almost every value.
std::string escapeSpecifiers(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        // Every "%" is doubled, so "50%" becomes "50%%" and is read back literally.
        if (c == '%') out += '%';
    }
    return out;
}

// One word of a command line or an assignment list: double quotes, C escapes for "\" and the
// quote, "$$" so that no variable is expanded.
std::string quotedWord(std::string_view text, bool dollars) {
    // The escape character goes before the character it escapes. For example, a\b"c becomes
    // "a\\b\"c", and with dollars set, $HOME becomes "$$HOME".
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        if (dollars && c == '$') out += '$';
        out += c;
    }
    out += '"';
    return out;
}

std::optional<std::string> checkPath(const fs::path& path, const char* what) {
    const std::string text = path.string();
    // The absolute check comes first, which also rejects an empty path, so text is never empty at
    // the back() call below.
    if (!path.is_absolute()) return std::string(what) + " is not an absolute path: " + text;
    if (hasControlCharacter(text)) return std::string(what) + " holds a control character";
    // A trailing backslash would join the next unit-file line onto this one.
    if (text.back() == '\\') return std::string(what) + " ends with a backslash";
    return std::nullopt;
}

// For example, "GprsService" gives "GprsService.service".
std::string unitName(const ServiceNames& names) { return names.name + ".service"; }

bool systemctl(const UnitPlaces& places, std::vector<std::string> args, std::string* error) {
    // Each argument becomes its own argv entry, so no shell reads it.
    return RunProgram(places.systemctl, args, error);
}

}  // namespace

UnitPlaces UnitPlaces::FromEnvironment() {
    UnitPlaces places;
    places.unitDir = envOr("QUARNET_UNITDIR", "/etc/systemd/system");
    places.logDir = envOr("QUARNET_LOGDIR", "/var/log/quarnet");
    const char* sysconf = std::getenv("QUARNET_SYSCONFDIR");
    if (sysconf && *sysconf) {
        std::error_code ec;
        // A relative value is resolved against the current working folder.
        places.sysconfDir = fs::absolute(sysconf, ec);
        if (ec) places.sysconfDir = sysconf;   // refused later as not absolute
    }
    places.systemctl = SystemctlProgram();
    return places;
}

std::optional<std::string> UnitFileText(const ServiceNames& names, const fs::path& executable,
                                        const UnitPlaces& places, std::string* error) {
    auto fail = [&](std::string why) -> std::optional<std::string> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    // The names are checked again here, so the text is built only from names that pass, whatever
    // the caller has already checked.
    if (auto refused = CheckServiceName(names.name)) return fail(*refused);
    if (auto refused = CheckDisplayName(names.displayName)) return fail(*refused);
    if (auto bad = checkPath(executable, "the program's path")) return fail(*bad);
    if (auto bad = checkPath(places.logDir, "the log folder")) return fail(*bad);
    // An empty sysconfDir means the variable was not set, and the unit then gets no Environment
    // line.
    if (!places.sysconfDir.empty()) {
        if (auto bad = checkPath(places.sysconfDir, "QUARNET_SYSCONFDIR")) return fail(*bad);
    }

    std::string text;
    text += "# " + std::string(kServiceDescription) + "\n";
    text += "[Unit]\n";
    text += "Description=" + escapeSpecifiers(names.displayName) + "\n";
    text += "Wants=network-online.target\n";
    text += "After=network-online.target\n";
    text += "\n[Service]\n";
    text += "Type=simple\n";
    text += "ExecStart=" + quotedWord(executable.string(), true) + "\n";
    if (!places.sysconfDir.empty()) {
        // The whole assignment is quoted as one word; "$" is not doubled on this line.
        text += "Environment=" + quotedWord("QUARNET_SYSCONFDIR=" + places.sysconfDir.string(), false) + "\n";
    }
    // The default log path is the working folder + "/quarnet.log".
    text += "WorkingDirectory=" + escapeSpecifiers(places.logDir.string()) + "\n";
    const std::string varLog = "/var/log/";
    const std::string logDir = places.logDir.lexically_normal().string();
    // For example, "/var/log/quarnet" gives LogsDirectory=quarnet and "/var/log/a/b" gives a/b.
    // "/var/log/" alone is not longer than the prefix, so it gets no line. "/var/logs" does not
    // match the prefix.
    if (logDir.size() > varLog.size() && logDir.compare(0, varLog.size(), varLog) == 0) {
        // Lets systemd recreate the folder where /var/log is emptied at boot.
        text += "LogsDirectory=" + escapeSpecifiers(logDir.substr(varLog.size())) + "\n";
    }
    // No escaping is needed here, because CheckServiceName allows neither "%" nor quotes nor
    // blanks.
    text += "SyslogIdentifier=" + names.name + "\n";
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

std::optional<fs::path> OwnExecutable(std::string* error) {
    std::error_code ec;
    // /proc/self/exe links to the running program's file. If the link cannot be read or does not
    // point to a regular file, the call fails.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !fs::is_regular_file(self, ec)) {
        if (error) *error = "cannot find the program's own path (/proc/self/exe)";
        return std::nullopt;
    }
    return self;
}

bool InstallService(const ServiceNames& names, const UnitPlaces& places, std::string* error) {
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    // OwnExecutable fills *error itself, so its failure is passed on as it is.
    const auto executable = OwnExecutable(error);
    if (!executable) return false;
    std::string why;
    const auto text = UnitFileText(names, *executable, places, &why);
    if (!text) return fail(why);

    const fs::path unit = places.unitDir / unitName(names);
    std::error_code ec;
    // symlink_status is used so that even a dangling symlink at the unit path counts as an
    // existing installation.
    if (fs::exists(fs::symlink_status(unit, ec))) {
        return fail("service " + names.name + " is already installed (" + unit.string() +
                    " exists); run /uninstall first");
    }
    fs::create_directories(places.logDir, ec);
    // A log path that exists but is not a folder leaves ec clear, so the message falls back to the
    // not_a_directory text.
    if (ec || !fs::is_directory(places.logDir, ec)) {
        return fail(places.logDir.string() + ": " +
                    (ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message()));
    }
    fs::create_directories(places.unitDir, ec);
    if (!ReplaceFileAtomically(unit, *text, 0644, &why)) return fail(why);
    // The || evaluates left to right, so enable runs only after daemon-reload succeeds, and why
    // holds the message of whichever call failed first.
    if (!systemctl(places, {"daemon-reload"}, &why) ||
        !systemctl(places, {"enable", "--", unitName(names)}, &why)) {
        // Rollback: the unit file is removed and systemd reloaded. Errors from these steps are
        // dropped so that the first reason is the one reported.
        fs::remove(unit, ec);
        std::string ignored;
        systemctl(places, {"daemon-reload"}, &ignored);
        return fail(why + "; the service was not installed");
    }
    return true;
}

bool UninstallService(const ServiceNames& names, const UnitPlaces& places, std::string* error) {
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    if (auto refused = CheckServiceName(names.name)) return fail(*refused);
    const fs::path unit = places.unitDir / unitName(names);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(unit, ec))) {
        return fail("service " + names.name + " is not installed (" + unit.string() + " does not exist)");
    }
    std::string why;
    // Disable runs while the unit file still exists; if disable fails, the file is left in place.
    if (!systemctl(places, {"disable", "--", unitName(names)}, &why)) return fail(why);
    // remove returns false when nothing was removed, and that case is also reported as a failure.
    if (!fs::remove(unit, ec) || ec) {
        return fail(unit.string() + ": " + (ec ? ec.message() : std::string("cannot remove")));
    }
    if (!systemctl(places, {"daemon-reload"}, &why)) return fail(why);
    return true;
}

}  // namespace quarnet
