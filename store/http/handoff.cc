// The jobs the event loop hands connections to its threads for (answering
// a request, the rest of a deferred answer, a download's pieces), and the
// way the threads hand them back.
#include "http/loop.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace http::detail {

namespace {
constexpr std::string_view kBackendBusy = "Service Unavailable: too many requests wait on the store";
}  // namespace

void Loop::Work(Conn& c) {
  const bool backend = backend_.Size() > 0;
  responder_.Answer(c, !backend);
  if (c.deferred && backend) {
    // The rest waits on a backend: it goes on off the workers, while those
    // that wait there hold no more than half the descriptors for files, so
    // that the other requests always have theirs.
    if (TakeDeferred()) return backend_.Push(&c, kResume);
    const int retry = static_cast<int>(
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(limits_.fileWait).count()));
    c.deferred->rest = [retry](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_header("Retry-After", std::to_string(retry));
      res.set_content(std::string(kBackendBusy) + "\n", "text/plain");
    };
  }
  while (c.deferred) responder_.Resume(c, true);
  StartSending(c);
}

// A place among those that wait on a backend, counted only when there is
// one: a request over the count never takes one that another needed.
bool Loop::TakeDeferred() {
  const size_t files = limits_.filesMax > 0 ? std::min(limits_.filesMax, desc_.filesMax()) : desc_.filesMax();
  const size_t most = std::max<size_t>(1, files / 2);
  size_t n = deferred_.load();
  do {
    if (n >= most) return false;
  } while (!deferred_.compare_exchange_weak(n, n + 1));
  return true;
}

void Loop::Produce(Conn& c, int kind) {
  switch (kind) {
    case kResume:
      // A rest that defers again runs on here.
      while (c.deferred) responder_.Resume(c, true);
      deferred_--;
      return StartSending(c);
    case kMakeAhead:
      return MakeAhead(c);
    default:
      return Stream(c);
  }
}

// The reply's head and its start are in the output: they go out from the
// thread that made them.
void Loop::StartSending(Conn& c) {
  size_t moved = 0;
  // The reply's start goes out from here at once; the loop sends the rest.
  Sent sent = c.broken ? Sent::Failed : TrySend(c, &moved);
  if (sent == Sent::Failed) c.broken = true;
  Download* d = c.download.get();
  bool make = false;
  if (sent != Sent::Failed && d != nullptr && !d->done && !d->failed) {
    std::lock_guard<std::mutex> lock(d->mu);
    make = sent == Sent::All ? MarkBeingMade(*d, d->out) : MakeAheadIfLent(*d);
  }
  if (make) Makers(*d).Push(&c, kMakeAhead);
  ReturnToLoop(c);
}

// From a worker or a producer that is done with the connection: the loop
// takes it on once woken (TakeReturned).
void Loop::ReturnToLoop(Conn& c) {
  {
    std::lock_guard<std::mutex> lock(returnedMu_);
    returned_.push_back(&c);
  }
  uint64_t one = 1;
  (void)!::write(back_, &one, sizeof one);
}

// On the loop: each connection its threads returned is sent on, closed, or
// freed when it closed meanwhile.
void Loop::TakeReturned() {
  uint64_t n;
  (void)!::read(back_, &n, sizeof n);
  std::vector<Conn*> got;
  {
    std::lock_guard<std::mutex> lock(returnedMu_);
    got.swap(returned_);
  }
  for (Conn* c : got) {
    if (c->state == Conn::State::Closed) {
      // Closed while its next piece was made.
      auto it = ending_.find(c);
      if (it != ending_.end()) {
        DropDownload(*c);
        closed_.push_back(std::move(it->second));
        ending_.erase(it);
      }
      continue;
    }
    // From its handler: a download keeps the descriptor for its body's
    // files; any other reply is made, and its handler's files closed.
    if (c->file) {
      c->file = false;
      if (c->download) {
        c->download->file = true;
      } else {
        PutFiles(1, false);
      }
    }
    if (c->broken) {
      Close(*c);
      continue;
    }
    c->state = Conn::State::Sending;
    Send(*c);
  }
}

}  // namespace http::detail
