// The per-thread readiness loop that delivers socket notifications, timer ticks and queued work.
//
// One EventLoop per thread, at most; every socket object belongs to the loop of the thread that
// constructed it, and its handlers run only inside that loop's runOnce(), one at a time.
// Another event loop can drive it: Qt's QSocketNotifier on fd() (readable) calls runOnce(0).
//
//   EventLoop& loop = *EventLoop::current();
//   QSocketNotifier notifier(loop.fd(), QSocketNotifier::Read);
//   QObject::connect(&notifier, &QSocketNotifier::activated, [&loop] { loop.runOnce(0); });
#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "socket/EpollPoller.h"

namespace quarnet {

class EventLoop;

// Something the loop watches: a descriptor with interest bits. The loop calls it back on the
// loop thread; it never owns the descriptor. Registered through EventLoop::setInterest().
class Watcher {
public:
    Watcher() = default;
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

protected:
    ~Watcher() = default;

private:
    friend class EventLoop;
    virtual void handleEvents(std::uint32_t events) = 0;      // epoll bits of one ready descriptor
    virtual void handlePosted(int /*event*/, int /*error*/) {}  // a notification queued by post()
    virtual void loopGone() {}                                 // the loop is being destroyed

    int fd_ = -1;                 // descriptor registered in the poller, -1 when not registered
    std::uint32_t registered_ = 0;
    Watcher* attachedPrev_ = nullptr;  // the loop's list of attached watchers
    Watcher* attachedNext_ = nullptr;
    bool attached_ = false;
};

class EventLoop {
public:
    EventLoop();  // belongs to the constructing thread; aborts if that thread already has one
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The calling thread's loop, created on first use (and destroyed when the thread ends).
    static EventLoop* current();

    int fd() const { return poller_.fd(); }

    // Waits up to timeoutMs (-1 = forever, 0 = poll), dispatches what is ready, one handler at a
    // time, then runs queued notifications and functors. False if nothing happened.
    // A call from inside a handler (a nested loop) does nothing and returns false.
    bool runOnce(int timeoutMs);
    void run();     // runOnce(-1) until quit()
    void quit();    // any thread
    void wakeup();  // any thread

    using TimerId = std::uint64_t;
    // Repeating timer, loop thread only. Late ticks are not queued up: a loop that was busy
    // gets one tick and the next one an interval later.
    TimerId addTimer(std::chrono::milliseconds interval, std::function<void()> fn);
    void cancelTimer(TimerId id);  // safe inside the timer's own callback

    // Runs fn on the loop thread after the current dispatch round; any thread. This is where an
    // owner frees a socket whose handler decided to close it.
    void queueInLoop(std::function<void()> fn);

    bool isInLoopThread() const { return std::this_thread::get_id() == threadId_; }
    void assertInLoopThread() const;  // aborts on the wrong thread
    bool dispatching() const { return dispatching_; }

    // --- used by the socket layer ---
    void attach(Watcher& w);   // the watcher lives on this loop; loopGone() if the loop dies first
    void detach(Watcher& w);
    // Registers, changes or (events == 0) drops the watcher's interest. False with errno set when
    // the kernel refuses.
    bool setInterest(Watcher& w, int fd, std::uint32_t events);
    // Drops the interest and every ready event of this round that still points at the watcher.
    void unwatch(Watcher& w);
    // Also drops notifications queued for it by post().
    void forget(Watcher& w);
    // Queues a notification that handlePosted() receives in this loop's next round.
    void post(Watcher& w, int event, int error);
    // True once the watcher being dispatched was unwatched or destroyed by its own handler.
    bool currentGone() const { return currentGone_; }
    // For waits that must also end on wakeup() (CancelWait from another thread).
    int wakeupFd() const { return wakeupFd_; }
    void drainWakeup();

private:
    struct Timer {
        TimerId id;
        std::chrono::milliseconds interval;
        std::chrono::steady_clock::time_point next;
        std::function<void()> fn;
        bool cancelled;
    };
    class WakeupWatcher final : public Watcher {
    public:
        explicit WakeupWatcher(EventLoop& loop) : loop_(loop) {}
    private:
        void handleEvents(std::uint32_t) override { loop_.drainWakeup(); }
        EventLoop& loop_;
    };
    class TimerWatcher final : public Watcher {
    public:
        explicit TimerWatcher(EventLoop& loop) : loop_(loop) {}
    private:
        void handleEvents(std::uint32_t) override { loop_.runTimers(); }
        EventLoop& loop_;
    };
    struct Posted {
        Watcher* watcher;
        int event;
        int error;
    };

    void runTimers();
    void armTimerFd();
    void runPosted();
    void runFunctors();

    static constexpr int kMaxEvents = 64;

    const std::thread::id threadId_;
    EpollPoller poller_;
    int wakeupFd_ = -1;
    int timerFd_ = -1;
    WakeupWatcher wakeupWatcher_{*this};
    TimerWatcher timerWatcher_{*this};

    std::array<epoll_event, kMaxEvents> ready_{};
    int readyCount_ = 0;
    Watcher* current_ = nullptr;
    bool currentGone_ = false;
    bool dispatching_ = false;  // handlers of this round may still run
    bool inRunOnce_ = false;
    std::atomic<bool> quit_{false};

    std::vector<std::unique_ptr<Timer>> timers_;
    TimerId nextTimerId_ = 1;
    bool runningTimers_ = false;

    std::vector<Posted> posted_;
    std::vector<Posted> postedRunning_;

    std::mutex functorsMutex_;
    std::vector<std::function<void()>> functors_;
    std::vector<std::function<void()>> functorsRunning_;

    Watcher* attachedHead_ = nullptr;
};

}  // namespace quarnet
