// The downloads that wait for a descriptor for their files, on the loop:
// queued once their handler has made them and none was free, each given
// one in turn as they come back, or refused once they have waited
// `fileWait`.
#include "http/loop.h"

#include <algorithm>
#include <chrono>

namespace http::detail {

namespace {

// The refusal of a download that found no descriptor for its files.
constexpr std::string_view kNoFiles = "Service Unavailable: too many downloads at once";

}  // namespace

void Loop::Queue(Conn& c) {
  c.state = Conn::State::Queued;
  files_.Wait(c.id);
  timers_.Set(c, Clock::now() + limits_.fileWait);
}

// Hands the descriptors that have come back to the downloads that wait, in
// the order they came, each to have its first piece made; while some still
// wait, the downloads that have gone longest without their client taking a
// byte, once that has gone on for `stallGiveWay`, are closed for them, one
// each.
void Loop::GrantFiles() {
  while (Conn* c = files_.Grant()) {
    c->download->file = true;
    c->state = Conn::State::Producing;
    c->gen++;
    downloads_.QueueFirst(*c);
  }
  auto now = Clock::now();
  for (int n = files_.UncoveredWaiters(); n > 0; n--) {
    Conn* s = order_.LongestStalled(now);
    if (s == nullptr) break;
    Close(*s);
  }
}

// No descriptor for its files has come: the download is dropped before any
// piece of its body was made (its source is told so), and the client may
// try again.
void Loop::RefuseDownload(Conn& c) {
  files_.StopWaiting();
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
