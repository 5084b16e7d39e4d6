// Opening, binding, connecting and accepting: the failure rules owners rely on when they log
// SocketErrorText(-1) right after a failed call.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <string>
#include <vector>

#include "SocketTestSupport.h"

namespace quarnet {
namespace {

using namespace quarnet::test;

// Each case is address text that Open must reject. The last error is zeroed first, so the expected
// EINVAL must come from this Open. A failed Open must also leave no handle and drop the read
// handler, as if the object had never been opened.
TEST(SocketOpen, BadAddressTextFailsWithEinvalAndLeavesNothingOpen) {
    const struct {
        const char* why;
        std::string address;
    } cases[] = {
        {"letters", "localhost"},
        {"a part above 255", "127.0.0.256"},
        {"five parts", "1.2.3.4.5"},
        {"the all-ones address", "255.255.255.255"},
        {"text after a zero byte", std::string("127.0.0.1\0x", 11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TAsyncSocket s;
        // The handler is set before the call so the test can see that a failed Open clears it.
        s.OnRead = [](TAsyncSocket&, int) {};
        WSASetLastError(0);
        EXPECT_FALSE(s.Open(0, c.address, FD_READ, SOCK_DGRAM, IPPROTO_UDP));
        EXPECT_EQ(WSAGetLastError(), EINVAL);
        EXPECT_EQ(s.Handle, -1);
        EXPECT_FALSE(s.OnRead);
    }
}

// Both the empty text and "0" must give a socket bound to INADDR_ANY. Port 0 is passed, so the
// kernel chooses the port.
TEST(SocketOpen, EmptyOrZeroAddressBindsAllInterfaces) {
    for (const char* address : {"", "0"}) {
        SCOPED_TRACE(address);
        TAsyncSocket s;
        ASSERT_TRUE(s.Open(0, address, FD_READ, SOCK_DGRAM, IPPROTO_UDP));
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ASSERT_EQ(::getsockname(s.Handle, reinterpret_cast<sockaddr*>(&a), &len), 0);
        EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
        // Port 0 asks the kernel for an ephemeral port, so any nonzero value passes.
        EXPECT_NE(localPort(s.Handle), 0);
    }
}

// O_NONBLOCK is a file status flag read with F_GETFL, while FD_CLOEXEC is a descriptor flag read
// with F_GETFD, so two separate queries are needed.
TEST(SocketOpen, SocketsAreNonBlockingAndCloseOnExec) {
    TAsyncSocket s;
    ASSERT_TRUE(s.Open(0, "127.0.0.1", FD_ACCEPT, SOCK_STREAM, IPPROTO_TCP));
    EXPECT_TRUE(::fcntl(s.Handle, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(s.Handle, F_GETFD) & FD_CLOEXEC);
}

// A second Open on an open socket is refused, and the refusal still costs the socket: the first
// handle is closed and the handler cleared. The marker 4242 must survive the call.
TEST(SocketOpen, OpenOnAnOpenSocketClosesItAndClearsHandlers) {
    TAsyncSocket s;
    ASSERT_TRUE(s.Open(0, "127.0.0.1", FD_READ, SOCK_DGRAM, IPPROTO_UDP));
    const int old = s.Handle;
    s.OnRead = [](TAsyncSocket&, int) {};
    WSASetLastError(4242);
    EXPECT_FALSE(s.Open(0, "127.0.0.1", FD_READ, SOCK_DGRAM, IPPROTO_UDP));
    EXPECT_EQ(s.Handle, -1);
    EXPECT_FALSE(s.OnRead);
    EXPECT_EQ(WSAGetLastError(), 4242);  // the refusal itself sets no error
    // fcntl returns -1 for a descriptor number that is no longer open.
    EXPECT_EQ(::fcntl(old, F_GETFD), -1);  // the old socket is really gone
}

// Every member called on a never-opened socket must fail and leave the marker 777 untouched. That
// way an owner's SocketErrorText(-1) still reports the error that came before.
TEST(SocketOpen, ClosedSocketFailsEverythingWithoutTouchingTheLastError) {
    TAsyncSocket s;
    TAsyncSocket target;
    char buf[4] = {};
    const sockaddr_in to = loopback(9);
    int arg = 0;
    socklen_t len = sizeof to;
    sockaddr_in from{};
    // Calls that return counts are turned into bool by their failure value: PendingBytes fails as
    // 0, and the byte transfers fail as -1.
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"Bind", [&] { return s.Bind(0, "127.0.0.1"); }},
        {"AsyncSelect", [&] { return s.AsyncSelect(FD_READ); }},
        {"Listen", [&] { return s.Listen(5); }},
        {"GetPeerName", [&] { return s.GetPeerName(reinterpret_cast<sockaddr*>(&from), &len); }},
        {"Connect host", [&] { return s.Connect("127.0.0.1", 9); }},
        {"Connect address", [&] { return s.Connect(to); }},
        {"IoCtl", [&] { return s.IoCtl(FIONREAD, &arg); }},
        {"PendingBytes", [&] { return s.PendingBytes() != 0; }},
        {"Accept", [&] { return s.Accept(target, nullptr, nullptr); }},
        {"Recv", [&] { return s.Recv(buf, 4, 0) != -1; }},
        {"Send", [&] { return s.Send(buf, 4, 0) != -1; }},
        {"RecvFrom", [&] { return s.RecvFrom(buf, 4, &from, &len, 0) != -1; }},
        {"SendTo", [&] { return s.SendTo(buf, 4, to, 0) != -1; }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // The marker is set again before each call, so one call's change cannot be hidden by the
        // next.
        WSASetLastError(777);
        EXPECT_FALSE(call());
        EXPECT_EQ(WSAGetLastError(), 777);
    }
}

// Connecting to an empty host fails without setting any error, so the marker 555 stays.
TEST(SocketConnect, EmptyHostFailsAndLeavesTheLastError) {
    TAsyncSocket s;
    ASSERT_TRUE(s.Open(0, "", FD_CONNECT, SOCK_STREAM, IPPROTO_TCP));
    WSASetLastError(555);
    EXPECT_FALSE(s.Connect("", 5100));
    EXPECT_EQ(WSAGetLastError(), 555);
}

// A host name the resolver refuses must surface as EINVAL, not as a resolver-specific code.
TEST(SocketConnect, HostThatCannotResolveFailsWithEinval) {
    // A label longer than 63 characters is refused by the resolver itself, without a query.
    const std::string host = std::string(70, 'q') + ".invalid";
    TAsyncSocket s;
    ASSERT_TRUE(s.Open(0, "", FD_CONNECT, SOCK_STREAM, IPPROTO_TCP));
    WSASetLastError(0);
    EXPECT_FALSE(s.Connect(host, 5100));
    EXPECT_EQ(WSAGetLastError(), EINVAL);
}

// Accepting into a target that already holds a handle must fail before anything is taken from the
// queue. Both handles stay as they were, and the pending connection is still there for a later
// Accept.
TEST(SocketAccept, TargetThatHasAHandleIsRefusedAndBothStayAsTheyWere) {
    TAsyncSocket listener;
    ASSERT_TRUE(listener.Open(0, "127.0.0.1", FD_ACCEPT, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_TRUE(listener.Listen(5));
    Fd client = tcpClient(localPort(listener.Handle));
    // Waiting for readability first makes sure the connection is queued. Otherwise the refusal
    // could not be told apart from an empty queue.
    ASSERT_TRUE(pollFor(listener.Handle, POLLIN));

    TAsyncSocket busy;
    ASSERT_TRUE(busy.Open(0, "127.0.0.1", FD_READ, SOCK_DGRAM, IPPROTO_UDP));
    const int listenerHandle = listener.Handle;
    const int busyHandle = busy.Handle;
    EXPECT_FALSE(listener.Accept(busy, nullptr, nullptr));
    EXPECT_EQ(listener.Handle, listenerHandle);
    EXPECT_EQ(busy.Handle, busyHandle);

    TAsyncSocket fresh;  // the waiting connection is still there for the next Accept
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    EXPECT_TRUE(listener.Accept(fresh, reinterpret_cast<sockaddr*>(&peer), &len));
    EXPECT_NE(fresh.Handle, -1);
    // The accepted peer's port must equal the client's ephemeral port, which shows that this
    // Accept took the connection made above.
    EXPECT_EQ(ntohs(peer.sin_port), localPort(client.get()));
}

// The expected text is the code, then the system message in double quotes. A code with no system
// message gives empty quotes, and -1 means the current last error.
TEST(SocketErrorText, NumberAndSystemTextInQuotes) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {EADDRINUSE, "Ошибка - 98 \"Address already in use\""},
        {EINVAL, "Ошибка - 22 \"Invalid argument\""},
        {ETIMEDOUT, "Ошибка - 110 \"Connection timed out\""},
        {123456, "Ошибка - 123456 \"\""},  // no system text
    };
    // On Linux, 98, 22, 110 and 100 are the errno values of EADDRINUSE, EINVAL, ETIMEDOUT and
    // ENETDOWN.
    for (const auto& c : cases) EXPECT_EQ(SocketErrorText(c.code), c.text);
    WSASetLastError(ENETDOWN);
    EXPECT_EQ(SocketErrorText(-1), "Ошибка - 100 \"Network is down\"");
}

// A second UDP socket on a port already in use must fail with EADDRINUSE. This holds both on the
// same address and on all interfaces, where "" binds INADDR_ANY.
TEST(SocketPorts, UdpPortInUseStaysInUse) {
    TAsyncSocket first;
    ASSERT_TRUE(first.Open(0, "127.0.0.1", FD_READ, SOCK_DGRAM, IPPROTO_UDP));
    const std::uint16_t port = localPort(first.Handle);
    for (const char* address : {"127.0.0.1", ""}) {
        SCOPED_TRACE(address);
        TAsyncSocket second;
        EXPECT_FALSE(second.Open(port, address, FD_READ, SOCK_DGRAM, IPPROTO_UDP));
        EXPECT_EQ(WSAGetLastError(), EADDRINUSE);
        // Formatting right after the failure, as owners do, must report that same error.
        EXPECT_EQ(SocketErrorText(-1), "Ошибка - 98 \"Address already in use\"");
    }
}

// The server side closes an accepted connection first and the listener is then destroyed. A new
// listener on the same port must still open and listen at once, while a second listener on that
// port must fail.
TEST(SocketPorts, TcpListenerCanListenAgainRightAfterAStop) {
    std::uint16_t port = 0;
    {
        TAsyncSocket listener;
        ASSERT_TRUE(listener.Open(0, "127.0.0.1", FD_ACCEPT, SOCK_STREAM, IPPROTO_TCP));
        ASSERT_TRUE(listener.Listen(5));
        port = localPort(listener.Handle);
        Fd client = tcpClient(port);
        ASSERT_TRUE(pollFor(listener.Handle, POLLIN));
        TAsyncSocket session;
        ASSERT_TRUE(listener.Accept(session, nullptr, nullptr));
        session.Close();  // the server closes first: its side of the connection lingers in TIME_WAIT
        char byte;
        ASSERT_TRUE(pollFor(client.get(), POLLIN));
        // recv returning 0 shows that the client received the FIN, so the close took place before
        // the scope ends and destroys the listener.
        EXPECT_EQ(::recv(client.get(), &byte, 1, 0), 0);
    }
    TAsyncSocket again;
    // Streaming SocketErrorText(-1) puts the reason for a failure into the test's message.
    EXPECT_TRUE(again.Open(port, "127.0.0.1", FD_ACCEPT, SOCK_STREAM, IPPROTO_TCP)) << SocketErrorText(-1);
    EXPECT_TRUE(again.Listen(5)) << SocketErrorText(-1);

    TAsyncSocket rival;  // still only one listener per port
    // Either Open or Listen may be the step that refuses, so the check only needs the pair to
    // fail.
    EXPECT_FALSE(rival.Open(port, "127.0.0.1", FD_ACCEPT, SOCK_STREAM, IPPROTO_TCP) && rival.Listen(5));
}

}  // namespace
}  // namespace quarnet
