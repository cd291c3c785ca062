/*
 * Keeps one epoll set in which each descriptor carries a 64-bit key, for connections their id,
 * that comes back with its events.
 */
#include "http/poller.h"

#include <unistd.h>

namespace http::detail {

Poller::~Poller() {
  if (ep_ >= 0) ::close(ep_);
}

bool Poller::Open() {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  return ep_ >= 0;
}

bool Poller::Add(int fd, uint64_t key) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = key;
  return ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Poller::Remove(int fd) { ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr); }

void Poller::Watch(Conn& c, int events) {
  // Repeating the same events makes no system call, so it does not rearm a one-shot watch that has
  // fired.
  if (events == c.events) return;
  if (events < 0) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    c.events = -1;
    return;
  }
  epoll_event ev{};
  ev.events = static_cast<uint32_t>(events);
  ev.data.u64 = c.id;
  // A negative `c.events` means not in the set.
  int op = c.events < 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  c.events = ::epoll_ctl(ep_, op, c.fd, &ev) == 0 ? events : -1;
}

int Poller::Wait(std::vector<epoll_event>& events, int timeoutMs) {
  return ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeoutMs);
}

}  // namespace http::detail
