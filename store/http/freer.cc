/*
 * Callers add what they are done with to one shared batch under the lock, and the thread moves the
 * batch out and destroys it with the lock released, so a caller never waits for the freeing
 * itself. The thread ends only on finding the batch empty, so what was given before Stop is still
 * freed.
 */
#include "http/freer.h"

#include <malloc.h>

#include <chrono>
#include <system_error>

namespace http::detail {

bool Freer::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  running_ = true;
  // The new thread blocks on the mutex until this returns, so it cannot see a stop_ left true by
  // an earlier Stop.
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
  // Joined without the lock, which Run needs to finish.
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
    // While buffers are kept, an idle second ends the wait so that Release runs again.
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
    // Moving the batch copies trim without clearing it: unless reset, the batch would never count
    // as empty and the thread would never sleep or stop.
    given_ = Batch();
    lock.unlock();
    // A download's end closes its body's files: each holds one descriptor
    // for them, and its place among those that wait on a backend, until it
    // is freed.
    int files = 0, stores = 0;
    auto count = [&](const Download& d) {
      files += d.file ? 1 : 0;
      stores += d.store ? 1 : 0;
    };
    for (auto& c : b.conns) {
      if (c->download) count(*c->download);
    }
    for (auto& d : b.downloads) count(*d);
    b.conns.clear();
    b.downloads.clear();
    b.strings.clear();
    b.pages.clear();
    // Counted before the downloads are destroyed, reported after: two with files, one of them with
    // a store place, give freed_(2, 1).
    if (files > 0 || stores > 0) freed_(files, stores);
    kept = PieceBuffer::Release();
    if (b.trim) ::malloc_trim(0);
    lock.lock();
  }
}

}  // namespace http::detail
