/*
 * Runs each task on its own thread. Start waits for a slot, the thread records the first error and
 * frees the slot, and Wait joins them all. mu_ guards the limit, the running count, the error and
 * the thread list.
 */
#include "base/taskgroup.h"

namespace base {

TaskGroup::TaskGroup() : ctx_(Context::Background()) {}

TaskGroup::TaskGroup(const Context& parent) : ctx_(Context::Background()) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::SetLimit(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  limit_ = n;
}

void TaskGroup::Start(std::function<Status()> task) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return limit_ <= 0 || running_ < limit_; });
    // The slot is claimed under the same lock as the check, so two starters cannot both take the
    // last one.
    ++running_;
  }
  RunOnThread(std::move(task));
}

void TaskGroup::RunOnThread(std::function<Status()> task) {
  std::jthread t([this, task = std::move(task)] {
    Status s = task();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!s.ok() && !first_) {
        first_ = s.error();
        cancel_(s.error());
      }
      --running_;
    }
    cv_.notify_all();
  });
  std::lock_guard<std::mutex> lock(mu_);
  threads_.push_back(std::move(t));
}

Status TaskGroup::Wait() {
  std::list<std::jthread> threads;
  // Repeats because a running task may start others while these are joined. Joining happens
  // without mu_, which finishing tasks need.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (threads_.empty()) break;
      threads.splice(threads.end(), threads_);
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
  }
  cancel_();
  std::lock_guard<std::mutex> lock(mu_);
  return first_;
}

}  // namespace base

