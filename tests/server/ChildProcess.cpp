/*
 * Starts a program with fork and execve, with its standard output and standard error sent through
 * two pipes whose read ends the parent keeps. pump is the one step that waitForStderr and waitExit
 * repeat: a bounded poll over the pipes and a pidfd, appending whatever arrived to out_ or err_,
 * and a non-blocking waitpid that stores the wait status in status_ once the child has ended. Once
 * status_ is set, signal does nothing and the destructor skips the kill; otherwise the destructor
 * kills and reaps the child. runProgram combines these for one run that returns the exit code and
 * the output.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quarnet::test {

// Each early return leaves pid_ at -1, so started() is false and pump has nothing to wait for.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& workDir, bool closeStandard) {
    int outPipe[2];
    int errPipe[2];
    // O_CLOEXEC keeps these ends out of any program run later; the copies dup2 makes in the child
    // do not have the flag, so they survive execve as descriptors 1 and 2.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return;
    }
    // Everything the child needs is prepared before fork.
    std::vector<std::string> envText;
    // Copies the inherited environment and skips every name that `env` mentions, so those are
    // replaced below; an entry with no '=' is taken whole as its own name.
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (env.count(name) == 0) envText.push_back(entry);
    }
    for (const auto& [name, value] : env) {
        // Leaving out a name marked "\x01unset" removes it, because its inherited entry was
        // already skipped above.
        if (value != "\x01unset") envText.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The copies are needed because execve wants non-const char pointers.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    // If fork fails, pid_ is -1; the parent still closes the write ends and keeps the read ends,
    // and no pidfd is opened.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        // Standard input comes from /dev/null so the child can never read the test's own input.
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
        // Exit code 126 marks a failed chdir, so it can be told apart from 127, which marks a
        // failed execve.
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
        if (closeStandard) {
            ::close(STDIN_FILENO);
            ::close(STDOUT_FILENO);
            ::close(STDERR_FILENO);
        }
        // The signal mask survives fork and execve, so it is cleared to keep signals the test
        // process blocks from staying blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    // If pidfd_open fails, pidFd_ stays negative and pump falls back to waking every 20 ms to look
    // for the exit.
    if (pid_ > 0) pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

// A child whose status was never collected is killed and reaped here, so it does not outlive the
// test as a zombie.
ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    for (int fd : {pidFd_, outFd_, errFd_}) {
        if (fd >= 0) ::close(fd);
    }
}

void ChildProcess::signal(int sig) {
    // Once status_ is set, the child has been reaped and its pid may already belong to another
    // process, so no signal is sent.
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Returns false at the deadline or on a poll error other than EINTR, and also when nothing is left
// to watch and the exit has been seen or no child was started.
bool ChildProcess::pump(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[3];
    int n = 0;
    // The pidfd stays readable after the exit, so it is left out once status_ is set; otherwise
    // each poll would return at once.
    for (int fd : {outFd_, errFd_, status_ ? -1 : pidFd_}) {
        if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    }
    // Both pipes are closed and there is no pidfd to watch, so the loop sleeps up to 20 ms and
    // then checks for the exit.
    if (n == 0) {
        if (status_ || pid_ <= 0) return false;
        ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 20)));
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return true;
    }
    // Without a pidfd, wake now and then to look for the exit.
    const int wait = pidFd_ < 0 ? static_cast<int>(std::min<long long>(left, 20)) : static_cast<int>(left);
    const int ready = ::poll(fds, static_cast<nfds_t>(n), wait);
    if (ready < 0 && errno != EINTR) return false;
    for (int i = 0; i < n && ready > 0; ++i) {
        if (fds[i].revents == 0) continue;
        // A ready pidfd only means the child has ended; the status is collected by the waitpid
        // below.
        if (fds[i].fd == pidFd_) continue;
        char buf[4096];
        // A read of 0 bytes (end of file) or a failure other than EINTR closes that pipe and sets
        // its descriptor to -1, so later rounds stop watching it.
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        std::string& sink = fds[i].fd == outFd_ ? out_ : err_;
        if (got > 0) {
            sink.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            (fds[i].fd == outFd_ ? outFd_ : errFd_) = -1;
        }
    }
    // WNOHANG keeps this check from blocking while the child is still running.
    if (!status_ && pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    }
    return true;
}

bool ChildProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (err_.find(text) == std::string::npos) {
        // When standard error is closed or the deadline passes, one last search decides the
        // result, since the final read may have brought the text.
        if (errFd_ < 0 || !pump(deadline)) return err_.find(text) != std::string::npos;
    }
    return true;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The exit is seen first; the pipes are drained afterwards (the child may leave a grandchild
    // holding them, so their end is not waited for past the deadline).
    while (!status_) {
        if (!pump(deadline)) return std::nullopt;
    }
    // Reads until both pipes are closed, but stops at the deadline; the exit status already found
    // is still returned.
    while (outFd_ >= 0 || errFd_ >= 0) {
        if (!pump(deadline)) break;
    }
    return status_;
}

RunResult runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout) {
    // If the timeout passes, the child is still running when `child` goes out of scope, and the
    // destructor kills it.
    ChildProcess child(argv, env);
    RunResult result;
    const auto status = child.waitExit(timeout);
    // The code stays -1 unless the child exited on its own, for example after a timeout or when a
    // signal ended it.
    if (status && WIFEXITED(*status)) result.code = WEXITSTATUS(*status);
    result.out = child.out();
    result.err = child.err();
    return result;
}

}  // namespace quarnet::test
