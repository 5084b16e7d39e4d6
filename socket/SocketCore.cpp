#include "socket/SocketCore.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace quarnet {

namespace {

thread_local int t_lastError = 0;
std::atomic<int> g_socketsStarted{0};

// Holds the library for the whole process, like every other owner of a start/stop pair.
struct SockInit {
    SockInit() { StartupSockets(); }
    ~SockInit() { CleanupSockets(); }
} g_sockInit;

// A byte a peer sends as urgent data would otherwise hide the bytes behind it from FIONREAD
// (the count reads 0 while the socket stays readable): owners that read the pending count would
// stall and the loop would wake for it forever. Inline, it is just the next byte of the stream.
void keepUrgentBytesInline(int fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
}

bool hasNul(const std::string& text) {
    return text.find('\0') != std::string::npos;  // c_str() would cut the text short
}

}  // namespace

int WSAGetLastError() { return t_lastError; }
void WSASetLastError(int code) { t_lastError = code; }

std::string SocketErrorText(int code) {
    if (code == -1) code = WSAGetLastError();
    const char* text = "";
    char buffer[256];
    // strerror_r invents "Unknown error N" for numbers without a text; those get empty quotes.
    if (::strerrorname_np(code) != nullptr || code == 0) text = ::strerror_r(code, buffer, sizeof buffer);
    std::string result(std::strlen(text) + 64, '\0');  // the rest needs at most 29 bytes
    const int n = std::snprintf(result.data(), result.size() + 1, "Ошибка - %d \"%s\"", code, text);
    result.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return result;
}

bool StartupSockets() {
    ++g_socketsStarted;
    return true;
}

void CleanupSockets() {
    int n = g_socketsStarted.load();
    while (n > 0 && !g_socketsStarted.compare_exchange_weak(n, n - 1)) {
    }
}

int SocketsStarted() { return g_socketsStarted.load(); }

// ---------------------------------------------------------------------------------------------

TAsyncSocket::TAsyncSocket() : loop_(EventLoop::current()) {
    loop_->attach(*this);
}

TAsyncSocket::~TAsyncSocket() {
    if (Handle != -1) TAsyncSocket::Close();
    clearHandlers();
    if (loop_ != nullptr) {
        loop_->forget(*this);
        loop_->detach(*this);
    }
}

bool TAsyncSocket::Open(std::uint16_t Port, const std::string& Address, int Events, int Type, int Protocol) {
    int nonBlocking = 1;
    const bool ok = CreateHandle(Type, Protocol, AF_INET) && IoCtl(FIONBIO, &nonBlocking) &&
                    Bind(Port, Address) && AsyncSelect(Events);
    if (!ok) {
        // Never leave a half-made socket behind; the caller reports the step that failed.
        const int error = WSAGetLastError();
        Close();
        WSASetLastError(error);
    }
    return ok;
}

bool TAsyncSocket::CreateHandle(int Type, int Protocol, int Family) {
    if (Handle != -1) return false;
    // Non-blocking and close-on-exec from the first moment: no child process inherits a socket.
    Handle = ::socket(Family, Type | SOCK_NONBLOCK | SOCK_CLOEXEC, Protocol);
    if (Handle < 0) {
        WSASetLastError(errno);
        Handle = -1;
        return false;
    }
    phase_ = (Type & 0xF) == SOCK_STREAM ? Phase::Idle : Phase::Datagram;
    if (phase_ != Phase::Datagram) keepUrgentBytesInline(Handle);
    events_ = 0;
    readArmed_ = oobArmed_ = acceptArmed_ = true;
    writeArmed_ = false;
    connectUnderWay_ = false;
    return true;
}

