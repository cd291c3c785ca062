/*
 * Splits the process's open-files limit, once and on first use, into a share for connections and
 * one for downloads' files, and counts what is taken from each without a lock. The mutex guards
 * just the eventfds that returned file descriptors wake.
 */
#include "http/descriptors.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace http::detail {

Descriptors& Descriptors::Process() {
  static Descriptors d;
  return d;
}

Descriptors::Descriptors() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
  }
  size_t limit = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) limit = static_cast<size_t>(std::min<rlim_t>(r.rlim_cur, 1 << 24));
  // A limit of 1024 keeps back 256 and leaves 768: 256 for files and 512 for connections.
  size_t clients = limit - std::min<size_t>(limit / 4, 5120);
  filesMax_ = clients / 3;
  connectionsMax_ = clients - filesMax_;
}

bool Descriptors::Take(std::atomic<size_t>& n, size_t most) {
  size_t now = n.load();
  do {
    if (now >= most) return false;
  } while (!n.compare_exchange_weak(now, now + 1));
  return true;
}

void Descriptors::PutFiles(size_t n) {
  // The count falls before the watchers are woken, so that a woken server finds the descriptor
  // free.
  files_ -= n;
  if (waiting_.load() <= 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t one = 1;
  for (int fd : watchers_) (void)!::write(fd, &one, sizeof one);
}

void Descriptors::Watch(int eventfd) {
  std::lock_guard<std::mutex> lock(mu_);
  watchers_.push_back(eventfd);
}

void Descriptors::Unwatch(int eventfd) {
  std::lock_guard<std::mutex> lock(mu_);
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), eventfd), watchers_.end());
}

}  // namespace http::detail
