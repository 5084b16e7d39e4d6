/*
 * Implements the driver's descriptor, socket and process helpers on POSIX and Linux calls. Every
 * receive waits through waitReadable, which polls with the time left until a steady_clock
 * deadline, so reads return false or -1 rather than hang; sends loop over partial writes and pass
 * MSG_NOSIGNAL. Child::spawn forks and execs a program, optionally with its stdout on a pipe that
 * readLine splits into lines through pending_; alive, stop and the destructor reap the process and
 * set pid_ back to -1. The remaining helpers read resident memory from /proc, set CPU affinity and
 * return the end of a file.
 */
#include "bench/BenchSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace quarnet::bench {

namespace {

// Rounds the time left up to whole milliseconds, so a wait never ends just short of the deadline;
// e.g. 2.3 ms left gives 3. A past deadline gives 0, so poll returns at once. The value is capped
// at 60 s, so a deadline further out still waits at most 60 s per poll.
int msUntil(Clock::time_point deadline) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60'000));
}

// Any positive poll result counts, including a hang-up or error reported with POLLIN. Returns
// false on time-out or on a poll failure other than EINTR. An interrupted poll recomputes the time
// left before retrying.
bool waitReadable(int fd, Clock::time_point deadline) {
    while (true) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, msUntil(deadline));
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

}  // namespace

// Can be called repeatedly: the descriptor is closed once and fd_ becomes -1, so the destructor
// and move assignment can call it again without a second close.
void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Both the port and the address are converted to network order here, so callers pass host-order
// values.
sockaddr_in loopback(std::uint16_t port, std::uint32_t hostOrderAddress) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(hostOrderAddress);
    a.sin_port = htons(port);
    return a;
}

// Port 0 lets the kernel pick a port. If bind fails, the socket is closed, so the caller gets an
// invalid Fd rather than an unbound socket.
Fd udpBound(std::uint16_t port, std::uint32_t hostOrderAddress) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    const sockaddr_in a = loopback(port, hostOrderAddress);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) fd.reset();
    return fd;
}

// Returns 0 when getsockname fails, which is the same value an unbound socket reports.
std::uint16_t localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) return 0;
    return ntohs(a.sin_port);
}

// Binds to port 0 and returns the port the kernel chose. The socket closes on return, which
// releases the port for the program it is handed to. Returns 0 if socket or bind fails.
std::uint16_t probeFreePort(bool tcp) {
    Fd fd(::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(0);
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) return 0;
    return localPort(fd.get());
}

// Each attempt uses a new socket, because POSIX leaves the state of a socket after a failed
// connect unspecified. The deadline is checked only after a failed attempt, so at least one try is
// made. Attempts repeat every 20 ms.
Fd tcpConnect(std::uint16_t port, Clock::time_point deadline) {
    const sockaddr_in a = loopback(port);
    while (true) {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return fd;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
            const int one = 1;
            ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        if (Clock::now() >= deadline) return Fd();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));   // the server is still starting
    }
}

// Loops because send on a stream may accept only part of the buffer. MSG_NOSIGNAL makes a closed
// peer fail with EPIPE instead of raising SIGPIPE. This call has no deadline and blocks as long as
// the socket does.
bool sendAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Each chunk first waits for readability and then reads without blocking, so a wake-up with
// nothing to read gives EAGAIN and another wait instead of blocking past the deadline. If the peer
// closes before size bytes arrive, the result is false; bytes already read stay in data.
bool recvExactly(int fd, void* data, std::size_t size, Clock::time_point deadline) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        if (!waitReadable(fd, deadline)) return false;
        const ssize_t n = ::recv(fd, p, size, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Tries the read first and polls only on EAGAIN or EINTR, so data already queued returns without a
// poll. A result of 0 means an empty datagram or a closed stream, which callers must tell apart
// from -1.
long recvWithin(int fd, void* data, std::size_t size, Clock::time_point deadline) {
    while (true) {
        const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno != EAGAIN && errno != EINTR) return -1;
        if (!waitReadable(fd, deadline)) return -1;
    }
}

