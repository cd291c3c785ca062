/*
 * Threads list a connection under the lock, then signal the eventfd; the loop takes the whole list
 * at once.
 */
#include "http/handback.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace http::detail {

Handback::Handback() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Handback::~Handback() {
  if (fd_ >= 0) ::close(fd_);
}

void Handback::Give(Conn& c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    given_.push_back(&c);
  }
  uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

std::vector<Conn*> Handback::Take() {
  // The eventfd is reset before the list is taken, so a Give in between still wakes the loop.
  uint64_t n;
  (void)!::read(fd_, &n, sizeof n);
  std::vector<Conn*> got;
  {
    std::lock_guard<std::mutex> lock(mu_);
    got.swap(given_);
  }
  return got;
}

}  // namespace http::detail
