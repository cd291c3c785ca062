/*
 * Counts the descriptors that a server's downloads hold against two limits, its own and the
 * process's, and queues by connection id the downloads that must wait. Wait adds an id, Put brings
 * descriptors back, and Grant takes one for the front of the queue.
 */
#include "http/filegrants.h"

#include <algorithm>
#include <limits>

namespace http::detail {

bool FileGrants::Take() {
  const size_t most = limits_.filesMax > 0 ? limits_.filesMax : std::numeric_limits<size_t>::max();
  size_t n = held_.load();
  do {
    if (n >= most) return false;
  } while (!held_.compare_exchange_weak(n, n + 1));
  if (desc_.TakeFile()) return true;
  // The server's own count went up first, so it is undone when the process has none left.
  held_--;
  return false;
}

bool FileGrants::TakeInTurn() { return waiting_.load() <= 0 && Take(); }

void FileGrants::Put(int n, bool freed) {
  held_ -= static_cast<size_t>(n);
  if (freed) freeing_ -= n;
  desc_.PutFiles(static_cast<size_t>(n));
}

void FileGrants::Wait(uint64_t id) {
  waiters_.push_back(id);
  waiting_++;
  desc_.Waiting(1);
}

void FileGrants::StopWaiting() {
  waiting_--;
  desc_.Waiting(-1);
}

Conn* FileGrants::Grant() {
  while (!waiters_.empty()) {
    auto it = conns_.find(waiters_.front());
    if (it == conns_.end() || it->second->state != Conn::State::Queued) {
      waiters_.pop_front();
      continue;
    }
    // The id is still at the front, so the download keeps its turn.
    if (!Take()) return nullptr;
    waiters_.pop_front();
    StopWaiting();
    return it->second.get();
  }
  return nullptr;
}

// Held until the answer ends: its download's end (through the freer), or
// the end of its request when it made none.
bool FileGrants::TakeBackendPlace() {
  const size_t files = limits_.filesMax > 0 ? std::min(limits_.filesMax, desc_.filesMax()) : desc_.filesMax();
  // With 256 files and no limit of the server's own, 128 places; never fewer than one.
  const size_t most = std::max<size_t>(1, files / 2);
  size_t n = backend_.load();
  do {
    if (n >= most) return false;
  } while (!backend_.compare_exchange_weak(n, n + 1));
  return true;
}

}  // namespace http::detail
