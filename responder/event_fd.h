// An eventfd by which one thread wakes another that waits for it in poll or
// epoll.
#pragma once

namespace parrystep {

class EventFd {
 public:
  // Non-blocking and closed on exec; fd() is -1 when none could be had.
  EventFd();
  ~EventFd();
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;

  int fd() const { return fd_; }
  // From any thread: the descriptor is readable from now until drain().
  void signal() const;
  void drain() const;

 private:
  int fd_;
};

}  // namespace parrystep
