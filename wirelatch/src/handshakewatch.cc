#include "handshakewatch.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace wirelatch {

using net::operation;

HandshakeWatch::HandshakeWatch(net::default_multiplexer& mpx, net::acceptor_manager* owner)
    : event_handler(mpx, ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      owner_(owner) {}

void HandshakeWatch::add(caf::intrusive_ptr<TlsScribe> scribe, Clock::time_point due) {
  if (fd() == net::invalid_native_socket) return;
  settle(Clock::time_point::min());
  scribe->watchedBy(this);
  pending_.push_back({due, std::move(scribe)});
  if (!registered_) {
    registered_ = true;
    // The loop knows this watch by its address; the doorman it belongs
    // to stays while it is on the loop.
    keepOwner_.reset(owner_);
    backend().add(operation::read, fd(), this);
  }
  arm();
}

void HandshakeWatch::closeAll() {
  for (auto& p : pending_) {
    p.scribe->watchedBy(nullptr);
    if (!p.scribe->settled()) p.scribe->abort();
  }
  pending_.clear();
  leave();
}

void HandshakeWatch::handshakeFailed() {
  if (!registered_) return;
  itimerspec soon{};
  soon.it_value.tv_nsec = 1;
  ::timerfd_settime(fd(), 0, &soon, nullptr);
}

void HandshakeWatch::handle_event(operation op) {
  if (op != operation::read) return;
  uint64_t expirations = 0;
  (void)!::read(fd(), &expirations, sizeof expirations);
  settle(Clock::now());
  if (pending_.empty())
    leave();
  else
    arm();
}

void HandshakeWatch::removed_from_loop(operation op) {
  if (op == operation::read) {
    // May end the doorman, and this watch with it: nothing follows.
    keepOwner_.reset();
  }
}

void HandshakeWatch::settle(Clock::time_point now) {
  auto over = std::remove_if(pending_.begin(), pending_.end(), [&](Pending& p) {
    if (!p.scribe->settled() && p.due > now) return false;
    p.scribe->watchedBy(nullptr);
    if (!p.scribe->settled()) p.scribe->abort();
    return true;
  });
  pending_.erase(over, pending_.end());
}

void HandshakeWatch::arm() {
  auto first = std::min_element(pending_.begin(), pending_.end(),
                                [](const Pending& a, const Pending& b) { return a.due < b.due; });
  auto wait = std::max<Clock::duration>(first->due - Clock::now(), std::chrono::milliseconds(1));
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  ::timerfd_settime(fd(), 0, &when, nullptr);
}

void HandshakeWatch::leave() {
  if (!registered_) return;
  registered_ = false;
  const bool onLoop = eventbf() != 0;
  backend().del(operation::read, fd(), this);
  // Not on the loop yet: the removal cancels the pending addition, and the
  // loop will not say that it has removed this watch.
  if (!onLoop) keepOwner_.reset();
}

}  // namespace wirelatch
