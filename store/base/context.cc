#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace base {

struct Context::State {
  std::stop_source source;
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Error> err;
  std::optional<Error> reason;
  // Keeps the parent alive while linked, and cancels us when it ends.
  std::shared_ptr<State> parent;
  std::optional<std::stop_callback<std::function<void()>>> on_parent_stop;
  // Fires the deadline; joined (after a stop request) when the state goes.
  std::jthread timer;

  void Cancel(const Error& why, const Error& cause) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = why;
      reason = cause;
    }
    source.request_stop();
    cv.notify_all();
  }

  ~State() {
    // The timer thread refers to this state; stop and join it before members go.
    if (timer.joinable()) {
      timer.request_stop();
      timer.join();
    }
    on_parent_stop.reset();
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

bool Context::Done() const { return s_->source.stop_requested(); }

std::optional<Error> Context::Err() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->err;
}

std::optional<Error> Context::Cause() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->reason;
}

std::stop_token Context::StopToken() const { return s_->source.get_token(); }

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(m);
  cv.wait_for(lock, s_->source.get_token(), timeout, [] { return false; });
  return Done();
}

void Context::Wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, s_->source.get_token(), [] { return false; });
}

void CancelFunc::operator()() const {
  if (s_) s_->Cancel(Cancelled(), Cancelled());
}

void CancelFunc::operator()(const Error& reason) const {
  if (s_) s_->Cancel(Cancelled(), reason);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.s_;
  Context::State* raw = s.get();
  Context::State* par = parent.s_.get();
  // Registered after `parent` is set: when the parent has already ended the
  // callback runs at once, here, and the child starts out ended.
  s->on_parent_stop.emplace(par->source.get_token(), std::function<void()>([raw, par] {
    std::optional<Error> why, cause;
    {
      std::lock_guard<std::mutex> lock(par->mu);
      why = par->err;
      cause = par->reason;
    }
    raw->Cancel(why ? *why : Cancelled(), cause ? *cause : Cancelled());
  }));
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  Context::State* raw = ctx.s_.get();
  raw->timer = std::jthread([raw, deadline](std::stop_token st) {
    std::unique_lock<std::mutex> lock(raw->mu);
    // Cancel() sets the reason under `mu` and notifies `cv`, so no wake-up is
    // lost; `st` ends the wait when the state is destroyed first.
    bool ended = raw->cv.wait_until(lock, st, deadline, [raw] { return raw->err.has_value(); });
    lock.unlock();
    if (!ended && !st.stop_requested()) raw->Cancel(DeadlineExceeded(), DeadlineExceeded());
  });
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

}  // namespace base
