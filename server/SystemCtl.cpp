/*
 * Chooses the systemctl program and runs a program without a shell, reporting how it ended.
 * RunProgram forks, and the child calls execv; a close-on-exec pipe carries the child's errno back
 * when exec fails. The parent reads that pipe to its end, reaps the child with waitpid, and only
 * then decides between an exec failure, exit status 0, some other status, or a signal.
 */
#include "server/SystemCtl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace quarnet {

std::string SystemctlProgram() {
    if (const char* named = std::getenv("QUARNET_SYSTEMCTL"); named && *named) return named;
    // /bin/systemctl is chosen only when /usr/bin/systemctl is not executable and /bin/systemctl
    // is.
    if (::access("/usr/bin/systemctl", X_OK) != 0 && ::access("/bin/systemctl", X_OK) == 0) {
        return "/bin/systemctl";
    }
    return "/usr/bin/systemctl";
}

bool RunProgram(const std::string& program, const std::vector<std::string>& args, std::string* error) {
    std::string shown = program;
    for (const auto& a : args) shown += " " + a;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };

    std::vector<char*> argv;
    // execv takes non-const pointers but does not write through them. The pointers refer to
    // program and args, which outlive the call.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful exec closes it unseen.
    int report[2];
    // With O_CLOEXEC, a successful exec closes the child's write end. Once the parent has closed
    // its own copy, read returns 0.
    if (::pipe2(report, O_CLOEXEC) != 0) return fail("cannot run " + shown + ": " + std::strerror(errno));
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail("cannot run " + shown + ": " + std::strerror(err));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        sigset_t none;
        // The mask and any ignored signals survive exec, so the child resets both and the program
        // starts with SIGTERM, SIGINT and SIGPIPE at their defaults.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(program.c_str(), argv.data());
        const int err = errno;
        ssize_t ignored = ::write(report[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    int execError = 0;
    ssize_t got;
    // After retrying on EINTR, got equals sizeof(int) only when the child wrote an exec errno, and
    // is 0 after a successful exec.
    do {
        got = ::read(report[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail("cannot wait for " + shown + ": " + std::strerror(errno));
    }
    // This is checked only after waitpid, so the child that failed to exec is still reaped.
    if (got == static_cast<ssize_t>(sizeof execError)) {
        return fail("cannot run " + program + ": " + std::system_category().message(execError));
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return true;
        return fail(shown + " exited with status " + std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
        return fail(shown + " was killed by signal " + std::to_string(WTERMSIG(status)));
    }
    return fail(shown + " ended abnormally");
}

}  // namespace quarnet
