/*
 * Several signal() calls before a drain() add up in one counter, which a single read there returns
 * and resets to zero.
 */
#include "event_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace parrystep {

EventFd::EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventFd::~EventFd() {
  if (fd_ >= 0) ::close(fd_);
}

void EventFd::signal() const {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

void EventFd::drain() const {
  uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

}  // namespace parrystep
