// The only place that calls epoll_*: a level-triggered interest set whose entries carry a
// Watcher pointer in epoll_event.data.ptr, so a ready event leads to its watcher without a lookup.
// Owned by one EventLoop and used only on that loop's thread; it owns the epoll descriptor
// but none of the watched ones.
#pragma once

#include <sys/epoll.h>

#include <cstdint>

namespace quarnet {

class Watcher;

class EpollPoller {
public:
    EpollPoller();  // throws std::system_error when the kernel refuses a new epoll instance
    ~EpollPoller();
    EpollPoller(const EpollPoller&) = delete;
    EpollPoller& operator=(const EpollPoller&) = delete;

    int fd() const { return epollFd_; }

    // Each returns false with errno set when the kernel refuses.
    bool add(int fd, std::uint32_t events, Watcher* watcher);
    bool modify(int fd, std::uint32_t events, Watcher* watcher);
    bool remove(int fd);

    // Ready events, at most maxEvents; 0 on time-out or when a signal interrupted the wait.
    int wait(epoll_event* events, int maxEvents, int timeoutMs);

private:
    int epollFd_ = -1;
};

}  // namespace quarnet
