// The descriptors for requests' files: taken before a worker takes a
// request up, or waited for in the order the requests came, and given back.
#include "http/loop.h"

#include <algorithm>

namespace http::detail {

bool Loop::TakeFile() {
  if (limits_.filesMax > 0 && files_.load() >= limits_.filesMax) return false;
  if (!desc_.TakeFile()) return false;
  files_++;
  return true;
}

// Called on the loop, and on the freer once what it freed has closed its
// files (`freed`). While this server's requests wait, the process's count
// wakes it through `back_`.
void Loop::PutFiles(int n, bool freed) {
  files_ -= static_cast<size_t>(n);
  if (freed) freeing_ -= n;
  desc_.PutFiles(static_cast<size_t>(n));
}

void Loop::StartWork(Conn& c) {
  c.file = true;
  c.state = Conn::State::Working;
  c.gen++;
  workers_.Push(&c);
}

void Loop::Queue(Conn& c) {
  c.state = Conn::State::Queued;
  fileWaiters_.push_back(c.id);
  queued_++;
  desc_.Waiting(1);
  SetTimer(c, Clock::now() + limits_.fileWait);
}

// It no longer waits (its id stays in the queue until its turn comes).
void Loop::Unqueue(Conn& c) {
  if (c.state != Conn::State::Queued) return;
  queued_--;
  desc_.Waiting(-1);
}

// The requests that wait for descriptors with none on the way back for
// them.
int Loop::Unserved() const { return queued_.load() - std::max(0, freeing_.load()); }

// Hands the descriptors that have come back to the requests that wait, in
// the order they came; while some still wait, the downloads that have gone
// longest without their client taking a byte, once that has gone on for
// `stallGiveWay`, are closed for them, one each.
void Loop::GrantFiles() {
  while (!fileWaiters_.empty()) {
    auto it = conns_.find(fileWaiters_.front());
    if (it == conns_.end() || it->second->state != Conn::State::Queued) {
      fileWaiters_.pop_front();
      continue;
    }
    if (!TakeFile()) break;
    fileWaiters_.pop_front();
    Unqueue(*it->second);
    StartWork(*it->second);
  }
  auto now = Clock::now();
  for (int n = Unserved(); n > 0; n--) {
    Conn* s = Stalled(now);
    if (s == nullptr) break;
    Close(*s);
  }
}

}  // namespace http::detail
