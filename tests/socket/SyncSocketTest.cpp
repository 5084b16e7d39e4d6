// The waiting socket: how its receive, send and connect waits end, and the four ways a WaitFor
// ends (awaited event, peer close, time-out, cancel).
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SocketTestSupport.h"

namespace quarnet {
namespace {

using namespace quarnet::test;

// Waits (bounded) until cond() holds; for helper threads that react to the tested thread.
bool waitUntil(const std::function<bool()>& cond, int ms = kDeadlineMs) {
    // This busy-waits with yield instead of sleeping, so the helper reacts as soon as the tested
    // thread changes state. The deadline keeps a wait that never ends from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// FIONREAD gives the number of bytes queued for reading. If the ioctl fails, n stays 0.
int pendingOn(int fd) {
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

// Each test uses the loop that EventLoop::current() returns, plus a plain listener on an ephemeral
// loopback port. SetUp drains the loop so that notifications left over from before are not
// counted.
class SyncSockets : public ::testing::Test {
protected:
    void SetUp() override { drain(loop); }

    // A TSyncSocket connected to a plain listener; peer is the accepted side.
    std::unique_ptr<TSyncSocket> connected(int timeout, int nextTimeout, Fd& peer) {
        // The listener's backlog holds the connection, so acceptFrom can take it after Connect
        // returns. Any failure returns null, which the caller's ASSERT_TRUE catches.
        auto s = std::make_unique<TSyncSocket>(timeout, nextTimeout);
        if (!s->Open(0, "", SOCK_STREAM, IPPROTO_TCP) || !s->Connect("127.0.0.1", localPort(listener.get())))
            return nullptr;
        peer = acceptFrom(listener.get());
        return peer.get() >= 0 ? std::move(s) : nullptr;
    }

    EventLoop& loop = *EventLoop::current();
    Fd listener = tcpListener();
};

// timeout bounds the wait for the first data and nextTimeout the wait for more after a piece. With
// nextTimeout 0, "hello" comes back alone as 5. With 2000, " world!" fills all 12. With 10,
// nothing more comes and the result is 5. An empty 50 ms wait gives EWOULDBLOCK. A peer that shuts
// down before sending gives ENOTCONN, but after "abc" the 3 bytes are returned.
TEST_F(SyncSockets, RecvReturnsWhatCameWithinItsWaits) {
    const struct {
        const char* why;
        int timeout, nextTimeout;
        std::string before;  // waiting when Recv starts
        std::string later;   // sent once the first piece was taken
        bool closeAfter;
        int size;
        int result;
        int error;
    } cases[] = {
        {"size 0", 3000, 0, "", "", false, 0, 0, 0},
        {"next wait 0 returns the first piece", 3000, 0, "hello", " world!", false, 12, 5, 0},
        {"further piece within the next wait", 2000, 2000, "hello", " world!", false, 12, 12, 0},
        {"no further piece within the next wait", 2000, 10, "hello", "", false, 12, 5, 0},
        {"nothing within the first wait", 50, 10, "", "", false, 12, -1, EWOULDBLOCK},
        {"peer closed before sending", 2000, 10, "", "", true, 12, -1, ENOTCONN},
        {"peer closed after a piece", 2000, 2000, "abc", "", true, 12, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Fd peer;
        auto s = connected(c.timeout, c.nextTimeout, peer);
        ASSERT_TRUE(s);
        if (!c.before.empty()) {
            ASSERT_EQ(::send(peer.get(), c.before.data(), c.before.size(), 0), static_cast<ssize_t>(c.before.size()));
            // Waiting for readability makes the case start with the first piece already queued.
            ASSERT_TRUE(pollFor(s->Handle, POLLIN));
        }
        // SHUT_WR sends a FIN while the peer keeps its socket, so the end of data arrives after
        // any "before" bytes.
        if (c.closeAfter) ::shutdown(peer.get(), SHUT_WR);
        // The helper sends the second piece only after the queue is empty, that is, after Recv has
        // read the first piece. The second piece can therefore only be caught by the next wait.
        std::thread helper([&] {
            if (c.later.empty()) return;
            // The second piece follows once Recv has taken the first one.
            if (waitUntil([&] { return pendingOn(s->Handle) == 0; }))
                ::send(peer.get(), c.later.data(), c.later.size(), 0);
        });
        char buf[32] = {};
        WSASetLastError(0);
        const int n = s->Recv(buf, c.size, 0);
        helper.join();
        EXPECT_EQ(n, c.result);
        if (c.result < 0) {
            EXPECT_EQ(WSAGetLastError(), c.error);
        }
        if (n > 0) {
            // The returned bytes must be the start of before followed by later, in order.
            EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), (c.before + c.later).substr(0, static_cast<std::size_t>(n)));
        }
    }
}

// A zero-byte Send returns 0. A 1 MiB Send must keep waiting for room through many full buffers
// until every byte is taken, while the reader thread empties the peer.
TEST_F(SyncSockets, SendDeliversEverythingAcrossFullBuffers) {
    Fd peer;
    auto s = connected(3000, 0, peer);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Send("", 0, 0), 0);

    const std::string data(1 << 20, 'z');  // far more than the socket buffers hold
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        // The reader stops on EOF or on two seconds of silence, so a Send that stalls shows as a
        // short count instead of a hang.
        while (got.size() < data.size() && pollFor(peer.get(), POLLIN)) {
            const auto n = ::recv(peer.get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    // The full size comes back only if Send carries on after the buffers fill.
    EXPECT_EQ(s->Send(data.data(), static_cast<int>(data.size()), 0), static_cast<int>(data.size()));
    reader.join();
    EXPECT_EQ(got.size(), data.size());
}

// Connect returns true once the connection is up, so GetPeerName works at once. OnConnect still
// arrives through the loop with 0. For a refused port, Connect also returns true and the loop
// later reports ECONNREFUSED.
TEST_F(SyncSockets, ConnectWaitsForTheConnectionAndLeavesItsOutcomeToTheLoop) {
    TSyncSocket s(3000, 0);
    ASSERT_TRUE(s.Open(0, "0", SOCK_STREAM, IPPROTO_TCP));
    std::vector<int> connects;
    s.OnConnect = [&](TAsyncSocket&, int error) { connects.push_back(error); };
    EXPECT_TRUE(s.Connect("127.0.0.1", localPort(listener.get())));
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    EXPECT_TRUE(s.GetPeerName(reinterpret_cast<sockaddr*>(&peer), &len));  // connected on return
    EXPECT_TRUE(runUntil(loop, [&] { return !connects.empty(); }));
    EXPECT_EQ(connects, std::vector<int>{0});

    // A TCP socket that is bound but not listening holds the port, and the kernel answers
    // connections to it with a reset.
    Fd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));  // a port nobody listens on
    const sockaddr_in here = loopback(0);
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&here), sizeof here), 0);
    TSyncSocket refused(3000, 0);
    ASSERT_TRUE(refused.Open(0, "", SOCK_STREAM, IPPROTO_TCP));
    refused.OnConnect = [&](TAsyncSocket&, int error) { connects.push_back(error); };
    EXPECT_TRUE(refused.Connect("127.0.0.1", localPort(bound.get())));
    EXPECT_TRUE(runUntil(loop, [&] { return connects.size() == 2; }));
    EXPECT_EQ(connects.back(), ECONNREFUSED);
}