// A datagram is accepted whole or not at all, so success means the full size was sent.
bool sendTo(int fd, const sockaddr_in& to, const void* data, std::size_t size) {
    return ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(size);
}

// The argv pointers are built before fork, so the child only reads memory that already exists;
// they point into spec, which stays alive until exec. On a pipe or fork failure, error is set and
// nullptr is returned. execv does no PATH search, so argv[0] must be a path.
std::unique_ptr<Child> Child::spawn(const Spec& spec, std::string& error) {
    int pipeFds[2] = {-1, -1};
    if (spec.captureStdout && ::pipe2(pipeFds, O_CLOEXEC) < 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    std::vector<char*> argv;
    for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return nullptr;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on, apart from setenv before exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);   // the driver died before prctl
        ::setpgid(0, 0);   // Ctrl+C at the terminal reaches the driver, which stops us itself
        for (const auto& [k, v] : spec.env) ::setenv(k.c_str(), v.c_str(), 1);
        // The exit codes tell the failures apart: 126 means chdir failed, 127 means exec failed.
        if (!spec.workDir.empty() && ::chdir(spec.workDir.c_str()) < 0) ::_exit(126);
        if (spec.cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(spec.cpu, &set);
            ::sched_setaffinity(0, sizeof set, &set);
        }
        // stdin always reads /dev/null. stdout goes to the pipe only with captureStdout. stderr
        // goes to stderrPath, or to /dev/null if that file cannot be opened. The pipe ends are
        // O_CLOEXEC, so only the dup2 copies survive exec.
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 0);
        ::dup2(spec.captureStdout ? pipeFds[1] : devNull, 1);
        const int err = spec.stderrPath.empty() ? devNull
                                                : ::open(spec.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err >= 0 ? err : devNull, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The parent closes its copy of the write end, so read sees end of file once the child and its
    // descendants have closed theirs.
    std::unique_ptr<Child> child(new Child());   // private constructor
    child->pid_ = pid;
    if (spec.captureStdout) {
        ::close(pipeFds[1]);
        child->stdout_ = Fd(pipeFds[0]);
    }
    return child;
}

Child::~Child() { stop(); }

// Reaps the child once it has exited, so a later stop or the destructor finds pid_ at -1 and
// signals nothing. A waitpid error counts as alive.
bool Child::alive() {
    if (pid_ < 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// Sends SIGTERM, then checks every 5 ms for 2 s. A child still running after that gets SIGKILL and
// a blocking waitpid, so pid_ always ends at -1 and no zombie remains.
void Child::stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    int status = 0;
    while (Clock::now() < deadline) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// A line already buffered is returned first; otherwise the loop reads up to 256 bytes at a time
// into pending_ until a newline arrives. The newline is dropped, but a '\r' is kept. Returns
// nullopt on time-out, end of file, a read error, or when stdout was not captured; a partial line
// stays in pending_ for the next call.
std::optional<std::string> Child::readLine(Clock::time_point deadline) {
    while (true) {
        const std::size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        char buffer[256];
        if (!stdout_ || !waitReadable(stdout_.get(), deadline)) return std::nullopt;
        const ssize_t n = ::read(stdout_.get(), buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

// strtol skips the spaces after "VmRSS:" and stops at " kB". The result is 0 when the file is
// missing, for example because the process is gone, or when the line is absent.
long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// With -1, the mask gets every online CPU index up to CPU_SETSIZE, which undoes an earlier pin.
// The affinity call's result is not used.
void pinThisThread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu >= 0) {
        CPU_SET(cpu, &set);
    } else {
        const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < n && i < CPU_SETSIZE; ++i) CPU_SET(static_cast<int>(i), &set);
    }
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// Reads the whole file and keeps its last maxBytes bytes; a missing file gives an empty string.
// For example, with maxBytes 600 and a 1000-byte file, bytes 400 to 999 are returned.
std::string tailOfFile(const std::string& path, std::size_t maxBytes) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    return s.size() > maxBytes ? s.substr(s.size() - maxBytes) : s;
}

}  // namespace quarnet::bench
