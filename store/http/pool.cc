#include "http/pool.h"

#include <linux/futex.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <system_error>

namespace http::detail {

bool Pool::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < size_; i++) {
    try {
      threads_.emplace_back([this] { Run(); });
    } catch (const std::system_error&) {
      break;  // no thread to be had: the pool serves with those it has
    }
  }
  return !threads_.empty();
}

void Pool::Push(Conn* c, int kind) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.emplace_back(c, kind);
    wake = sleeping_ > 0;
  }
  if (wake) Ring(1);
}

void Pool::Ring(int threads) {
  rung_.fetch_add(1);
  (void)::syscall(SYS_futex, &rung_, FUTEX_WAKE_PRIVATE, threads, nullptr, nullptr, 0);
}

std::vector<Conn*> Pool::Stop() {
  std::vector<Conn*> waiting;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    for (auto [c, kind] : jobs_) waiting.push_back(c);
    jobs_.clear();
    threads.swap(threads_);
  }
  Ring(std::numeric_limits<int>::max());
  for (auto& t : threads) t.join();
  // Queued by the last jobs, with no thread left to take them.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto [c, kind] : jobs_) waiting.push_back(c);
  jobs_.clear();
  return waiting;
}

void Pool::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto [c, kind] = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      job_(*c, kind);
      lock.lock();
      continue;
    }
    if (stop_) return;
    // A job queued from here on changes `rung_` before it wakes anyone, so
    // the wait below returns at once if it comes before the wait begins.
    sleeping_++;
    uint32_t seen = rung_.load();
    lock.unlock();
    (void)::syscall(SYS_futex, &rung_, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    lock.lock();
    sleeping_--;
  }
}

bool Freer::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  running_ = true;
  stop_ = false;
  return true;
}

void Freer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  running_ = false;
}

void Freer::Wake(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  cv_.notify_one();
}

void Freer::Free(std::vector<std::unique_ptr<Conn>>& conns) {
  if (conns.empty()) return;
  std::unique_lock<std::mutex> lock(mu_);
  if (given_.conns.empty()) {
    given_.conns.swap(conns);
  } else {
    for (auto& c : conns) given_.conns.push_back(std::move(c));
    conns.clear();
  }
  Wake(lock);
}

void Freer::Free(std::unique_ptr<Download> d) {
  std::unique_lock<std::mutex> lock(mu_);
  given_.downloads.push_back(std::move(d));
  Wake(lock);
}

void Freer::Free(std::string s) {
  std::unique_lock<std::mutex> lock(mu_);
  given_.strings.push_back(std::move(s));
  Wake(lock);
}

void Freer::Free(Pages p) {
  std::unique_lock<std::mutex> lock(mu_);
  given_.pages.push_back(std::move(p));
  Wake(lock);
}

void Freer::Trim() {
  std::unique_lock<std::mutex> lock(mu_);
  given_.trim = true;
  Wake(lock);
}

void Freer::Run() {
  using namespace std::chrono_literals;
  std::unique_lock<std::mutex> lock(mu_);
  bool kept = false;  // piece buffers are kept for downloads to come
  for (;;) {
    auto due = [&] { return !given_.Empty() || stop_; };
    if (kept) {
      cv_.wait_for(lock, 1s, due);
    } else {
      cv_.wait(lock, due);
    }
    if (given_.Empty()) {
      if (stop_) return;
      lock.unlock();
      kept = PieceBuffer::Release();
      lock.lock();
      continue;
    }
    Batch b = std::move(given_);
    given_ = Batch();
    lock.unlock();
    // A download's end closes its body's files: each holds one descriptor
    // for them until it is freed.
    int files = 0;
    for (auto& c : b.conns) files += c->download && c->download->file ? 1 : 0;
    for (auto& d : b.downloads) files += d->file ? 1 : 0;
    b.conns.clear();
    b.downloads.clear();
    b.strings.clear();
    b.pages.clear();
    if (files > 0) freed_(files);
    kept = PieceBuffer::Release();
    if (b.trim) ::malloc_trim(0);
    lock.lock();
  }
}

}  // namespace http::detail