// With backlog 0, the first handshakes may still be queued, so up to eight attempts are made until
// one 200 ms wait runs out. A Connect that gives up must leave EINPROGRESS as the last error.
TEST_F(SyncSockets, ConnectToAnAddressThatNeverAnswersGivesUp) {
    // A listener whose queue is full drops new handshakes silently, like a host that is away.
    Fd full = tcpListener(0);
    const std::uint16_t port = localPort(full.get());
    // Earlier attempts stay alive in attempts, so their connections keep the listener's queue
    // full.
    std::vector<std::unique_ptr<TSyncSocket>> attempts;
    bool gaveUp = false;
    int error = 0;
    for (int i = 0; i < 8 && !gaveUp; ++i) {
        attempts.push_back(std::make_unique<TSyncSocket>(200, 0));
        ASSERT_TRUE(attempts.back()->Open(0, "", SOCK_STREAM, IPPROTO_TCP));
        gaveUp = !attempts.back()->Connect("127.0.0.1", port);
        error = WSAGetLastError();
    }
    EXPECT_TRUE(gaveUp);
    EXPECT_EQ(error, EINPROGRESS);
}

// The helper connects only after IsWaiting is true, so the accept event really does end a wait in
// progress. The FD_ACCEPT notification that the wait used must not also reach OnAccept.
TEST_F(SyncSockets, WaitEndsWhenTheAwaitedEventArrives) {
    TSyncSocket s(5000, 0);
    ASSERT_TRUE(s.Open(0, "127.0.0.1", SOCK_STREAM, IPPROTO_TCP));
    ASSERT_TRUE(s.Listen(5));
    int accepts = 0;
    s.OnAccept = [&](TAsyncSocket&, int) { ++accepts; };
    Fd client;
    std::thread helper([&] {
        if (waitUntil([&] { return s.IsWaiting(); })) client = tcpClient(localPort(s.Handle));
    });
    TAsyncSocket session;
    EXPECT_TRUE(s.Accept(session, nullptr, nullptr));
    helper.join();
    EXPECT_NE(session.Handle, -1);
    EXPECT_FALSE(s.IsWaiting());
    // Dispatching everything pending would raise accepts if the notification had been passed on as
    // well.
    drain(loop);
    EXPECT_EQ(accepts, 0);  // the awaited notification was consumed by the wait
}

