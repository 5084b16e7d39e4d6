// The relay engine's device path goes through the loop for every datagram, so a dispatch round
// must not allocate: no handler objects built per event, no lookups that grow containers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "SocketTestSupport.h"

namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
}  // namespace

// Counts the allocations of the calling thread while a test has counting switched on.
void* operator new(std::size_t size) {
    if (t_counting) ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quarnet {
namespace {

using namespace quarnet::test;

TEST(DispatchAllocation, DatagramRoundsAllocateNothing) {
    EventLoop& loop = *EventLoop::current();
    drain(loop);
    TAsyncSocket s;
    ASSERT_TRUE(s.Open(0, "127.0.0.1", FD_READ, SOCK_DGRAM, IPPROTO_UDP));
    int received = 0;
    long bytes = 0;
    int lastPort = 0;
    // Big enough a closure to live on the heap: copying it per event would show.
    s.OnRead = [&received, &bytes, &lastPort](TAsyncSocket& sender, int) {
        char buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const int n = sender.RecvFrom(buf, sizeof buf, &from, &len, 0);
        if (n > 0) {
            ++received;
            bytes += n;
            lastPort = ntohs(from.sin_port);
        }
    };
    Fd peer = udpPeer();
    const std::uint16_t port = localPort(s.Handle);
    sendDatagram(peer.get(), port, "warm-up");
    ASSERT_TRUE(runUntil(loop, [&] { return received == 1; }));

    constexpr int kDatagrams = 50;  // well within a default receive buffer
    for (int i = 0; i < kDatagrams; ++i) sendDatagram(peer.get(), port, "0123456789");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    t_allocations = 0;
    t_counting = true;
    while (received < kDatagrams + 1 && std::chrono::steady_clock::now() < deadline) loop.runOnce(20);
    t_counting = false;
    EXPECT_EQ(received, kDatagrams + 1);
    EXPECT_EQ(t_allocations, 0);
}

}  // namespace
}  // namespace quarnet
