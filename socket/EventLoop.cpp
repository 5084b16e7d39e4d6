#include "socket/EventLoop.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace quarnet {

namespace {

thread_local EventLoop* t_loop = nullptr;
thread_local std::unique_ptr<EventLoop> t_ownedLoop;  // the loop current() made for this thread

timespec toTimespec(std::chrono::steady_clock::time_point t) {
    // steady_clock is CLOCK_MONOTONIC, the clock of the timerfd.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    if (ts.tv_sec == 0 && ts.tv_nsec == 0) ts.tv_nsec = 1;  // all zero would disarm the timer
    return ts;
}

}  // namespace

EventLoop::EventLoop() : threadId_(std::this_thread::get_id()) {
    if (t_loop != nullptr) {
        std::fprintf(stderr, "EventLoop: this thread already has a loop\n");
        std::abort();
    }
    wakeupFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (wakeupFd_ < 0 || timerFd_ < 0 || !setInterest(wakeupWatcher_, wakeupFd_, EPOLLIN) ||
        !setInterest(timerWatcher_, timerFd_, EPOLLIN)) {
        const int e = errno;
        if (wakeupFd_ >= 0) ::close(wakeupFd_);
        if (timerFd_ >= 0) ::close(timerFd_);
        throw std::system_error(e, std::generic_category(), "EventLoop");
    }
    t_loop = this;
}

EventLoop::~EventLoop() {
    // Sockets that outlive their loop (a leak, or a static object) must not reach it any more.
    while (attachedHead_ != nullptr) {
        Watcher* w = attachedHead_;
        detach(*w);
        w->fd_ = -1;
        w->registered_ = 0;
        w->loopGone();
    }
    ::close(wakeupFd_);
    ::close(timerFd_);
    if (t_loop == this) t_loop = nullptr;
}

EventLoop* EventLoop::current() {
    if (t_loop == nullptr) t_ownedLoop = std::make_unique<EventLoop>();
    return t_loop;
}

void EventLoop::assertInLoopThread() const {
    if (!isInLoopThread()) {
        std::fprintf(stderr, "EventLoop: used from a thread that does not own it\n");
        std::abort();
    }
}

bool EventLoop::runOnce(int timeoutMs) {
    assertInLoopThread();
    if (inRunOnce_) return false;  // one handler at a time, also under a nested GUI loop
    inRunOnce_ = true;
    struct Reset {  // an exception from a handler must not leave the loop unusable
        EventLoop& loop;
        ~Reset() {
            loop.inRunOnce_ = loop.dispatching_ = false;
            loop.current_ = nullptr;
            loop.readyCount_ = 0;
        }
    } reset{*this};
    if (!posted_.empty()) {
        timeoutMs = 0;
    } else {
        std::lock_guard<std::mutex> lock(functorsMutex_);
        if (!functors_.empty()) timeoutMs = 0;
    }
    const int n = poller_.wait(ready_.data(), kMaxEvents, timeoutMs);

    dispatching_ = true;
    readyCount_ = n;
    for (int i = 0; i < n; ++i) {
        // unwatch() clears the entries of a watcher closed earlier in this round.
        auto* w = static_cast<Watcher*>(ready_[static_cast<std::size_t>(i)].data.ptr);
        if (w == nullptr) continue;
        current_ = w;
        currentGone_ = false;
        w->handleEvents(ready_[static_cast<std::size_t>(i)].events);
    }
    current_ = nullptr;
    currentGone_ = false;
    readyCount_ = 0;
    const bool posted = !posted_.empty();
    if (posted) runPosted();
    dispatching_ = false;

    const bool functors = [this] {
        std::lock_guard<std::mutex> lock(functorsMutex_);
        return !functors_.empty();
    }();
    if (functors) runFunctors();
    return n > 0 || posted || functors;
}

void EventLoop::run() {
    while (!quit_.exchange(false)) runOnce(-1);
}

void EventLoop::quit() {
    quit_ = true;
    wakeup();
}

void EventLoop::wakeup() {
    const std::uint64_t one = 1;
    // EAGAIN means the counter is already huge: the loop is woken anyway.
    [[maybe_unused]] const auto n = ::write(wakeupFd_, &one, sizeof one);
}

void EventLoop::drainWakeup() {
    std::uint64_t value = 0;
    [[maybe_unused]] const auto n = ::read(wakeupFd_, &value, sizeof value);
}

void EventLoop::queueInLoop(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(functorsMutex_);
        functors_.push_back(std::move(fn));
    }
    // Inside a dispatch round the functors run at its end anyway; otherwise the loop (or the
    // GUI loop watching fd()) must be woken to run them.
    if (!isInLoopThread() || !dispatching_) wakeup();
}

void EventLoop::runFunctors() {
    functorsRunning_.clear();
    {
        std::lock_guard<std::mutex> lock(functorsMutex_);
        functorsRunning_.swap(functors_);
    }
    for (auto& fn : functorsRunning_) fn();
    functorsRunning_.clear();
}

