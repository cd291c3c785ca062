// The event loop's turn: the events at hand, the connections its threads
// hand back, the deadlines due, the descriptors for files that came back;
// and the making and ending of its threads.
#include "http/loop.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <tuple>

namespace http::detail {

namespace {

// Request values and heads of up to megabytes are made by whichever
// worker thread takes the request, so each thread's heap would keep the
// largest of them at its top once freed (the system's trim does not shrink
// those): allocations from a mebibyte up are mapped on their own instead
// and go back to the system as soon as they are freed. Done once for the
// process.
void MapLargeAllocations() {
  static std::once_flag done;
  std::call_once(done, [] { (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20); });
}

}  // namespace

Loop::Loop(HTTPLimits limits, const base::Context& ctx)
    : limits_(limits),
      ackLook_(std::min<Clock::duration>(std::chrono::seconds(1), limits.writeTimeout / 8)),
      budget_(limits.heldBodiesMax),
      serving_(base::Context::Background()),
      framing_(limits_, budget_, busy_),
      responder_(limits_, router, budget_, stopping_),
      desc_(Descriptors::Process()),
      nextId_(kFirstId),
      order_(limits_.stallGiveWay),
      files_(limits_, desc_, conns_),
      freer_([this](int files, int stores) {
        if (files > 0) files_.Put(files, true);
        if (stores > 0) files_.PutBackendPlaces(stores);
      }),
      workers_(std::max(1, limits.workers), [this](Conn& c, int) { answering_.Answer(c); }),
      producers_(std::max(1, limits.producers), [this](Conn& c, int job) { downloads_.Run(c, job); }),
      backend_(limits.backendWorkers,
               [this](Conn& c, int job) {
                 if (job == Answering::kResume) return answering_.ResumeDeferred(c);
                 downloads_.Run(c, job);
               }),
      downloads_(producers_, backend_, responder_, stopping_, handback_),
      answering_(limits_, backend_, responder_, files_, downloads_, handback_) {
  std::tie(serving_, stopServing_) = base::WithCancel(ctx);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  budget_.SetFreer(&freer_);
}

Loop::~Loop() {
  (void)workers_.Stop();
  (void)producers_.Stop();
  (void)backend_.Stop();
  freer_.Stop();
  if (wake_ >= 0) ::close(wake_);
}

int Loop::Shutdown() {
  stopping_ = true;
  // What requests wait for on a backend ends now.
  stopServing_(base::Error("the server stops"));
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  return busy_.load();
}

bool Loop::StartThreads() {
  if (!started_) {
    started_ = freer_.Start() && workers_.Start() && producers_.Start() &&
               (limits_.backendWorkers <= 0 || backend_.Start());
  }
  return started_;
}

bool Loop::Run(int listen) {
  MapLargeAllocations();
  // Every thread the server has is made before it serves.
  if (!StartThreads()) return false;
  if (!poller_.Open()) return false;
  for (auto [fd, key] : {std::pair{listen, kListenKey}, {wake_, kWakeKey}, {handback_.fd(), kBackKey}}) {
    if (!poller_.Add(fd, key)) return false;
  }
  std::vector<epoll_event> events(512);
  desc_.Watch(handback_.fd());
  while (!Stopping() && !failed_) {
    int n = poller_.Wait(events, NextWait());
    if (n < 0 && errno != EINTR) {
      failed_ = true;
      break;
    }
    bool acceptDue = false;
    for (int i = 0; i < n; i++) {
      uint64_t key = events[i].data.u64;
      if (key == kListenKey) {
        acceptDue = true;  // once the connections taken before are seen to
      } else if (key == kBackKey) {
        TakeReturned();
      } else if (key >= kFirstId) {
        auto it = conns_.find(key);
        if (it == conns_.end()) continue;
        Conn& c = *it->second;
        uint32_t ev = events[i].events;
        if (ev & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) Departed(c);
        if (c.state == Conn::State::Closed) continue;
        if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) OnReadable(c);
        if (c.state == Conn::State::Sending && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && Send(c)) Advance(c);
      }
    }
    if (acceptDue) Accept(listen);
    ExpireTimers();
    GrantFiles();
    ResumeAccept(listen);
    freer_.Free(closed_);
    // Thousands of connections have come and gone: the memory they held
    // goes back to the system.
    peakConns_ = std::max(peakConns_, conns_.size());
    if (peakConns_ > 1024 && conns_.size() < peakConns_ / 8) {
      freer_.Trim();
      peakConns_ = conns_.size();
    }
  }
  desc_.Unwatch(handback_.fd());
  // Everything ends at once: connections that wait, then the requests in
  // progress, whose next write fails.
  if (failed_) stopping_ = true;
  std::vector<Conn*> waiting;
  for (auto& [id, c] : conns_) {
    if (c->state != Conn::State::Working && c->state != Conn::State::Producing) waiting.push_back(c.get());
  }
  for (Conn* c : waiting) Close(*c);
  std::vector<Conn*> left = workers_.Stop();
  for (Conn* c : producers_.Stop()) left.push_back(c);
  for (Conn* c : backend_.Stop()) left.push_back(c);
  // What the last jobs queued on a pool that had stopped before them (a
  // connection may be in two queues at once, and is closed once).
  for (Pool* p : {&workers_, &producers_, &backend_}) {
    for (Conn* c : p->Stop()) left.push_back(c);
  }
  // No thread touches a connection from here on.
  joined_ = true;
  for (Conn* c : left) Close(*c);
  for (Conn* c : handback_.Take()) Close(*c);
  for (auto it = conns_.begin(); it != conns_.end();) {
    auto next = std::next(it);
    Close(*it->second);
    it = next;
  }
  for (auto& [c, held] : ending_) {
    DropDownload(*c);
    closed_.push_back(std::move(held));
  }
  ending_.clear();
  freer_.Free(closed_);
  freer_.Stop();
  return !failed_;
}

// On the loop: each connection its threads returned is sent on, closed, or
// freed when it closed meanwhile.
void Loop::TakeReturned() {
  for (Conn* c : handback_.Take()) {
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
    if (Send(*c)) Advance(*c);
  }
}

}  // namespace http::detail
