// The descriptors for downloads' files: taken once a download's handler has
// made it, or waited for in the order the downloads came, and given back.
#include "http/loop.h"

#include <algorithm>
#include <limits>

namespace http::detail {

namespace {

// The refusal of a download that found no descriptor for its files.
constexpr std::string_view kNoFiles = "Service Unavailable: too many downloads at once";

}  // namespace

// Callable from any thread.
bool Loop::TakeFile() {
  const size_t most = limits_.filesMax > 0 ? limits_.filesMax : std::numeric_limits<size_t>::max();
  size_t n = files_.load();
  do {
    if (n >= most) return false;
  } while (!files_.compare_exchange_weak(n, n + 1));
  if (desc_.TakeFile()) return true;
  files_--;
  return false;
}

// Called on the loop, and on the freer once what it freed has closed its
// files (`freed`). While this server's downloads wait, the process's count
// wakes it through `back_`.
void Loop::PutFiles(int n, bool freed) {
  files_ -= static_cast<size_t>(n);
  if (freed) freeing_ -= n;
  desc_.PutFiles(static_cast<size_t>(n));
}

void Loop::StartWork(Conn& c) {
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

// The downloads that wait for descriptors with none on the way back for
// them.
int Loop::Unserved() const { return queued_.load() - std::max(0, freeing_.load()); }

// Hands the descriptors that have come back to the downloads that wait, in
// the order they came, each to have its first piece made; while some still
// wait, the downloads that have gone longest without their client taking a
// byte, once that has gone on for `stallGiveWay`, are closed for them, one
// each.
void Loop::GrantFiles() {
  while (!fileWaiters_.empty()) {
    auto it = conns_.find(fileWaiters_.front());
    if (it == conns_.end() || it->second->state != Conn::State::Queued) {
      fileWaiters_.pop_front();
      continue;
    }
    if (!TakeFile()) break;
    fileWaiters_.pop_front();
    Conn& c = *it->second;
    Unqueue(c);
    c.download->file = true;
    c.state = Conn::State::Producing;
    c.gen++;
    Makers(*c.download).Push(&c, kFirst);
  }
  auto now = Clock::now();
  for (int n = Unserved(); n > 0; n--) {
    Conn* s = Stalled(now);
    if (s == nullptr) break;
    Close(*s);
  }
}

// No descriptor for its files has come: the download is dropped before any
// piece of its body was made (its source is told so), and the client may
// try again.
void Loop::RefuseDownload(Conn& c) {
  Unqueue(c);
  if (c.download) {
    if (c.download->source) {
      c.download->source->Refused();
      c.download->res->content_provider_resource_releaser_ = nullptr;
    }
    DropDownload(c);
  }
  auto wait = std::chrono::ceil<std::chrono::seconds>(limits_.fileWait).count();
  Refuse(c, 503, kNoFiles, static_cast<int>(std::max<int64_t>(1, wait)));
}

}  // namespace http::detail