bool TAsyncSocket::Bind(std::uint16_t Port, const std::string& Address) {
    if (Handle == -1) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (Address.empty()) {
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
        const in_addr_t value = hasNul(Address) ? INADDR_NONE : ::inet_addr(Address.c_str());
        if (value == INADDR_NONE) {  // also the all-ones address, which nobody binds to
            WSASetLastError(EINVAL);
            return false;
        }
        addr.sin_addr.s_addr = value;
    }
    addr.sin_port = htons(Port);
    return Bind(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

bool TAsyncSocket::Bind(const sockaddr* addr, socklen_t len) {
    if (Handle == -1) return false;
    if (phase_ != Phase::Datagram) {
        // A stopped server must be able to listen on its port again at once, while its old
        // connections sit in TIME_WAIT. Linux still refuses a second listener on the port.
        // Datagram sockets never get this: a UDP port in use must stay in use.
        int one = 1;
        ::setsockopt(Handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (::bind(Handle, addr, len) != 0) {
        WSASetLastError(errno);
        return false;
    }
    return true;
}

bool TAsyncSocket::AsyncSelect(int Events) {
    if (Handle == -1 || loop_ == nullptr) return false;
    events_ = Events & FD_ALL_EVENTS;
    readArmed_ = oobArmed_ = acceptArmed_ = true;
    // A socket that can already send gets one FD_WRITE, as a fresh selection does elsewhere.
    if ((events_ & FD_WRITE) && (phase_ == Phase::Datagram || phase_ == Phase::Connected)) writeArmed_ = true;
    return updateInterest();
}

bool TAsyncSocket::Listen(int Backlog) {
    if (Handle == -1 || loop_ == nullptr) return false;
    if (::listen(Handle, Backlog) != 0) {
        WSASetLastError(errno);
        return false;
    }
    if (phase_ != Phase::Datagram) phase_ = Phase::Listening;
    acceptArmed_ = true;
    return updateInterest();
}

bool TAsyncSocket::GetPeerName(sockaddr* addr, socklen_t* len) {
    if (Handle == -1) return false;
    if (::getpeername(Handle, addr, len) != 0) {
        WSASetLastError(errno);
        return false;
    }
    return true;
}

bool TAsyncSocket::Connect(const std::string& Host, std::uint16_t Port) {
    if (Handle == -1 || Host.empty()) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(Port);
    in_addr_t value = hasNul(Host) ? INADDR_NONE : ::inet_addr(Host.c_str());
    if (value == INADDR_NONE) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (hasNul(Host) || ::getaddrinfo(Host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
            WSASetLastError(EINVAL);
            return false;
        }
        value = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
        ::freeaddrinfo(found);
    }
    addr.sin_addr.s_addr = value;
    return Connect(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

bool TAsyncSocket::IoCtl(unsigned long cmd, int* arg) {
    if (Handle == -1 || loop_ == nullptr) return false;
    if (::ioctl(Handle, cmd, arg) != 0) {
        WSASetLastError(errno);
        return false;
    }
    return true;
}

int TAsyncSocket::PendingBytes() {
    int count = 0;
    return IoCtl(FIONREAD, &count) ? count : 0;
}

bool TAsyncSocket::Accept(TAsyncSocket& Target, sockaddr* addr, socklen_t* len) {
    if (Handle == -1 || Target.Handle != -1) return false;
    const int fd = ::accept4(Handle, addr, len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int error = errno;
    if (!acceptArmed_) {  // every accept call lets the next waiting connection be announced
        acceptArmed_ = true;
        if (!inDispatch_) updateInterest();
    }
    if (fd < 0) {
        WSASetLastError(error);
        return false;
    }
    // The new socket raises nothing until its owner selects the events it wants.
    Target.Handle = fd;
    keepUrgentBytesInline(fd);
    Target.phase_ = Phase::Connected;
    Target.events_ = 0;
    Target.readArmed_ = Target.oobArmed_ = Target.acceptArmed_ = true;
    Target.writeArmed_ = true;
    Target.connectUnderWay_ = false;
    return true;
}

void TAsyncSocket::Close() {
    if (Handle != -1) {
        if (loop_ != nullptr) loop_->forget(*this);  // before close(): the number may be reused at once
        ::close(Handle);
        Handle = -1;
    }
    phase_ = Phase::Idle;
    events_ = 0;
    writeArmed_ = false;
    connectUnderWay_ = false;
    inDispatch_ = false;
    clearHandlers();
}

void TAsyncSocket::clearHandlers() {
    if (loop_ != nullptr && loop_->dispatching() &&
        (OnAccept || OnClose || OnConnect || OnOutOfBand || OnRead || OnWrite)) {
        // A handler may be closing its own socket: its closure must outlive the call it is in.
        auto keep = std::make_shared<std::array<Handler, 6>>();
        (*keep)[0] = std::move(OnAccept);
        (*keep)[1] = std::move(OnClose);
        (*keep)[2] = std::move(OnConnect);
        (*keep)[3] = std::move(OnOutOfBand);
        (*keep)[4] = std::move(OnRead);
        (*keep)[5] = std::move(OnWrite);
        loop_->queueInLoop([keep] {});
    }
    OnAccept = nullptr;
    OnClose = nullptr;
    OnConnect = nullptr;
    OnOutOfBand = nullptr;
    OnRead = nullptr;
    OnWrite = nullptr;
}

void TAsyncSocket::rearmRead() {
    if (readArmed_ && oobArmed_) return;
    readArmed_ = oobArmed_ = true;
    if (!inDispatch_) updateInterest();  // inside its own dispatch the epilogue does it
}

int TAsyncSocket::Recv(void* buf, int size, int flags) {
    if (Handle == -1 || loop_ == nullptr) return -1;
    if (size < 0) {
        WSASetLastError(EINVAL);
        return -1;
    }
    const ssize_t n = ::recv(Handle, buf, static_cast<std::size_t>(size), flags);
    const int error = errno;
    rearmRead();
    if (n < 0) {
        WSASetLastError(error);
        return -1;
    }
    return static_cast<int>(n);
}

int TAsyncSocket::RecvFrom(void* buf, int size, sockaddr* from, socklen_t* fromLen, int flags) {
    if (Handle == -1 || loop_ == nullptr) return -1;
    if (size < 0) {
        WSASetLastError(EINVAL);
        return -1;
    }
    const ssize_t n = ::recvfrom(Handle, buf, static_cast<std::size_t>(size), flags, from, fromLen);
    const int error = errno;
    rearmRead();
    if (n < 0) {
        WSASetLastError(error);
        return -1;
    }
    return static_cast<int>(n);
}

int TAsyncSocket::RecvFromMany(DatagramSlot* slots, int count, int flags) {
    if (Handle == -1 || loop_ == nullptr) return -1;
    if (slots == nullptr || count <= 0) {
        WSASetLastError(EINVAL);
        return -1;
    }
    count = std::min(count, kMaxDatagramBatch);
    std::array<mmsghdr, kMaxDatagramBatch> headers{};
    std::array<iovec, kMaxDatagramBatch> pieces{};
    for (int i = 0; i < count; ++i) {
        DatagramSlot& slot = slots[i];
        if (slot.size < 0) {
            WSASetLastError(EINVAL);
            return -1;
        }
        const auto k = static_cast<std::size_t>(i);
        pieces[k].iov_base = slot.buf;
        pieces[k].iov_len = static_cast<std::size_t>(slot.size);
        headers[k].msg_hdr.msg_iov = &pieces[k];
        headers[k].msg_hdr.msg_iovlen = 1;
        headers[k].msg_hdr.msg_name = &slot.from;
        headers[k].msg_hdr.msg_namelen = sizeof slot.from;
    }
    const int n = ::recvmmsg(Handle, headers.data(), static_cast<unsigned>(count), flags | MSG_DONTWAIT, nullptr);
    const int error = errno;
    rearmRead();
    if (n < 0) {
        WSASetLastError(error);
        return -1;
    }
    for (int i = 0; i < n; ++i) slots[i].received = static_cast<int>(headers[static_cast<std::size_t>(i)].msg_len);
    return n;
}

int TAsyncSocket::Send(const void* data, int size, int flags) {
    return TAsyncSocket::SendTo(data, size, nullptr, 0, flags);  // not a derived class's waiting SendTo
}

int TAsyncSocket::SendTo(const void* data, int size, const sockaddr* to, socklen_t toLen, int flags) {
    if (Handle == -1 || loop_ == nullptr) return -1;
    if (size < 0) {
        WSASetLastError(EINVAL);
        return -1;
    }
    // MSG_NOSIGNAL: a client that vanished must cost an EPIPE, not the whole server.
    const ssize_t n = ::sendto(Handle, data, static_cast<std::size_t>(size), flags | MSG_NOSIGNAL, to, toLen);
    if (n < 0) {
        const int error = errno;
        if ((error == EWOULDBLOCK || error == EAGAIN) && !writeArmed_) {
            writeArmed_ = true;  // FD_WRITE once there is room again
            if (!inDispatch_) updateInterest();
        }
        WSASetLastError(error);
        return -1;
    }
    return static_cast<int>(n);
}

bool TAsyncSocket::Connect(const sockaddr* addr, socklen_t len) {
    if (Handle == -1 || loop_ == nullptr) return false;
    connectUnderWay_ = false;
    if (::connect(Handle, addr, len) == 0) {
        // Made at once: FD_CONNECT and FD_WRITE still follow through the loop.
        if (phase_ != Phase::Datagram) {
            phase_ = Phase::Connecting;
            updateInterest();
        }
        return true;
    }
    const int error = errno;
    WSASetLastError(error);
    if (error == EINPROGRESS && phase_ != Phase::Datagram) {
        connectUnderWay_ = true;
        phase_ = Phase::Connecting;
        updateInterest();
        return true;
    }
    return false;
}

void TAsyncSocket::DoAccept(int error) {
    if (OnAccept) OnAccept(*this, error);
}
void TAsyncSocket::DoClose(int error) {
    if (OnClose) OnClose(*this, error);
}
void TAsyncSocket::DoConnect(int error) {
    if (OnConnect) OnConnect(*this, error);
}
void TAsyncSocket::DoOutOfBand(int error) {
    if (OnOutOfBand) OnOutOfBand(*this, error);
}
void TAsyncSocket::DoRead(int error) {
    if (OnRead) OnRead(*this, error);
}
void TAsyncSocket::DoWrite(int error) {
    if (OnWrite) OnWrite(*this, error);
}

}  // namespace quarnet