// Small buffers let the plain Send fill the socket quickly. SendTo then waits for room while the
// helper drains the peer, and the write notification that ends the wait must not reach OnWrite.
TEST_F(SyncSockets, SendToWaitsForRoomAndConsumesTheWriteNotification) {
    Fd peer;
    auto s = connected(5000, 0, peer);
    ASSERT_TRUE(s);
    const int small = 4096;
    ::setsockopt(s->Handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    int writes = 0;
    s->OnWrite = [&](TAsyncSocket&, int) { ++writes; };
    // The drain and the reset discard the write notification that the connection itself produced.
    drain(loop);
    writes = 0;

    const std::string chunk(16384, 'y');
    int fills = 0;
    // This calls the base class's non-waiting Send until it fails with EWOULDBLOCK. The cap of
    // 10000 bounds the loop if the buffers never fill.
    while (s->TAsyncSocket::Send(chunk.data(), static_cast<int>(chunk.size()), 0) >= 0 && ++fills < 10000) {
    }
    ASSERT_EQ(WSAGetLastError(), EWOULDBLOCK);
    std::thread helper([&] {
        if (!waitUntil([&] { return s->IsWaiting(); })) return;
        char sink[65536];
        while (s->IsWaiting() && pollFor(peer.get(), POLLIN)) ::recv(peer.get(), sink, sizeof sink, MSG_DONTWAIT);
    });
    // A null address on the connected socket sends to its peer. The result 4 means the tail went
    // out after the wait.
    EXPECT_EQ(s->SendTo("tail", 4, static_cast<const sockaddr*>(nullptr), 0, 0), 4);
    helper.join();
    drain(loop);
    EXPECT_EQ(writes, 0);  // the wait took the write notification
}

// Nothing is sent within 30 ms, so the RecvFrom wait ends with ETIMEDOUT rather than EWOULDBLOCK,
// and the socket reports that it is no longer waiting.
TEST_F(SyncSockets, WaitEndsOnTimeOut) {
    TSyncSocket s(30, 0);
    ASSERT_TRUE(s.Open(0, "127.0.0.1", SOCK_DGRAM, IPPROTO_UDP));
    char buf[8];
    EXPECT_EQ(s.RecvFrom(buf, sizeof buf, static_cast<sockaddr*>(nullptr), nullptr, 0), -1);
    EXPECT_EQ(WSAGetLastError(), ETIMEDOUT);
    EXPECT_FALSE(s.IsWaiting());
}

// While Accept waits without limit, a second wait started from another thread is refused with
// EALREADY. CancelWait then ends the first wait, which must fail with EINTR.
TEST_F(SyncSockets, WaitWithoutLimitEndsOnCancel) {
    TSyncSocket s(0, 0);  // Timeout 0: the accept waits without limit
    ASSERT_TRUE(s.Open(0, "127.0.0.1", SOCK_STREAM, IPPROTO_TCP));
    ASSERT_TRUE(s.Listen(5));
    std::atomic<int> busyError{0};
    std::atomic<bool> rescued{false};
    Fd rescue;
    std::thread helper([&] {
        if (!waitUntil([&] { return s.IsWaiting(); })) return;
        char byte;
        if (s.Recv(&byte, 1, 0) == -1) busyError = WSAGetLastError();  // refused while waiting
        s.CancelWait();
        // Should the cancel be lost, end the wait some other way so the test fails, not hangs.
        if (!waitUntil([&] { return !s.IsWaiting(); })) {
            rescued = true;
            rescue = tcpClient(localPort(s.Handle));
        }
    });
    TAsyncSocket session;
    EXPECT_FALSE(s.Accept(session, nullptr, nullptr));
    EXPECT_EQ(WSAGetLastError(), EINTR);
    helper.join();
    EXPECT_EQ(busyError.load(), EALREADY);
    EXPECT_FALSE(rescued.load()) << "the cancel did not end the wait";
}

TEST_F(SyncSockets, WaitEndsWhenThePeerClosesAndTheCloseIsStillRaisedOnce) {
    Fd peer;
    auto s = connected(5000, 0, peer);
    ASSERT_TRUE(s);
    std::vector<int> closes;
    s->OnClose = [&](TAsyncSocket&, int error) { closes.push_back(error); };
    drain(loop);  // the connect's own notifications
    std::thread helper([&] {
        // Resetting the Fd closes the peer's descriptor while the RecvFrom is waiting.
        if (waitUntil([&] { return s->IsWaiting(); })) peer.reset();
    });
    char buf[8];
    // A peer close during the wait ends it with -1 and ENETDOWN. The close notification must still
    // reach OnClose exactly once, with the same error.
    EXPECT_EQ(s->RecvFrom(buf, sizeof buf, static_cast<sockaddr*>(nullptr), nullptr, 0), -1);
    EXPECT_EQ(WSAGetLastError(), ENETDOWN);
    helper.join();
    EXPECT_TRUE(runUntil(loop, [&] { return !closes.empty(); }));
    drain(loop);
    // staysIdle fails if the loop keeps dispatching, for example if the close is raised again.
    EXPECT_TRUE(staysIdle(loop));
    EXPECT_EQ(closes, std::vector<int>{ENETDOWN});
}

// Shutting the listener down from another thread wakes the Accept wait, which ends as a close with
// ENETDOWN. OnClose is then called once with ENETDOWN.
TEST_F(SyncSockets, ListenerShutDownDuringAcceptEndsTheWaitAsClosed) {
    TSyncSocket s(5000, 0);
    ASSERT_TRUE(s.Open(0, "127.0.0.1", SOCK_STREAM, IPPROTO_TCP));
    ASSERT_TRUE(s.Listen(5));
    std::vector<int> closes;
    s.OnClose = [&](TAsyncSocket&, int error) { closes.push_back(error); };
    std::thread helper([&] {
        if (waitUntil([&] { return s.IsWaiting(); })) ::shutdown(s.Handle, SHUT_RDWR);
    });
    TAsyncSocket session;
    EXPECT_FALSE(s.Accept(session, nullptr, nullptr));
    EXPECT_EQ(WSAGetLastError(), ENETDOWN);
    helper.join();
    EXPECT_TRUE(runUntil(loop, [&] { return !closes.empty(); }));
    EXPECT_TRUE(staysIdle(loop));
    EXPECT_EQ(closes, std::vector<int>{ENETDOWN});
}

// Data and a peer close are both pending when Close runs. Afterwards the handle is -1, the
// handlers are gone, and neither notification is dispatched.
TEST_F(SyncSockets, CloseClearsHandlersAndStopsNotifications) {
    Fd peer;
    auto s = connected(3000, 0, peer);
    ASSERT_TRUE(s);
    int calls = 0;
    s->OnRead = s->OnClose = [&](TAsyncSocket&, int) { ++calls; };
    drain(loop);
    ASSERT_EQ(::send(peer.get(), "x", 1, 0), 1);
    peer.reset();
    s->Close();
    EXPECT_EQ(s->Handle, -1);
    EXPECT_FALSE(s->OnRead);
    EXPECT_TRUE(staysIdle(loop));
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quarnet
