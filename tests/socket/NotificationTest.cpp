// Notification dispatch on the owning thread's loop: which readiness raises which handler, how
// often, and that nothing is re-raised in a busy loop.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SocketTestSupport.h"

namespace quarnet {
namespace {

using namespace quarnet::test;

// Reads until RecvFrom reports failure, which on a non-blocking socket ends at would-block, and
// appends each datagram. An empty datagram adds nothing.
std::string drainDatagrams(TAsyncSocket& s) {
    std::string got;
    char buf[256];
    int n;
    while ((n = s.RecvFrom(buf, sizeof buf, static_cast<sockaddr*>(nullptr), nullptr, 0)) >= 0)
        got.append(buf, static_cast<std::size_t>(n));
    return got;
}

// Each test starts by draining the thread's loop, so leftovers from earlier tests cannot raise or
// suppress handlers here.
class Notifications : public ::testing::Test {
protected:
    void SetUp() override { drain(loop); }
    EventLoop& loop = *EventLoop::current();
};

TEST_F(Notifications, ReadRaisedOnlyWhileBytesArePending) {
    // Both sockets are ready in the same round; whichever handler runs first reads both, so the
    // other socket's notification finds nothing pending and must not reach its handler.
    TAsyncSocket a, b;
    ASSERT_TRUE(a.Open(0, "127.0.0.1", FD_READ, SOCK_DGRAM, IPPROTO_UDP));
    ASSERT_TRUE(b.Open(0, "127.0.0.1", FD_READ, SOCK_DGRAM, IPPROTO_UDP));
    int reads = 0;
    std::string got;
    auto readBoth = [&](TAsyncSocket&, int error) {
        EXPECT_EQ(error, 0);
        ++reads;
        got += drainDatagrams(a) + drainDatagrams(b);
    };
    a.OnRead = readBoth;
    b.OnRead = readBoth;
    Fd peer = udpPeer();
    sendDatagram(peer.get(), localPort(a.Handle), "A");
    sendDatagram(peer.get(), localPort(b.Handle), "B");
    ASSERT_TRUE(pollFor(a.Handle, POLLIN) && pollFor(b.Handle, POLLIN));

    // One round is enough: both sockets are ready, but only one handler may run, and it collects
    // both one-byte datagrams.
    EXPECT_TRUE(loop.runOnce(kDeadlineMs));
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_TRUE(staysIdle(loop));
}

// An empty datagram must be taken off the queue without reaching the handler as data. If it stayed
// queued, the socket would stay readable and the loop would spin; if it reached the handler, an
// empty string would appear in datagrams.
TEST_F(Notifications, ZeroLengthDatagramIsDiscardedWithoutSpinning) {
    TAsyncSocket s;
    ASSERT_TRUE(s.Open(0, "127.0.0.1", FD_READ, SOCK_DGRAM, IPPROTO_UDP));
    std::vector<std::string> datagrams;
    s.OnRead = [&](TAsyncSocket& sender, int) {
        char buf[64];
        const int n = sender.RecvFrom(buf, sizeof buf, static_cast<sockaddr*>(nullptr), nullptr, 0);
        if (n >= 0) datagrams.emplace_back(buf, static_cast<std::size_t>(n));
    };
    Fd peer = udpPeer();
    const std::uint16_t port = localPort(s.Handle);

    sendDatagram(peer.get(), port, "");
    ASSERT_TRUE(pollFor(s.Handle, POLLIN));
    EXPECT_TRUE(loop.runOnce(kDeadlineMs));
    EXPECT_FALSE(pollFor(s.Handle, POLLIN, 0)) << "the empty datagram is still queued";
    EXPECT_TRUE(staysIdle(loop));

    // Empty datagrams around a real one: the real one is delivered, nothing is lost or stuck.
    sendDatagram(peer.get(), port, "");
    sendDatagram(peer.get(), port, "ab");
    sendDatagram(peer.get(), port, "");
    sendDatagram(peer.get(), port, "cd");
    // Only the two non-empty datagrams count; the empty ones around them must neither be delivered
    // nor block the rest.
    EXPECT_TRUE(runUntil(loop, [&] { return datagrams.size() == 2; }));
    drain(loop);
    EXPECT_TRUE(staysIdle(loop));
    EXPECT_EQ(datagrams, (std::vector<std::string>{"ab", "cd"}));
}

// A handler that takes several datagrams per call: each whole, in order, with its sender, and
// the call re-enables FD_READ like a single receive, so the rest comes in later notifications.
TEST_F(Notifications, BatchedReceiveTakesDatagramsWholeAndInOrder) {
    TAsyncSocket s;
    ASSERT_TRUE(s.Open(0, "127.0.0.1", FD_READ, SOCK_DGRAM, IPPROTO_UDP));
    // Three slots of 4096 bytes each, so the 3000-byte datagram fits whole in one slot.
    std::vector<std::vector<char>> memory(3, std::vector<char>(4096));
    std::array<DatagramSlot, 3> slots;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        slots[i].buf = memory[i].data();
        slots[i].size = static_cast<int>(memory[i].size());
    }
    std::vector<std::pair<std::string, std::uint16_t>> got;  // the non-empty ones and their senders
    int reads = 0;
    s.OnRead = [&](TAsyncSocket& sender, int) {
        ++reads;
        // The return value is the number of slots filled. Each slot holds its byte count in
        // received and its sender in from; a slot with received 0 is skipped.
        const int n = sender.RecvFromMany(slots.data(), static_cast<int>(slots.size()), 0);
        for (int i = 0; i < n; ++i) {
            const DatagramSlot& slot = slots[static_cast<std::size_t>(i)];
            if (slot.received > 0)
                got.emplace_back(std::string(static_cast<const char*>(slot.buf), static_cast<std::size_t>(slot.received)),
                                 ntohs(slot.from.sin_port));
        }
    };
    Fd p1 = udpPeer(), p2 = udpPeer();
    const std::uint16_t port = localPort(s.Handle), from1 = localPort(p1.get()), from2 = localPort(p2.get());
    const std::string big(3000, 'z');
    const std::vector<std::pair<std::string, std::uint16_t>> expected = {
        {"ab", from1}, {"cde", from2}, {big, from1}, {"x", from2}, {"late", from1}};
    sendDatagram(p1.get(), port, "ab");
    sendDatagram(p1.get(), port, "");  // taken like any other, or discarded by the filter at the head
    sendDatagram(p2.get(), port, "cde");
    sendDatagram(p1.get(), port, big);
    sendDatagram(p2.get(), port, "x");
    // Four non-empty datagrams arrive from five sends; with three slots per call at least two
    // handler calls are needed.
    EXPECT_TRUE(runUntil(loop, [&] { return got.size() == 4; }));
    EXPECT_GE(reads, 2) << "five datagrams cannot fit in one call of three";
    EXPECT_TRUE(staysIdle(loop));

