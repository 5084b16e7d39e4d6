// IPv4 sockets whose readiness notifications call the owner's handlers on the owner's thread
// (TAsyncSocket), and a variant whose operations wait with time-outs (TSyncSocket).
//
// Failures are results, never exceptions: false or -1, with the error number (an errno value)
// in the calling thread's last socket error, WSAGetLastError(). Operations on a closed object
// fail without touching the system or the last error.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "socket/EventLoop.h"

namespace quarnet {

// Event bits of a notification mask; 63 is all six.
constexpr int FD_READ = 1;
constexpr int FD_WRITE = 2;
constexpr int FD_OOB = 4;
constexpr int FD_ACCEPT = 8;
constexpr int FD_CONNECT = 16;
constexpr int FD_CLOSE = 32;
constexpr int FD_ALL_EVENTS = 63;

// The calling thread's last socket error (errno numbering).
int WSAGetLastError();
void WSASetLastError(int code);

// "Ошибка - 98 \"Address already in use\"" (UTF-8): the number and the system's text for it.
// Code -1 stands for WSAGetLastError(). A number the system has no text for gives empty quotes.
std::string SocketErrorText(int code);

// Counted start and stop of the sockets library; every start is matched by one stop. Nothing
// needs starting on Linux, the pair is kept so the owners' life cycles stay as they are.
bool StartupSockets();
void CleanupSockets();
int SocketsStarted();  // the current count, for tests

// One datagram of a batched read: room for its bytes going in; its sender and length coming out.
struct DatagramSlot {
    void* buf = nullptr;
    int size = 0;
    sockaddr_in from{};
    int received = 0;  // may be 0: an empty datagram is taken like any other
};

// One IPv4 socket handle, always non-blocking and close-on-exec; a stream socket receives
// urgent bytes inline, in order with the others.
// Owner: whoever constructed it; used only on the constructing thread, whose EventLoop
// dispatches its notifications to OnAccept...OnWrite one at a time. It neither owns Data nor
// frees itself: an owner that decides in a handler to drop the socket calls Close() there and
// frees the object through EventLoop::queueInLoop().
//
// Notifications come once per condition, never as a stream while a condition merely persists:
// FD_READ (only with bytes pending) again after each receive call while bytes remain; FD_ACCEPT
// again after each accept call while connections wait; FD_WRITE after a connect, on selecting it
// for a connected socket, and after a send that would have blocked once room returns; FD_CONNECT
// with the connect's error; FD_CLOSE once, with 0 or the reset's error, after the bytes that came
// before it. A socket handed out by Accept raises nothing until its owner calls AsyncSelect.
class TAsyncSocket : private Watcher {
public:
    using Handler = std::function<void(TAsyncSocket& sender, int error)>;

    TAsyncSocket();
    virtual ~TAsyncSocket();
    TAsyncSocket(const TAsyncSocket&) = delete;
    TAsyncSocket& operator=(const TAsyncSocket&) = delete;

    int Handle = -1;
    void* Data = nullptr;  // free for the owner; Close() leaves it alone
    Handler OnAccept, OnClose, OnConnect, OnOutOfBand, OnRead, OnWrite;  // cleared by Close()

    // CreateHandle, non-blocking, Bind, AsyncSelect; on failure closes the socket, clears the
    // handlers and keeps the error of the failing step.
    bool Open(std::uint16_t Port, const std::string& Address, int Events, int Type, int Protocol);
    bool CreateHandle(int Type, int Protocol, int Family);  // only while closed
    // Empty Address = all interfaces; a text inet_addr rejects (also 255.255.255.255) = EINVAL.
    bool Bind(std::uint16_t Port, const std::string& Address);
    bool Bind(const sockaddr* addr, socklen_t len);
    bool AsyncSelect(int Events);  // the events to be notified of; 0 stops all notifications
    bool Listen(int Backlog);
    bool GetPeerName(sockaddr* addr, socklen_t* len);
    // Dotted address or host name; empty host = false with the last error untouched;
    // a host that does not resolve = EINVAL. True also while the connection is under way: the
    // outcome arrives as FD_CONNECT with the connect's error.
    bool Connect(const std::string& Host, std::uint16_t Port);
    bool Connect(const sockaddr_in& addr) { return Connect(reinterpret_cast<const sockaddr*>(&addr), sizeof addr); }
    bool IoCtl(unsigned long cmd, int* arg);  // FIONBIO, FIONREAD
    int PendingBytes();                       // FIONREAD; 0 when the query fails

