#include "http/answering.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace http::detail {

namespace {
constexpr std::string_view kBackendBusy = "Service Unavailable: too many requests wait on the store";
}  // namespace

void Answering::Answer(Conn& c) {
  const bool backend = backend_.Size() > 0;
  responder_.Answer(c);
  if (c.deferred && backend) {
    // The rest waits on a backend: it goes on off the workers, while those
    // that wait there hold no more than half the descriptors for files, so
    // that the other requests always have theirs.
    if (files_.TakeBackendPlace()) {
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

void Answering::ResumeDeferred(Conn& c) {
  if (c.ctx && c.ctx->Done()) {
    // Its client went while it waited for a thread: nothing is asked of the
    // backend for it.
    c.deferred.reset();
    c.broken = true;
    return downloads_.SendStart(c);
  }
  // A rest that defers again runs on here.
  while (c.deferred) responder_.Resume(c);
  Begin(c, false);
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
void Answering::Begin(Conn& c, bool worker) {
  Download* d = c.download.get();
  if (d != nullptr && !c.broken) {
    d->store = c.store;
    c.store = false;
    if (!d->done) {
      if (!files_.TakeInTurn()) {
        c.wantsFile = true;
        return back_.Give(c);
      }
      d->file = true;
      const bool shortBody = d->end == Download::End::Length && d->length <= kWithHead;
      if (!worker || (shortBody && !downloads_.OnBackend(*d))) downloads_.MakeFirst(c);
    }
  }
  downloads_.SendStart(c);
}

}  // namespace http::detail