void EventLoop::post(Watcher& w, int event, int error) {
    assertInLoopThread();
    posted_.push_back(Posted{&w, event, error});
    wakeup();  // so that a GUI loop watching fd() comes back for it
}

void EventLoop::runPosted() {
    postedRunning_.clear();
    postedRunning_.swap(posted_);
    for (auto& p : postedRunning_) {
        if (p.watcher == nullptr) continue;  // forgotten meanwhile
        current_ = p.watcher;
        currentGone_ = false;
        p.watcher->handlePosted(p.event, p.error);
    }
    current_ = nullptr;
    currentGone_ = false;
    postedRunning_.clear();
}

void EventLoop::attach(Watcher& w) {
    if (w.attached_) return;
    w.attachedPrev_ = nullptr;
    w.attachedNext_ = attachedHead_;
    if (attachedHead_ != nullptr) attachedHead_->attachedPrev_ = &w;
    attachedHead_ = &w;
    w.attached_ = true;
}

void EventLoop::detach(Watcher& w) {
    if (!w.attached_) return;
    if (w.attachedPrev_ != nullptr) w.attachedPrev_->attachedNext_ = w.attachedNext_;
    else attachedHead_ = w.attachedNext_;
    if (w.attachedNext_ != nullptr) w.attachedNext_->attachedPrev_ = w.attachedPrev_;
    w.attachedPrev_ = w.attachedNext_ = nullptr;
    w.attached_ = false;
}

bool EventLoop::setInterest(Watcher& w, int fd, std::uint32_t events) {
    if (events == 0) {
        if (w.fd_ >= 0) {
            poller_.remove(w.fd_);
            w.fd_ = -1;
            w.registered_ = 0;
        }
        return true;
    }
    if (w.fd_ >= 0 && w.fd_ != fd) {  // a new descriptor under the same watcher
        poller_.remove(w.fd_);
        w.fd_ = -1;
        w.registered_ = 0;
    }
    if (w.fd_ < 0) {
        if (!poller_.add(fd, events, &w)) return false;
        w.fd_ = fd;
        w.registered_ = events;
        return true;
    }
    if (w.registered_ == events) return true;  // the common case on every datagram: no syscall
    if (!poller_.modify(fd, events, &w)) return false;
    w.registered_ = events;
    return true;
}

void EventLoop::unwatch(Watcher& w) {
    setInterest(w, -1, 0);
    if (dispatching_) {
        for (int i = 0; i < readyCount_; ++i)
            if (ready_[static_cast<std::size_t>(i)].data.ptr == &w) ready_[static_cast<std::size_t>(i)].data.ptr = nullptr;
    }
    if (current_ == &w) currentGone_ = true;
}

void EventLoop::forget(Watcher& w) {
    unwatch(w);
    posted_.erase(std::remove_if(posted_.begin(), posted_.end(), [&w](const Posted& p) { return p.watcher == &w; }),
                  posted_.end());
    for (auto& p : postedRunning_)
        if (p.watcher == &w) p.watcher = nullptr;
}

EventLoop::TimerId EventLoop::addTimer(std::chrono::milliseconds interval, std::function<void()> fn) {
    assertInLoopThread();
    if (interval < std::chrono::milliseconds(1)) interval = std::chrono::milliseconds(1);
    const TimerId id = nextTimerId_++;
    timers_.push_back(std::make_unique<Timer>(
        Timer{id, interval, std::chrono::steady_clock::now() + interval, std::move(fn), false}));
    armTimerFd();
    return id;
}

void EventLoop::cancelTimer(TimerId id) {
    assertInLoopThread();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if ((*it)->id != id) continue;
        if (runningTimers_) {
            (*it)->cancelled = true;  // its callback may be the one running: erased after the pass
        } else {
            timers_.erase(it);
            armTimerFd();
        }
        return;
    }
}

void EventLoop::runTimers() {
    std::uint64_t expirations = 0;
    [[maybe_unused]] const auto r = ::read(timerFd_, &expirations, sizeof expirations);
    const auto now = std::chrono::steady_clock::now();
    runningTimers_ = true;
    const std::size_t count = timers_.size();  // timers added by a callback start next pass
    for (std::size_t i = 0; i < count; ++i) {
        Timer& t = *timers_[i];  // the Timer object stays put even if timers_ grows
        if (t.cancelled || t.next > now) continue;
        t.fn();
        if (t.cancelled) continue;
        t.next += t.interval;
        if (t.next <= now) t.next = now + t.interval;
    }
    runningTimers_ = false;
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [](const auto& t) { return t->cancelled; }),
                  timers_.end());
    armTimerFd();
}

void EventLoop::armTimerFd() {
    itimerspec when{};
    bool any = false;
    std::chrono::steady_clock::time_point earliest;
    for (const auto& t : timers_) {
        if (t->cancelled) continue;
        if (!any || t->next < earliest) earliest = t->next;
        any = true;
    }
    if (any) when.it_value = toTimespec(earliest);
    ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &when, nullptr);
}

}  // namespace quarnet