    virtual bool Accept(TAsyncSocket& Target, sockaddr* addr, socklen_t* len);  // false if Target is open
    virtual void Close();
    virtual int Recv(void* buf, int size, int flags);
    virtual int Send(const void* data, int size, int flags);  // never raises SIGPIPE
    virtual bool Connect(const sockaddr* addr, socklen_t len);
    virtual int RecvFrom(void* buf, int size, sockaddr* from, socklen_t* fromLen, int flags);
    virtual int SendTo(const void* data, int size, const sockaddr* to, socklen_t toLen, int flags);
    int RecvFrom(void* buf, int size, sockaddr_in* from, socklen_t* fromLen, int flags) {
        return RecvFrom(buf, size, reinterpret_cast<sockaddr*>(from), fromLen, flags);
    }
    // Takes up to count waiting datagrams (at most kMaxDatagramBatch) with one system call, each
    // into its own slot, cut to the slot's size as RecvFrom would cut it. Never waits, also on a
    // TSyncSocket. The number taken; fewer than count means the queue ran empty. -1 with the
    // last error when none was waiting (EWOULDBLOCK) or the receive failed. Counts as a receive
    // call for the FD_READ that follows.
    static constexpr int kMaxDatagramBatch = 64;
    int RecvFromMany(DatagramSlot* slots, int count, int flags);
    int SendTo(const void* data, int size, const sockaddr_in& to, int flags) {
        return SendTo(data, size, reinterpret_cast<const sockaddr*>(&to), sizeof to, flags);
    }

    EventLoop* Loop() const { return loop_; }

protected:
    virtual void DoAccept(int error);
    virtual void DoClose(int error);
    virtual void DoConnect(int error);
    virtual void DoOutOfBand(int error);
    virtual void DoRead(int error);
    virtual void DoWrite(int error);

    // Where the connection stands; decides which readiness means which event.
    enum class Phase { Idle, Datagram, Connecting, Connected, Listening, Closed };
    Phase phase() const { return phase_; }
    int events() const { return events_; }
    bool isStream() const { return phase_ != Phase::Datagram; }
    // The peer went away while someone waited: stop watching and raise FD_CLOSE later.
    void closedByPeer(int error, bool raiseAgain);
    void connectFinished(int error);
    void writeConsumed();
    int takeSocketError();
    bool updateInterest();  // false with the last error set when the kernel refuses

private:
    void handleEvents(std::uint32_t events) override;
    void handlePosted(int event, int error) override;
    void loopGone() override;
    void rearmRead();
    void discardEmptyDatagram();
    void clearHandlers();
    std::uint32_t wantedEvents() const;
    // Calls one notification step; false when its handler closed or destroyed this socket.
    bool raise(EventLoop& loop, void (TAsyncSocket::*step)(int), int error);

    EventLoop* loop_ = nullptr;  // the "window": null once the loop is gone
    Phase phase_ = Phase::Idle;
    int events_ = 0;
    bool readArmed_ = true;   // an FD_READ is re-enabled by the next receive call
    bool oobArmed_ = true;    // so is an FD_OOB
    bool acceptArmed_ = true; // an FD_ACCEPT by the next accept call
    bool writeArmed_ = false; // an FD_WRITE is due: after connect, or after a send would block
    bool connectUnderWay_ = false;
    bool inDispatch_ = false;

    friend class TSyncSocket;
};

// A TAsyncSocket whose connect, send and receive calls wait, with time-outs, until they can
// finish. Owner and thread as TAsyncSocket; its waits block the owning thread (no handlers run
// meanwhile) and never dispatch other notifications, which the loop delivers afterwards.
// CancelWait() and IsWaiting() are the only calls allowed from other threads.
class TSyncSocket : public TAsyncSocket {
public:
    TSyncSocket(int Timeout, int NextTimeout);
    ~TSyncSocket() override;

    using TAsyncSocket::Open;
    bool Open(std::uint16_t Port, const std::string& Address, int Type, int Protocol);  // all six events

    bool Accept(TAsyncSocket& Target, sockaddr* addr, socklen_t* len) override;
    void Close() override;
    // Waits up to Timeout for the first bytes, then up to NextTimeout for each further piece
    // (NextTimeout 0: returns what came). -1 with EWOULDBLOCK when nothing came in time, with
    // ENOTCONN when the peer closed before sending anything.
    int Recv(void* buf, int size, int flags) override;
    // Sends everything, waiting in passes of Timeout while the peer accepts nothing.
    int Send(const void* data, int size, int flags) override;
    using TAsyncSocket::Connect;
    // Waits up to Timeout for the connection (false, EINPROGRESS, when it is still under way).
    bool Connect(const sockaddr* addr, socklen_t len) override;
    using TAsyncSocket::RecvFrom;
    int RecvFrom(void* buf, int size, sockaddr* from, socklen_t* fromLen, int flags) override;
    using TAsyncSocket::SendTo;
    int SendTo(const void* data, int size, const sockaddr* to, socklen_t toLen, int flags) override;

    // Waits for one event bit (or close, time-out, CancelWait) without dispatching anything;
    // ms 0 = no limit. The awaited event is consumed. Fails with ETIMEDOUT, EINTR (cancelled),
    // ENETDOWN (peer closed: OnClose is still raised by the loop, with ENETDOWN) or EALREADY.
    bool WaitFor(int Event, int ms);
    void CancelWait();       // any thread
    bool IsWaiting() const;  // any thread

    const int Timeout, NextTimeout;

private:
    bool busy();  // a wait is in progress: EALREADY
    // poll() on the handle alone; -1 with the last error set when the check itself fails.
    int waitReady(short events, int ms);

    enum : int { kIdle = 0, kWaiting = 1, kCancelled = 2 };
    std::atomic<int> wait_{kIdle};
};

}  // namespace quarnet
