// Runs a program for a test: its own environment additions and working folder, standard output
// and standard error collected through pipes, every wait bounded by a deadline. A child still
// running when the object goes away is killed and reaped, so no test leaves a process behind.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quarnet::test {

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    // `env` entries replace or add variables; a value of "\x01unset" removes one.
    // With `closeStandard` the child starts with descriptors 0, 1 and 2 closed (no output is
    // collected then).
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& workDir = std::string(), bool closeStandard = false);
    pid_t pid() const { return pid_; }
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    void signal(int sig);

    // Reads output until standard error holds `text` or the deadline passes.
    bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout);
    // Waits for the exit (reading output meanwhile); the wait status, or nullopt at the deadline.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    bool pump(Clock::time_point deadline);   // one round of reading; false at the deadline
    pid_t pid_ = -1;
    int pidFd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::optional<int> status_;
    std::string out_;
    std::string err_;
};

// Runs to the end within `timeout` (killed otherwise); the exit code, or -1 when it did not
// exit normally.
struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};
RunResult runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

}  // namespace quarnet::test
