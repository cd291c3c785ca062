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
  responder_.Answer(c);
  if (c.deferred && backend) {
    // The rest waits on a backend: it goes on off the workers, while those
    // that wait there hold no more than half the descriptors for files, so
    // that the other requests always have theirs.
    if (TakeDeferred()) {
      c.store = true;
      return backend_.Push(&c, kResume);
    }
    const int retry = static_cast<int>(
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(limits_.fileWait).count()));
    c.deferred->rest = [retry](const httplib::Request&, httplib::Response& res, const base::Context&) {
      res.status = 503;
      res.set_header("Retry-After", std::to_string(retry));
      res.set_content(std::string(kBackendBusy) + "\n", "text/plain");
    };
  }
  while (c.deferred) responder_.Resume(c);
  Begin(c, true);
}

// A place among those that wait on a backend, counted only when there is
// one: a request over the count never takes one that another needed. Held
// until the answer ends: its download's end (through the freer), or the
// end of its request when it made none.
bool Loop::TakeDeferred() {
  const size_t files = limits_.filesMax > 0 ? std::min(limits_.filesMax, desc_.filesMax()) : desc_.filesMax();
  const size_t most = std::max<size_t>(1, files / 2);
  size_t n = deferred_.load();
  do {
    if (n >= most) return false;
  } while (!deferred_.compare_exchange_weak(n, n + 1));
  return true;
}

void Loop::PutDeferred(int n) { deferred_ -= static_cast<size_t>(n); }

void Loop::Produce(Conn& c, int kind) {
  switch (kind) {
    case kResume:
      if (c.ctx && c.ctx->Done()) {
        // Its client went while it waited for a thread: nothing is asked
        // of the backend for it.
        c.deferred.reset();
        c.broken = true;
        return StartSending(c);
      }
      // A rest that defers again runs on here.
      while (c.deferred) responder_.Resume(c);
      return Begin(c, false);
    case kFirst:
      MakeFirst(c);
      return StartSending(c);
    case kMakeAhead:
      return MakeAhead(c);
    default:
      return Stream(c);
  }
}

// On the thread that made the reply. A download takes the place its
// request held among those that wait on a backend, and a descriptor for its
// files: here while one is free and no other download waits for one, else
// it goes back to the loop to wait for one in turn (its first piece is then
// made once it has it). A short body is made here with the head, so that it
// goes out in one write; on a worker (`worker`) a longer one, or one that
// might keep the worker waiting on a backend, is made piece by piece by
// the threads that make downloads' pieces, the first as the head goes out:
// the workers' queue then holds handlers alone, and a request behind a
// burst of downloads waits for their handlers and not for their files.
void Loop::Begin(Conn& c, bool worker) {
  Download* d = c.download.get();
  if (d != nullptr && !c.broken) {
    d->store = c.store;
    c.store = false;
    if (!d->done) {
      if (queued_.load() > 0 || !TakeFile()) {
        c.wantsFile = true;
        return ReturnToLoop(c);
      }
      d->file = true;
      const bool shortBody = d->end == Download::End::Length && d->length <= kWithHead;
      if (!worker || (shortBody && &Makers(*d) == &producers_)) MakeFirst(c);
    }
  }
  StartSending(c);
}

void Loop::MakeFirst(Conn& c) {
  Download& d = *c.download;
  responder_.Make(d, d.pieces[0]);
  Put(c, 0);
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
    if (c->wantsFile) {
      // Its download waits for a descriptor for its files.
      c->wantsFile = false;
      Queue(*c);
      continue;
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
