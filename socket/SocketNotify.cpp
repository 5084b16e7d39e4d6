// TAsyncSocket's side of the loop: which readiness of which kind of socket raises which event,
// and the interest that keeps the loop from waking for things nobody will act on.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "socket/SocketCore.h"

namespace quarnet {

std::uint32_t TAsyncSocket::wantedEvents() const {
    if (Handle == -1 || events_ == 0) return 0;
    std::uint32_t want = 0;
    switch (phase_) {
    case Phase::Datagram:
        if ((events_ & FD_READ) && readArmed_) want |= EPOLLIN;
        if ((events_ & FD_OOB) && oobArmed_) want |= EPOLLPRI;
        if ((events_ & FD_WRITE) && writeArmed_) want |= EPOLLOUT;
        return want;
    case Phase::Listening:
        return (events_ & FD_ACCEPT) && acceptArmed_ ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    case Phase::Connecting:
        return EPOLLOUT;  // the connect's outcome; needed even without FD_CONNECT to move on
    case Phase::Connected:
        want = EPOLLRDHUP;  // the close is always noticed, so a dead socket is never polled again
        if ((events_ & FD_READ) && readArmed_) want |= EPOLLIN;
        if ((events_ & FD_OOB) && oobArmed_) want |= EPOLLPRI;
        if ((events_ & FD_WRITE) && writeArmed_) want |= EPOLLOUT;
        return want;
    case Phase::Idle:    // a fresh stream socket reports HUP: watching it would spin
    case Phase::Closed:  // its close was raised once; nothing more will happen
        return 0;
    }
    return 0;
}

bool TAsyncSocket::updateInterest() {
    if (loop_ == nullptr) return false;
    if (!loop_->setInterest(*this, Handle, wantedEvents())) {
        WSASetLastError(errno);
        return false;
    }
    return true;
}

int TAsyncSocket::takeSocketError() {
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(Handle, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
}

void TAsyncSocket::discardEmptyDatagram() {
    // FIONREAD gives 0 for an empty queue and for a zero-length datagram at its head alike. Only
    // the latter may be taken (or a datagram that arrived meanwhile would be lost), and it must
    // be, or the loop would wake for it forever.
    char byte;
    if (::recv(Handle, &byte, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT) == 0) ::recv(Handle, &byte, 0, MSG_DONTWAIT);
}

bool TAsyncSocket::raise(EventLoop& loop, void (TAsyncSocket::*step)(int), int error) {
    (this->*step)(error);
    return !loop.currentGone();  // the handler closed or freed us: touch nothing any more
}

void TAsyncSocket::connectFinished(int error) {
    connectUnderWay_ = false;
    if (error == 0) {
        phase_ = Phase::Connected;
        readArmed_ = oobArmed_ = true;
        writeArmed_ = true;  // a fresh connection can send: one FD_WRITE after FD_CONNECT
    } else {
        phase_ = Phase::Closed;  // a failed attempt raises FD_CONNECT with its error and no FD_CLOSE
    }
    updateInterest();
}

void TAsyncSocket::closedByPeer(int error, bool raiseAgain) {
    phase_ = Phase::Closed;
    updateInterest();
    if (raiseAgain && loop_ != nullptr) loop_->post(*this, FD_CLOSE, error);
}

void TAsyncSocket::writeConsumed() {
    writeArmed_ = false;
    updateInterest();
}

void TAsyncSocket::handleEvents(std::uint32_t ev) {
    EventLoop& loop = *loop_;
    inDispatch_ = true;
    switch (phase_) {
    case Phase::Datagram:
        if (ev & EPOLLERR) takeSocketError();  // an ICMP report on a connected datagram socket
        if ((ev & EPOLLIN) && (events_ & FD_READ) && readArmed_) {
            int pending = 0;
            if (::ioctl(Handle, FIONREAD, &pending) != 0) {
                WSASetLastError(errno);
            } else if (pending > 0) {
                readArmed_ = false;
                if (!raise(loop, &TAsyncSocket::DoRead, 0)) return;
            } else {
                discardEmptyDatagram();
            }
        }
        if ((ev & EPOLLOUT) && (events_ & FD_WRITE) && writeArmed_) {
            writeArmed_ = false;
            if (!raise(loop, &TAsyncSocket::DoWrite, 0)) return;
        }
        break;

    case Phase::Listening:
        if ((ev & EPOLLIN) && (events_ & FD_ACCEPT) && acceptArmed_) {
            acceptArmed_ = false;
            if (!raise(loop, &TAsyncSocket::DoAccept, 0)) return;
        }
        if (phase_ == Phase::Listening && (ev & (EPOLLHUP | EPOLLERR))) {  // shut down under us
            const int error = takeSocketError();
            phase_ = Phase::Closed;
            updateInterest();
            if ((events_ & FD_CLOSE) && !raise(loop, &TAsyncSocket::DoClose, error)) return;
        }
        break;

    case Phase::Connecting:
        if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
            const int error = takeSocketError();
            connectFinished(error);
            if ((events_ & FD_CONNECT) && !raise(loop, &TAsyncSocket::DoConnect, error)) return;
        }
        break;

    case Phase::Connected:
        if ((ev & EPOLLPRI) && (events_ & FD_OOB) && oobArmed_) {
            oobArmed_ = false;
            if (!raise(loop, &TAsyncSocket::DoOutOfBand, 0)) return;
        }
        if ((ev & EPOLLIN) && (events_ & FD_READ) && readArmed_ && phase_ == Phase::Connected) {
            int pending = 0;
            if (::ioctl(Handle, FIONREAD, &pending) != 0) {
                WSASetLastError(errno);
            } else if (pending > 0) {  // nothing pending: the owner read it already, or a close
                readArmed_ = false;
                if (!raise(loop, &TAsyncSocket::DoRead, 0)) return;
            }
        }
        if ((ev & EPOLLOUT) && (events_ & FD_WRITE) && writeArmed_ && phase_ == Phase::Connected) {
            writeArmed_ = false;
            if (!raise(loop, &TAsyncSocket::DoWrite, 0)) return;
        }
        if ((ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && phase_ == Phase::Connected) {
            // Bytes that came before the close are offered first; the close follows once the
            // owner has read them (or at once if the owner stopped reading).
            int pending = 0;
            const bool dataFirst = (events_ & FD_READ) && readArmed_ &&
                                   ::ioctl(Handle, FIONREAD, &pending) == 0 && pending > 0;
            if (!dataFirst) {
                const int error = takeSocketError();  // 0 for an orderly close, else the reset
                phase_ = Phase::Closed;
                updateInterest();
                if ((events_ & FD_CLOSE) && !raise(loop, &TAsyncSocket::DoClose, error)) return;
            }
        }
        break;

    case Phase::Idle:
    case Phase::Closed:
        break;
    }
    inDispatch_ = false;
    updateInterest();  // a handler that did not read leaves FD_READ off until its next receive
}

void TAsyncSocket::handlePosted(int event, int error) {
    EventLoop& loop = *loop_;
    inDispatch_ = true;
    switch (event) {
    case FD_READ: {
        // As for a live notification: OnRead only with error 0 and bytes waiting.
        int pending = 0;
        if (!IoCtl(FIONREAD, &pending) || pending == 0 || error != 0) break;
        if (!raise(loop, &TAsyncSocket::DoRead, error)) return;
        break;
    }
    case FD_WRITE:
        if (!raise(loop, &TAsyncSocket::DoWrite, error)) return;
        break;
    case FD_OOB:
        if (!raise(loop, &TAsyncSocket::DoOutOfBand, error)) return;
        break;
    case FD_ACCEPT:
        if (!raise(loop, &TAsyncSocket::DoAccept, error)) return;
        break;
    case FD_CONNECT:
        if (!raise(loop, &TAsyncSocket::DoConnect, error)) return;
        break;
    case FD_CLOSE:
        if (!raise(loop, &TAsyncSocket::DoClose, error)) return;
        break;
    default:
        break;
    }
    inDispatch_ = false;
    updateInterest();
}

void TAsyncSocket::loopGone() {
    loop_ = nullptr;
}

}  // namespace quarnet
