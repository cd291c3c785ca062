// Cancellation context: a stop source, the reason it was stopped, and a link
// to the parent whose end also ends this context. Every long-running task of
// the store takes one and returns promptly once it is done.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace base {

class Context {
 public:
  // The context that never ends.
  static Context Background();

  // True once this context or one of its parents has ended.
  bool Done() const;
  // Cancelled() or DeadlineExceeded() once ended; nothing while it is live.
  std::optional<Error> Err() const;
  // The reason given to the cancel call that ended it (inherited from the
  // parent that ended it), else the same as Err().
  std::optional<Error> Cause() const;
  // Requests stop when the context ends; usable with std::stop_callback and
  // std::condition_variable_any.
  std::stop_token StopToken() const;
  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Blocks until the context ends.
  void Wait() const;

  struct State;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, class CancelFunc> WithDeadline(
      const Context& parent, std::chrono::steady_clock::time_point deadline);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Ends its context. Calling it again, or after the parent ended, does nothing:
// the first reason stays. Err() then reports Cancelled(), Cause() the reason.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(const Error& reason) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(
      const Context& parent, std::chrono::steady_clock::time_point deadline);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
};

// A child that ends when its cancel function is called or the parent ends,
// with the parent's reason in the latter case.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child that also ends, with DeadlineExceeded(), at the deadline.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout);

}  // namespace base