    // With nothing pending, a direct call fails with EWOULDBLOCK instead of blocking.
    EXPECT_EQ(s.RecvFromMany(slots.data(), 3, 0), -1);
    EXPECT_EQ(WSAGetLastError(), EWOULDBLOCK);
    // A datagram sent after the socket went quiet must still raise a new notification, so FD_READ
    // was re-enabled by the last receive.
    sendDatagram(p1.get(), port, "late");
    EXPECT_TRUE(runUntil(loop, [&] { return got.size() == 5; }));
    EXPECT_EQ(got, expected);
    s.Close();
    // After Close the call fails instead of touching the old descriptor.
    EXPECT_EQ(s.RecvFromMany(slots.data(), 3, 0), -1);
}

// OnClose must come exactly once, after every byte sent before it was read. A half close and an
// orderly close report 0; a reset reports ECONNRESET.
TEST_F(Notifications, CloseRaisedOnceAfterTheBytesBeforeIt) {
    const struct {
        const char* why;
        std::string bytes;
        bool halfClose;
        bool reset;
        int error;
    } cases[] = {
        {"orderly close", "", false, false, 0},
        {"bytes, then close", "hello", false, false, 0},
        {"peer stops sending but stays", "", true, false, 0},
        {"reset", "", false, true, ECONNRESET},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        AcceptedPair pair;
        ASSERT_TRUE(pair.open(FD_READ | FD_CLOSE));
        std::string got;
        std::vector<int> closes;
        std::string gotAtClose;
        pair.ours.OnRead = [&](TAsyncSocket& s, int) {
            char buf[64];
            int n;
            while ((n = s.Recv(buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
        };
        pair.ours.OnClose = [&](TAsyncSocket&, int error) {
            closes.push_back(error);
            gotAtClose = got;
        };
        if (!c.bytes.empty()) {
            // Bytes go out before the close, so gotAtClose shows whether they were read before
            // OnClose ran.
            ASSERT_EQ(::send(pair.peer.get(), c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
        }
        if (c.halfClose) {
            ::shutdown(pair.peer.get(), SHUT_WR);
        } else {
            if (c.reset) {
                // SO_LINGER with a zero timeout makes the next close reset the connection instead
                // of closing it in order.
                const linger hard{1, 0};
                ::setsockopt(pair.peer.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            // Closing the peer descriptor ends the connection; with the linger option above this
            // is a reset.
            pair.peer.reset();
        }

        EXPECT_TRUE(runUntil(loop, [&] { return !closes.empty(); }));
        drain(loop);
        EXPECT_TRUE(staysIdle(loop));
        EXPECT_EQ(closes, std::vector<int>{c.error});
        EXPECT_EQ(gotAtClose, c.bytes);
    }
}

// Without FD_OOB in the mask, the urgent byte is expected inline, first in the stream, followed by
// the normal bytes.
TEST_F(Notifications, UrgentByteFromAClientNeitherStallsNorSpinsTheLoop) {
    // An urgent byte at the head of the stream would make the readable count 0 while bytes follow.
    AcceptedPair pair;
    ASSERT_TRUE(pair.open(FD_READ | FD_CLOSE));  // the engine's mask: no FD_OOB
    std::string got;
    pair.ours.OnRead = [&](TAsyncSocket& s, int) {
        char buf[64];
        int n;
        while ((n = s.Recv(buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    };
    ASSERT_EQ(::send(pair.peer.get(), "!", 1, MSG_OOB), 1);
    ASSERT_EQ(::send(pair.peer.get(), "abc", 3, 0), 3);
    EXPECT_TRUE(runUntil(loop, [&] { return got == "!abc"; })) << got;  // nothing lost, in order
    drain(loop);
    EXPECT_TRUE(staysIdle(loop));
}

TEST_F(Notifications, WriteRaisedAfterConnectAndAfterABlockedSendOnly) {
    Fd listener = tcpListener();
    TAsyncSocket s;
    ASSERT_TRUE(s.Open(0, "", FD_CONNECT | FD_WRITE | FD_READ | FD_CLOSE, SOCK_STREAM, IPPROTO_TCP));
    // Small send and receive buffers (4096 bytes) let the send loop below fill the connection
    // after a few 16384-byte chunks.
    const int small = 4096;
    ::setsockopt(s.Handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string order;
    s.OnConnect = [&](TAsyncSocket&, int error) { order += error == 0 ? 'C' : 'E'; };
    s.OnWrite = [&](TAsyncSocket&, int) { order += 'W'; };
    ASSERT_TRUE(s.Connect("127.0.0.1", localPort(listener.get())));
    Fd peer = acceptFrom(listener.get());
    ASSERT_GE(peer.get(), 0);
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    // A successful connect raises OnConnect, then one OnWrite because the socket is writable.
    // Writability alone must not raise OnWrite again.
    EXPECT_TRUE(runUntil(loop, [&] { return order == "CW"; })) << order;
    EXPECT_TRUE(staysIdle(loop)) << "writable sockets must not be announced over and over";
    EXPECT_EQ(order, "CW");

    const std::string chunk(16384, 'x');
    int sends = 0;
    // Sends until one fails; the 10000 cap only stops the loop if sends never block.
    while (s.Send(chunk.data(), static_cast<int>(chunk.size()), 0) >= 0 && ++sends < 10000) {
    }
    // The loop must have ended on a full buffer, not on the cap or another error.
    ASSERT_EQ(WSAGetLastError(), EWOULDBLOCK);

    char sink[65536];
    // Emptying the peer frees buffer space. Only after the blocked send may a second OnWrite come,
    // and only one.
    EXPECT_TRUE(runUntil(loop, [&] {
        while (::recv(peer.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        return order == "CWW";
    })) << order;
    drain(loop);
    EXPECT_TRUE(staysIdle(loop));
    EXPECT_EQ(order, "CWW");
}

TEST_F(Notifications, ConnectOutcomeCarriesTheConnectError) {
    // A bound socket that never listens owns a port on which connections are refused.
    Fd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));  // holds a port, never listens
    const sockaddr_in here = loopback(0);
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&here), sizeof here), 0);

    TAsyncSocket s;
    ASSERT_TRUE(s.Open(0, "", FD_ALL_EVENTS, SOCK_STREAM, IPPROTO_TCP));
    std::vector<int> connects;
    int others = 0;
    s.OnConnect = [&](TAsyncSocket&, int error) { connects.push_back(error); };
    // With every event enabled, a refused connect must still raise only OnConnect, carrying
    // ECONNREFUSED.
    s.OnWrite = s.OnClose = s.OnRead = [&](TAsyncSocket&, int) { ++others; };
    ASSERT_TRUE(s.Connect("127.0.0.1", localPort(bound.get())));
    EXPECT_TRUE(runUntil(loop, [&] { return !connects.empty(); }));
    EXPECT_TRUE(staysIdle(loop));
    EXPECT_EQ(connects, std::vector<int>{ECONNREFUSED});
    EXPECT_EQ(others, 0);
}

// A handler that neither accepts nor reads is called once and then stays quiet. Accept and Recv
// re-enable their notifications; AsyncSelect(0) switches them all off.
TEST_F(Notifications, AcceptAndReadComeAgainOnlyAfterTheOwnerAcceptsOrReads) {
    TAsyncSocket listener;
    ASSERT_TRUE(listener.Open(0, "127.0.0.1", FD_ACCEPT, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_TRUE(listener.Listen(5));
    int accepts = 0;
    listener.OnAccept = [&](TAsyncSocket&, int) { ++accepts; };  // does not accept
    std::vector<Fd> clients;
    // Three clients connect, but the first handler does not accept, so only one OnAccept is
    // expected.
    for (int i = 0; i < 3; ++i) clients.push_back(tcpClient(localPort(listener.Handle)));
    EXPECT_TRUE(runUntil(loop, [&] { return accepts == 1; }));
    EXPECT_TRUE(staysIdle(loop));

    std::vector<std::unique_ptr<TAsyncSocket>> sessions;
    listener.OnAccept = [&](TAsyncSocket& l, int) {
        ++accepts;
        auto s = std::make_unique<TAsyncSocket>();
        if (l.Accept(*s, nullptr, nullptr)) sessions.push_back(std::move(s));
    };
    auto first = std::make_unique<TAsyncSocket>();
    // Accepting one client here re-enables FD_ACCEPT. The new handler then accepts the other two,
    // so accepts ends at 3: one from the first handler and two from this one.
    ASSERT_TRUE(listener.Accept(*first, nullptr, nullptr));  // re-enables the notification
    sessions.push_back(std::move(first));
    EXPECT_TRUE(runUntil(loop, [&] { return sessions.size() == 3; }));
    EXPECT_TRUE(staysIdle(loop));
    EXPECT_EQ(accepts, 3);

    // Reading: a handler that leaves the bytes is not called again until a receive call.
    TAsyncSocket& session = *sessions[0];
    int reads = 0;
    session.OnRead = [&](TAsyncSocket&, int) { ++reads; };
    ASSERT_TRUE(session.AsyncSelect(FD_READ | FD_CLOSE));
    ASSERT_EQ(::send(clients[0].get(), "abcdef", 6, 0), 6);
    EXPECT_TRUE(runUntil(loop, [&] { return reads == 1; }));
    EXPECT_TRUE(staysIdle(loop));
    char buf[2];
    // Reading 2 of the 6 bytes re-enables FD_READ, and the 4 bytes left raise the second call.
    EXPECT_EQ(session.Recv(buf, 2, 0), 2);
    EXPECT_TRUE(runUntil(loop, [&] { return reads == 2; }));
    EXPECT_EQ(session.PendingBytes(), 4);

    // After AsyncSelect(0), even a receive call raises nothing more, so reads stays at 2.
    ASSERT_TRUE(session.AsyncSelect(0));  // no notifications at all any more
    EXPECT_EQ(session.Recv(buf, 2, 0), 2);
    EXPECT_TRUE(staysIdle(loop));
    EXPECT_EQ(reads, 2);
}

TEST_F(Notifications, SendToAVanishedPeerFailsWithoutSigpipe) {
    sigset_t pipe, old, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // With SIGPIPE blocked, a raised signal stays pending instead of ending the process, so the
    // test can look for it afterwards.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe, &old), 0);  // a SIGPIPE would stay pending here

    AcceptedPair pair;
    ASSERT_TRUE(pair.open(FD_CLOSE));
    pair.peer.reset();
    int result = 0;
    // The first sends after the peer closes can still succeed; the loop keeps sending, up to 100
    // times, until one fails.
    for (int i = 0; i < 100 && result >= 0; ++i) result = pair.ours.Send("x", 1, 0);
    EXPECT_EQ(result, -1);
    // The failure is either a broken pipe or a reset, depending on when the peer's reset arrived.
    EXPECT_TRUE(WSAGetLastError() == EPIPE || WSAGetLastError() == ECONNRESET) << WSAGetLastError();

    sigpending(&pending);
    const bool raised = sigismember(&pending, SIGPIPE) == 1;
    // A pending SIGPIPE is taken with sigwait before the mask is restored, so it is not delivered
    // once unblocked.
    if (raised) {
        int sig;
        sigwait(&pipe, &sig);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_FALSE(raised);
}

TEST_F(Notifications, HandlerMayCloseSocketsAndFreeThemAfterTheRound) {
    // Both sockets are ready in one round. The first handler closes both and has them freed
    // after the round; the other socket's notification must not be dispatched any more, and
    // the running closure (with state that lives on the heap) must stay valid after Close().
    auto a = std::make_unique<TAsyncSocket>();
    auto b = std::make_unique<TAsyncSocket>();
    ASSERT_TRUE(a->Open(0, "127.0.0.1", FD_READ, SOCK_DGRAM, IPPROTO_UDP));
    ASSERT_TRUE(b->Open(0, "127.0.0.1", FD_READ, SOCK_DGRAM, IPPROTO_UDP));
    Fd peer = udpPeer();
    sendDatagram(peer.get(), localPort(a->Handle), "a");
    sendDatagram(peer.get(), localPort(b->Handle), "b");
    ASSERT_TRUE(pollFor(a->Handle, POLLIN) && pollFor(b->Handle, POLLIN));

    int calls = 0;
    std::string trace;
    // The closure keeps heap state in tag, so a closure destroyed by Close while it runs would
    // show up when tag is used below.
    auto closeBoth = [&, tag = std::make_shared<std::string>(100, 'h')](TAsyncSocket&, int) {
        ++calls;
        a->Close();
        b->Close();
        trace = tag->substr(0, 1);  // the closure's own state, used after its handler was cleared
        // Freeing is queued, not done here, because the handler still runs inside a socket's
        // dispatch. The checks after runOnce expect the queued work to have run in the same round.
        loop.queueInLoop([&] {
            a.reset();
            b.reset();
        });
    };
    a->OnRead = closeBoth;
    b->OnRead = closeBoth;
    EXPECT_TRUE(loop.runOnce(kDeadlineMs));
    // The second socket was closed before its turn, so its notification must not be dispatched
    // even though both were ready.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(trace, "h");
    EXPECT_FALSE(a);
    EXPECT_FALSE(b);
    EXPECT_TRUE(staysIdle(loop));
}

}  // namespace
}  // namespace quarnet
