#include "socket/EpollPoller.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quarnet {

EpollPoller::EpollPoller() : epollFd_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epollFd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

EpollPoller::~EpollPoller() {
    ::close(epollFd_);
}

bool EpollPoller::add(int fd, std::uint32_t events, Watcher* watcher) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = watcher;
    return ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EpollPoller::modify(int fd, std::uint32_t events, Watcher* watcher) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = watcher;
    return ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

bool EpollPoller::remove(int fd) {
    epoll_event ev{};  // ignored by the kernel, but old kernels want a valid pointer
    return ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, &ev) == 0;
}

int EpollPoller::wait(epoll_event* events, int maxEvents, int timeoutMs) {
    const int n = ::epoll_wait(epollFd_, events, maxEvents, timeoutMs);
    return n < 0 ? 0 : n;  // EINTR (a signal for the process) is just an empty round
}

}  // namespace quarnet
