// The event loop's epoll set: the descriptors that wake it (the listener,
// its eventfds) and what each connection is watched for.
#pragma once

#include <cstdint>
#include <vector>

#include <sys/epoll.h>

#include "http/conn.h"

namespace http::detail {

class Poller {
 public:
  Poller() = default;
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  bool Open();
  // Wakes the loop with `key` when `fd` has input.
  bool Add(int fd, uint64_t key);
  void Remove(int fd);
  // Watches `c` for `events` under its id, or (-1) not at all; `c.events`
  // says what it is watched for, -1 once that failed.
  void Watch(Conn& c, int events);
  // The events at hand, waited for up to `timeoutMs`; as epoll_wait.
  int Wait(std::vector<epoll_event>& events, int timeoutMs);

 private:
  int ep_ = -1;
};

}  // namespace http::detail
