// The loop itself: timers, work queued from other threads, waking a GUI loop through fd(), and
// the thread class whose Terminate must wake a loop that waits without limit.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "SocketTestSupport.h"
#include "socket/TThread.h"

namespace quarnet {
namespace {

using namespace quarnet::test;
using namespace std::chrono_literals;

// Drains the thread's loop before each test, so timers or work left by earlier tests on the same
// loop are not counted here.
class EventLoopWork : public ::testing::Test {
protected:
    void SetUp() override { drain(loop); }
    EventLoop& loop = *EventLoop::current();
};

TEST_F(EventLoopWork, TimerRepeatsUntilCancelledInItsOwnCallback) {
    int ticks = 0;
    EventLoop::TimerId id = 0;
    // The callback cancels its own id on the third tick; the loop must honour that while still
    // inside the callback, so no fourth tick follows.
    id = loop.addTimer(5ms, [&] {
        if (++ticks == 3) loop.cancelTimer(id);
    });
    int other = 0;
    // A timer far in the future that must not fire. It is cancelled at the end because the loop
    // belongs to the thread and outlives the test.
    const auto otherId = loop.addTimer(1000s, [&] { ++other; });
    EXPECT_TRUE(runUntil(loop, [&] { return ticks == 3; }));
    // Idle rounds after the third tick prove the cancelled timer does not come back.
    EXPECT_TRUE(staysIdle(loop, 3, 30));
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(other, 0);
    loop.cancelTimer(otherId);
}

TEST_F(EventLoopWork, WorkQueuedFromAnotherThreadWakesTheLoopAndRunsOnIt) {
    std::thread::id ranOn;
    // The work is queued from another thread but must run on the loop's own thread, which the id
    // comparison checks.
    std::thread other([&] { loop.queueInLoop([&] { ranOn = std::this_thread::get_id(); }); });
    // Without a wake-up this round would sleep its whole time and return false.
    const bool woke = loop.runOnce(10000);
    other.join();
    drain(loop);
    EXPECT_TRUE(woke);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(EventLoopWork, QuitFromAnotherThreadEndsRun) {
    bool watchdog = false;
    // A watchdog: if the quit from the other thread were lost, this timer ends run() after ten
    // seconds and the test fails on watchdog.
    const auto id = loop.addTimer(10000ms, [&] {
        watchdog = true;
        loop.quit();
    });
    // This quit may come before run() starts, so the test relies on an early request not being
    // lost.
    std::thread other([&] { loop.quit(); });
    loop.run();
    other.join();
    loop.cancelTimer(id);
    EXPECT_FALSE(watchdog);
}

// fd() must be readable exactly while something is waiting: queued work or a ready socket. After
// runOnce(0) has handled it, fd() must turn quiet again.
TEST_F(EventLoopWork, DescriptorIsReadableExactlyWhileWorkWaits) {
    // A GUI loop watches fd() and calls runOnce(0) when it turns readable.
    EXPECT_FALSE(pollFor(loop.fd(), POLLIN, 0));
    bool ran = false;
    loop.queueInLoop([&] { ran = true; });
    EXPECT_TRUE(pollFor(loop.fd(), POLLIN, 0));
    EXPECT_TRUE(loop.runOnce(0));
    EXPECT_TRUE(ran);

    TAsyncSocket s;
    ASSERT_TRUE(s.Open(0, "127.0.0.1", FD_READ, SOCK_DGRAM, IPPROTO_UDP));
    int reads = 0;
    s.OnRead = [&](TAsyncSocket& sender, int) {
        ++reads;
        char buf[8];
        sender.Recv(buf, sizeof buf, 0);
    };
    Fd peer = udpPeer();
    sendDatagram(peer.get(), localPort(s.Handle), "x");
    EXPECT_TRUE(pollFor(loop.fd(), POLLIN));
    EXPECT_TRUE(loop.runOnce(0));
    EXPECT_EQ(reads, 1);
    EXPECT_FALSE(pollFor(loop.fd(), POLLIN, 0));
}

// A thread that creates its loop and parks in it with a 20-second wait. This only works because
// Terminate wakes the loop registered with SetTerminateLoop.
class LoopThread : public TThread {
public:
    // true creates the thread suspended; it starts only on Resume, so members are set before
    // Execute runs.
    LoopThread() : TThread(true) {}
    ~LoopThread() override {
        // Terminate then WaitFor, so the thread is gone before the members it writes are
        // destroyed.
        Terminate();
        WaitFor();
    }
    std::promise<void> running;
    int sleptOut = 0;
    std::string name;

protected:
    void Execute() override {
        SetDebugName("QuarnetThread");
        // 16 bytes is the Linux limit for a thread name including the terminator; "QuarnetThread"
        // has 13 characters, so it fits whole.
        char buf[16] = {};
        ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
        name = buf;
        EventLoop& loop = *EventLoop::current();
        // Registered before running is signalled, so the test's Terminate always finds a loop to
        // wake.
        SetTerminateLoop(&loop);
        running.set_value();
        while (!Terminated()) {
            if (!loop.runOnce(20000)) ++sleptOut;  // only Terminate's wake-up ends this round
        }
        // Cleared before Execute returns, so later calls do not reach a loop being torn down.
        SetTerminateLoop(nullptr);
    }
};

TEST(TThreadLife, TerminateWakesTheEngineLoopAtOnce) {
    LoopThread t;
    EXPECT_FALSE(t.Finished());
    t.Resume();
    ASSERT_EQ(t.running.get_future().wait_for(2s), std::future_status::ready);
    t.Terminate();
    t.WaitFor();
    EXPECT_TRUE(t.Finished());
    // A round that ran out its 20 seconds would raise sleptOut; zero shows the wake-up ended the
    // wait at once.
    EXPECT_EQ(t.sleptOut, 0);
    EXPECT_EQ(t.name, "QuarnetThread");
    EXPECT_FALSE(t.FatalException());
}

class Throwing : public TThread {
public:
    Throwing() : TThread(true) {}
    ~Throwing() override { WaitFor(); }

protected:
    void Execute() override { throw std::runtime_error("boom"); }
};

// WaitFor on a thread never resumed returns at once and Finished stays false. After Resume, the
// exception from Execute ends only that thread and is kept for FatalException to rethrow.
TEST(TThreadLife, ExceptionFromExecuteEndsTheThreadNotTheProcess) {
    Throwing t;
    t.WaitFor();  // never resumed: returns at once
    EXPECT_FALSE(t.Finished());
    t.Resume();
    t.WaitFor();
    EXPECT_TRUE(t.Finished());
    ASSERT_TRUE(t.FatalException());
    EXPECT_THROW(std::rethrow_exception(t.FatalException()), std::runtime_error);
}

// EventLoop::current() is per thread, so a socket made on another thread takes that thread's loop,
// not this one.
TEST(TThreadLife, SocketsBelongToTheLoopOfTheirThread) {
    EventLoop* mine = EventLoop::current();
    EventLoop* theirs = nullptr;
    std::thread other([&] {
        TAsyncSocket s;
        theirs = s.Loop();
        EXPECT_EQ(theirs, EventLoop::current());
    });
    other.join();
    EXPECT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine);
}

}  // namespace
}  // namespace quarnet
