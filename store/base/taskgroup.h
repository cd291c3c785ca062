// A group of tasks (threads) that are waited for together. The first task to
// fail cancels the group's context and its error is the group's result; the
// number of tasks running at once can be capped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace base {

class TaskGroup {
 public:
  // A group without a context of its own: a failure cancels nothing.
  TaskGroup();
  // A group whose context() is a child of `parent`, cancelled by the first
  // failing task and when Wait() returns.
  explicit TaskGroup(const Context& parent);
  // Waits for every task still running.
  ~TaskGroup();

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const Context& context() const { return ctx_; }

  // At most `n` tasks run at once; Start() blocks while the group is full.
  // 0 or less removes the cap. Set it before the first Start().
  void SetLimit(int n);

  // Starts `task` on a thread of its own (after waiting for a free slot).
  void Start(std::function<Status()> task);

  // Waits for every task and returns the first error, if any.
  Status Wait();

 private:
  void RunOnThread(std::function<Status()> task);

  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  int limit_ = 0;
  int running_ = 0;
  std::optional<Error> first_;
  std::list<std::jthread> threads_;
};

}  // namespace base
