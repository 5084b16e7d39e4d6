// TSyncSocket: the waiting operations. Their readiness waits use poll() on the one handle, so
// the loop's own notifications stay where they are and are dispatched later as usual.
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>

#include "socket/SocketCore.h"

namespace quarnet {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, rounded up so that a wait never ends early.
int msLeft(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

TSyncSocket::TSyncSocket(int timeout, int nextTimeout) : Timeout(timeout), NextTimeout(nextTimeout) {}

TSyncSocket::~TSyncSocket() {
    if (Handle != -1) Close();
}

bool TSyncSocket::Open(std::uint16_t Port, const std::string& Address, int Type, int Protocol) {
    return TAsyncSocket::Open(Port, Address, FD_ALL_EVENTS, Type, Protocol);
}

bool TSyncSocket::busy() {
    if (wait_.load() == kIdle) return false;
    WSASetLastError(EALREADY);
    return true;
}

bool TSyncSocket::IsWaiting() const {
    return wait_.load() != kIdle;
}

int TSyncSocket::waitReady(short events, int ms) {
    pollfd p{Handle, events, 0};
    const bool forever = ms < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
    for (;;) {
        const int r = ::poll(&p, 1, forever ? -1 : msLeft(deadline));
        if (r >= 0) return r;
        if (errno != EINTR) {
            WSASetLastError(errno);
            return -1;
        }
        if (!forever && msLeft(deadline) == 0) return 0;
    }
}

void TSyncSocket::Close() {
    if (Handle == -1) return;
    AsyncSelect(0);
    CancelWait();
    TAsyncSocket::Close();
}

int TSyncSocket::Recv(void* buf, int size, int flags) {
    if (busy()) return -1;
    if (size == 0) return 0;
    if (size < 0) {
        WSASetLastError(EINVAL);
        return -1;
    }
    if (Handle == -1) return -1;
    auto* out = static_cast<char*>(buf);
    int received = 0;
    int remaining = size;
    int wait = Timeout < 0 ? 0 : Timeout;
    bool emptyDatagram = false;
    while (remaining > 0) {
        // A check that timed out still leads to the receive, which then says EWOULDBLOCK.
        if (waitReady(POLLIN, wait) < 0) break;  // the check itself failed: no progress possible
        const int n = TAsyncSocket::Recv(out + received, remaining, flags);
        if (n < 0) break;
        if (n == 0) {
            if (!isStream()) {
                emptyDatagram = received == 0;
            } else if (received == 0) {
                // The peer closed before sending anything: this must end the call, not spin.
                WSASetLastError(ENOTCONN);
            }
            break;
        }
        received += n;
        remaining -= n;
        wait = NextTimeout < 0 ? 0 : NextTimeout;
        if (NextTimeout == 0) break;
    }
    if (received > 0) return received;
    return emptyDatagram ? 0 : -1;
}

int TSyncSocket::Send(const void* data, int size, int flags) {
    if (busy()) return -1;
    if (size == 0) return 0;
    if (size < 0) {
        WSASetLastError(EINVAL);
        return -1;
    }
    if (Handle == -1) return -1;
    const auto* in = static_cast<const char*>(data);
    int sent = 0;
    // No overall limit: passes of Timeout while the peer accepts nothing. A zero Timeout waits
    // without limit per pass rather than spinning on a full buffer.
    const int pass = Timeout > 0 ? Timeout : -1;
    while (sent < size) {
        const int ready = waitReady(POLLOUT, pass);
        if (ready < 0) return -1;
        if (ready == 0) continue;
        const int n = TAsyncSocket::Send(in + sent, size - sent, flags);
        if (n < 0) return -1;  // also when part of the data already went out
        sent += n;
    }
    return size;
}

bool TSyncSocket::Connect(const sockaddr* addr, socklen_t len) {
    if (busy()) return false;
    if (!TAsyncSocket::Connect(addr, len)) return false;
    if (!connectUnderWay_) return true;
    if (waitReady(POLLOUT, Timeout < 0 ? 0 : Timeout) == 0) {
        WSASetLastError(EINPROGRESS);  // still under way; FD_CONNECT will tell how it ended
        return false;
    }
    return true;  // made or refused: the outcome and its error arrive as FD_CONNECT
}

bool TSyncSocket::Accept(TAsyncSocket& Target, sockaddr* addr, socklen_t* len) {
    if (busy()) return false;
    if (Handle == -1 || Target.Handle != -1) return false;  // the base fails without an error code
    for (;;) {
        if (TAsyncSocket::Accept(Target, addr, len)) return true;
        if (WSAGetLastError() != EWOULDBLOCK) return false;
        if (!WaitFor(FD_ACCEPT, Timeout)) return false;
    }
}

int TSyncSocket::RecvFrom(void* buf, int size, sockaddr* from, socklen_t* fromLen, int flags) {
    if (busy()) return -1;
    if (Handle == -1) return -1;
    for (;;) {
        const int n = TAsyncSocket::RecvFrom(buf, size, from, fromLen, flags);
        if (n >= 0) return n;
        if (WSAGetLastError() != EWOULDBLOCK) return -1;
        if (!WaitFor(FD_READ, Timeout)) return -1;
    }
}

int TSyncSocket::SendTo(const void* data, int size, const sockaddr* to, socklen_t toLen, int flags) {
    if (busy()) return -1;
    if (Handle == -1) return -1;
    for (;;) {
        const int n = TAsyncSocket::SendTo(data, size, to, toLen, flags);
        if (n >= 0) return n;
        if (WSAGetLastError() != EWOULDBLOCK) return -1;
        if (!WaitFor(FD_WRITE, Timeout)) return -1;
    }
}

void TSyncSocket::CancelWait() {
    int expected = kWaiting;
    if (wait_.compare_exchange_strong(expected, kCancelled)) {
        EventLoop* loop = Loop();
        if (loop != nullptr) loop->wakeup();  // the wait polls the loop's wake-up descriptor too
    }
}

bool TSyncSocket::WaitFor(int Event, int ms) {
    EventLoop* loop = Loop();
    if (Handle == -1 || loop == nullptr) return false;
    int expected = kIdle;
    if (!wait_.compare_exchange_strong(expected, kWaiting)) {
        WSASetLastError(EALREADY);
        return false;
    }

    const auto streamMask = [Event] {
        short m = POLLRDHUP;
        if (Event & FD_READ) m |= POLLIN;
        if (Event & FD_WRITE) m |= POLLOUT;
        if (Event & FD_OOB) m |= POLLPRI;
        return m;
    };
    Phase view = phase();
    pollfd fds[2] = {{Handle, 0, 0}, {loop->wakeupFd(), POLLIN, 0}};
    switch (view) {
    case Phase::Datagram:
        fds[0].events = static_cast<short>(((Event & FD_READ) ? POLLIN : 0) | ((Event & FD_WRITE) ? POLLOUT : 0) |
                                           ((Event & FD_OOB) ? POLLPRI : 0));
        if (fds[0].events == 0) fds[0].fd = -1;  // nothing it awaits can happen on a datagram socket
        break;
    case Phase::Listening:
        fds[0].events = (Event & FD_ACCEPT) ? POLLIN : 0;
        break;
    case Phase::Connecting:
        fds[0].events = POLLOUT;
        break;
    case Phase::Connected:
    case Phase::Closed:
        fds[0].events = streamMask();
        break;
    case Phase::Idle:
        fds[0].fd = -1;  // not connected: only the time-out or a cancel can end this wait
        break;
    }

    enum class End { None, Arrived, Closed, TimedOut, Failed };
    End end = End::None;
    bool tookWakeup = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
    while (end == End::None && wait_.load() != kCancelled) {
        int left = -1;  // ms 0: no limit
        if (ms > 0) {
            left = msLeft(deadline);
            if (left == 0) {
                end = End::TimedOut;
                break;
            }
        }
        const int r = ::poll(fds, 2, left);
        if (r < 0) {
            if (errno == EINTR) continue;
            WSASetLastError(errno);
            end = End::Failed;
            break;
        }
        if (fds[1].revents != 0) {
            // Someone woke the loop (a cancel, or work for it): take the signal now and give it
            // back to the loop when the wait is over.
            loop->drainWakeup();
            tookWakeup = true;
        }
        const short re = fds[0].fd < 0 ? 0 : fds[0].revents;
        if (re == 0) continue;

        switch (view) {
        case Phase::Datagram:
            if (re & POLLERR) takeSocketError();  // an ICMP report; the socket goes on
            if (((Event & FD_READ) && (re & POLLIN)) || ((Event & FD_WRITE) && (re & POLLOUT)) ||
                ((Event & FD_OOB) && (re & POLLPRI)))
                end = End::Arrived;
            break;
        case Phase::Listening:
            if (re & (POLLHUP | POLLERR)) end = End::Closed;
            else if (re & POLLIN) end = End::Arrived;
            break;
        case Phase::Connecting:
            if (Event & FD_CONNECT) {
                const int error = takeSocketError();
                connectFinished(error);  // the outcome is consumed here, not raised by the loop
                if (error != 0) WSASetLastError(error);
                end = End::Arrived;
            } else {
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                if (::getpeername(Handle, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
                    // Connected; FD_CONNECT stays for the loop. Now wait as on a connection.
                    view = Phase::Connected;
                    fds[0].events = streamMask();
                } else {
                    fds[0].fd = -1;  // refused: that is the loop's FD_CONNECT to report
                }
            }
            break;
        case Phase::Connected:
        case Phase::Closed: {
            int pending = 0;
            const bool closing = re & (POLLRDHUP | POLLHUP | POLLERR);
            // Readable without a close means bytes; with a close, only if some are still left.
            if ((Event & FD_READ) && (re & POLLIN) &&
                (!closing || (::ioctl(Handle, FIONREAD, &pending) == 0 && pending > 0)))
                end = End::Arrived;
            else if (closing) end = End::Closed;
            else if (((Event & FD_WRITE) && (re & POLLOUT)) || ((Event & FD_OOB) && (re & POLLPRI)))
                end = End::Arrived;
            break;
        }
        case Phase::Idle:
            break;
        }
    }
    if (tookWakeup) loop->wakeup();

    if (wait_.exchange(kIdle) == kCancelled) {
        WSASetLastError(EINTR);
        return false;
    }
    switch (end) {
    case End::Arrived:
        if ((Event & FD_WRITE) && phase() != Phase::Connecting) writeConsumed();
        return true;
    case End::Closed:
        WSASetLastError(ENETDOWN);
        // The owner still hears of the close, through the loop; once only if it heard already.
        if (phase() != Phase::Closed) closedByPeer(ENETDOWN, true);
        return false;
    case End::TimedOut:
        WSASetLastError(ETIMEDOUT);
        return false;
    case End::Failed:
    case End::None:
        return false;
    }
    return false;
}

}  // namespace quarnet
