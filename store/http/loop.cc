#include "http/loop.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "http/text.h"

namespace http::detail {

namespace {

using namespace std::chrono_literals;

// What one read from a connection takes at most.
constexpr size_t kReadChunk = 16 << 10;
// Epoll keys besides the connections' ids.
constexpr uint64_t kListenKey = 1, kWakeKey = 2, kBackKey = 3, kFirstId = 16;
// A producer sends pieces one after another while its client takes each
// at once, up to this much, before the loop has the connection back and
// the other downloads their turn.
constexpr size_t kTurn = 4 << 20;
// The jobs of the producers: sending a download's pieces, making its next
// piece.
constexpr int kStream = 0, kMakeAhead = 1;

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

// Each connection takes a descriptor, so the process may open as many as
// its hard limit allows; done once for the process.
size_t FileLimit() {
  static std::once_flag raised;
  std::call_once(raised, [] {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
      r.rlim_cur = r.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &r);
    }
  });
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  return static_cast<size_t>(std::min<rlim_t>(r.rlim_cur, 1 << 24));
}

}  // namespace

Loop::Loop(HTTPLimits limits)
    : limits_(limits),
      budget_(limits.heldBodiesMax),
      framing_(limits_, budget_, busy_),
      responder_(limits_, router, budget_, stopping_),
      nextId_(kFirstId),
      workers_(limits.workersMax, 8, [this](Conn& c, int) { Work(c); }),
      producers_(limits.producers, limits.producers,
                 [this](Conn& c, int kind) { kind == kMakeAhead ? MakeAhead(c) : Stream(c); }) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  back_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Loop::~Loop() {
  (void)workers_.Stop();
  (void)producers_.Stop();
  for (int fd : {wake_, back_, ep_}) {
    if (fd >= 0) ::close(fd);
  }
}

int Loop::Shutdown() {
  stopping_ = true;
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  return busy_.load();
}

// --- the waiting connections, oldest progress first ---

void Loop::Unlist(Conn& c) {
  if (!c.listed) return;
  (c.older != nullptr ? c.older->newer : oldest_) = c.newer;
  (c.newer != nullptr ? c.newer->older : newest_) = c.older;
  c.older = c.newer = nullptr;
  c.listed = false;
}

void Loop::Touch(Conn& c, Clock::time_point now) {
  c.progress = now;
  Unlist(c);
  c.older = newest_;
  (newest_ != nullptr ? newest_->newer : oldest_) = &c;
  newest_ = &c;
  c.listed = true;
}

// A closing connection is the first to give way.
void Loop::ListFirst(Conn& c) {
  Unlist(c);
  c.newer = oldest_;
  (oldest_ != nullptr ? oldest_->older : newest_) = &c;
  oldest_ = &c;
  c.listed = true;
}

// --- taking connections ---

// A connection takes a descriptor, and a download's open body (a segment
// file, an archive member) another.
size_t Loop::Taken() const { return conns_.size() + opened_; }
bool Loop::AtCap() const { return Taken() >= maxConns_; }

// Closes the connections that have waited longest since their last
// progress until `room` more descriptors are within the cap.
void Loop::MakeRoom(size_t room) {
  while (Taken() + room > maxConns_ && oldest_ != nullptr) Close(*oldest_);
}

void Loop::Accept(int listen) {
  while (accepting_) {
    // At the cap a new connection is still taken while one that waits can
    // give way; when every one is being answered, new ones wait in the
    // listen backlog.
    if (AtCap() && oldest_ == nullptr) {
      PauseAccept(listen, std::nullopt);
      return;
    }
    int fd = ::accept4(listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory for now: the kernel's backlog keeps
        // the new arrivals meanwhile.
        PauseAccept(listen, Clock::now() + 100ms);
        return;
      }
      failed_ = true;
      return;
    }
    // The connections that have waited longest since their last progress
    // give way to the new one.
    MakeRoom(1);
    // Replies go out as they are written, however small: a reply is
    // written whole or in large pieces, never in small writes that could
    // wait to be joined.
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->id = nextId_++;
    c->fd = fd;
    Watch(*c, EPOLLIN);
    if (c->events < 0) {
      ::close(fd);
      continue;
    }
    auto now = Clock::now();
    framing_.Begin(*c, now);
    SetTimer(*c, std::min(c->headDeadline, c->readDeadline));
    Touch(*c, now);
    conns_.emplace(c->id, std::move(c));
  }
}

void Loop::PauseAccept(int listen, std::optional<Clock::time_point> until) {
  if (accepting_) ::epoll_ctl(ep_, EPOLL_CTL_DEL, listen, nullptr);
  accepting_ = false;
  acceptAgain_ = until;
}

void Loop::ResumeAccept(int listen) {
  if (accepting_ || (AtCap() && oldest_ == nullptr)) return;
  if (acceptAgain_ && Clock::now() < *acceptAgain_) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenKey;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, listen, &ev) == 0) {
    accepting_ = true;
    acceptAgain_.reset();
  }
}

// --- a connection's requests ---

void Loop::OnReadable(Conn& c) {
  static thread_local char scratch[kReadChunk];
  for (int i = 0; i < 16; i++) {
    bool drop = c.state == Conn::State::Lingering || (c.state == Conn::State::Sending && c.draining);
    bool take = c.state == Conn::State::Idle || c.state == Conn::State::Head || c.state == Conn::State::Body;
    if (!drop && !take) return;
    ssize_t n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) {
      if (drop) continue;
      Touch(c, Clock::now());
      bool body = c.state == Conn::State::Body;
      size_t most = body ? 2 * kReadChunk : limits_.headMax + 2 * kReadChunk;
      if (!GrowInput(budget_, c, c.in.size() + static_cast<size_t>(n), most)) {
        Refuse(c, 503, body ? "Service Unavailable: too many request bodies in memory"
                            : "Service Unavailable: too many request heads in memory");
        return;
      }
      c.in.append(scratch, static_cast<size_t>(n));
      Advance(c);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The client has gone, or closed its side before a request was whole.
    Close(c);
    return;
  }
}

void Loop::OnTimeout(Conn& c) {
  auto now = Clock::now();
  switch (c.state) {
    case Conn::State::Idle:
    case Conn::State::Head:
      // No request, or its head came too late: closed without a reply.
      Linger(c, true);
      break;
    case Conn::State::Body: {
      auto due = std::min(c.readDeadline, c.progress + limits_.bodyIdleTimeout);
      if (now < due) {
        SetTimer(c, due);
      } else {
        Refuse(c, 408, "Request Timeout");
      }
      break;
    }
    case Conn::State::Sending: {
      // Its client has taken nothing for the write timeout.
      auto due = c.progress + limits_.writeTimeout;
      if (now < due) {
        SetTimer(c, due);
      } else {
        Close(c);
      }
      break;
    }
    case Conn::State::Lingering:
      Close(c);
      break;
    default:
      break;
  }
}

// Takes what the input holds as far as it goes.
void Loop::Advance(Conn& c) {
  for (;;) {
    Step step;
    switch (c.state) {
      case Conn::State::Idle:
        if (c.pos == c.in.size()) return;
        framing_.Begin(c, Clock::now());
        SetTimer(c, std::min(c.headDeadline, c.readDeadline));
        continue;
      case Conn::State::Head:
        step = framing_.TakeHead(c);
        break;
      case Conn::State::Body:
        step = framing_.TakeBody(c);
        break;
      default:
        return;
    }
    switch (step.kind) {
      case Step::Kind::More:
        return;
      case Step::Kind::Next:
        if (c.state == Conn::State::Body) {
          SetTimer(c, std::min(c.readDeadline, Clock::now() + limits_.bodyIdleTimeout));
        }
        continue;
      case Step::Kind::Refuse:
        Refuse(c, step.status, step.text);
        return;
      case Step::Kind::Dispatch:
        Dispatch(c);
        return;
      case Step::Kind::Close:
        Close(c);
        return;
    }
  }
}

// The request is whole: a worker answers it.
void Loop::Dispatch(Conn& c) {
  Watch(c, -1);
  c.state = Conn::State::Working;
  c.gen++;
  Unlist(c);
  ShrinkInput(budget_, c);
  workers_.Push(&c);
}

// Answers `status` and ends the connection.
void Loop::Refuse(Conn& c, int status, std::string_view text) {
  // A refusal of HEAD is the head a GET would get.
  bool head = Framing::IsHead(c);
  EndRequest(c);
  c.out.Clear();
  c.out.head = RefusalReply(status, text, head);
  c.closeAfter = c.draining = true;
  std::string().swap(c.in);
  c.pos = 0;
  (void)budget_.Hold(c, Holding(c));
  c.state = Conn::State::Sending;
  c.blocked = false;
  c.gen++;
  Send(c);
}

// Sends what the output holds and moves on as far as it can: waits for the
// client, has the next piece made, or ends the reply.
void Loop::Send(Conn& c) {
  size_t moved = 0;
  Sent sent = TrySend(c, &moved);
  if (moved > 0 || !c.listed) Touch(c, Clock::now());
  if (sent == Sent::Failed) return Close(c);
  if (sent == Sent::Blocked) {
    if (!c.blocked) {
      c.blocked = true;
      SetTimer(c, c.progress + limits_.writeTimeout);
    }
    c.state = Conn::State::Sending;
    Watch(c, c.draining ? EPOLLOUT | EPOLLIN : EPOLLOUT);
    if (c.events < 0) Close(c);
    return;
  }
  c.blocked = false;
  Download* d = c.download.get();
  // What was made has gone out; the rest never comes.
  if (d != nullptr && d->failed) return Close(c);
  if (d != nullptr && !d->done) {
    c.state = Conn::State::Producing;
    c.gen++;
    Watch(c, -1);
    Unlist(c);
    // A producer sends the next piece; one still being made takes the
    // connection on once it is.
    if (NextPiece(c)) producers_.Push(&c, kStream);
    return;
  }
  Finish(c);
}

// The reply has gone out whole.
void Loop::Finish(Conn& c) {
  if (c.download) {
    c.download->res->content_provider_success_ = true;
    DropDownload(c);
  }
  EndRequest(c);
  c.served++;
  if (c.closeAfter) return Linger(c, true);
  auto now = Clock::now();
  c.state = Conn::State::Idle;
  c.draining = false;
  Touch(c, now);
  SetTimer(c, now + limits_.idleTimeout);
  Watch(c, EPOLLIN);
  if (c.events < 0) return Close(c);
  ShrinkInput(budget_, c);
  // A request sent behind the last one is taken at once.
  Advance(c);
}

void Loop::EndRequest(Conn& c) {
  if (c.counted) busy_--;
  c.counted = false;
  ReleaseRequest(budget_, c);
}

// Shuts the write side (the client sees the end of the last reply) and
// reads what the client still sends until it closes, or for a moment.
void Loop::Linger(Conn& c, bool shut) {
  if (shut) ::shutdown(c.fd, SHUT_WR);
  EndRequest(c);
  std::string().swap(c.in);
  c.pos = 0;
  c.out.Clear();
  (void)budget_.Hold(c, 0);
  c.state = Conn::State::Lingering;
  c.draining = true;
  Watch(c, EPOLLIN);
  if (c.events < 0) return Close(c);
  ListFirst(c);
  SetTimer(c, Clock::now() + limits_.lingerTimeout);
}

void Loop::Close(Conn& c) {
  if (c.state == Conn::State::Closed) return;
  // A reply cut short tells its provider so, once no producer makes its
  // next piece: the one that does gives the connection back to be freed.
  bool making = false;
  if (c.download && !joined_) {
    std::lock_guard<std::mutex> lock(c.download->mu);
    making = c.download->making;
    c.download->closed = making;
  }
  if (!making) DropDownload(c);
  EndRequest(c);
  (void)budget_.Hold(c, 0);
  Unlist(c);
  ::close(c.fd);  // also takes it out of the epoll set
  c.events = -1;
  c.state = Conn::State::Closed;
  c.gen++;
  auto it = conns_.find(c.id);
  if (it != conns_.end()) {
    if (making) {
      ending_.emplace(&c, std::move(it->second));
    } else {
      closed_.push_back(std::move(it->second));
    }
    conns_.erase(it);
  }
}

void Loop::DropDownload(Conn& c) {
  if (!c.download) return;
  if (c.download->counted) opened_--;
  c.download.reset();
}

// --- workers and producers ---

void Loop::Work(Conn& c) {
  responder_.Answer(c);
  size_t moved = 0;
  // The reply's start goes out from here at once; the loop sends the rest.
  Sent sent = c.broken ? Sent::Failed : TrySend(c, &moved);
  if (sent == Sent::Failed) c.broken = true;
  Download* d = c.download.get();
  if (sent != Sent::Failed && d != nullptr && !d->done && !d->failed) {
    std::lock_guard<std::mutex> lock(d->mu);
    if (sent == Sent::All) {
      StartMaking(c, d->out);
    } else {
      MakeAheadIfLent(c);
    }
  }
  GiveBack(c);
}

// `d.mu` is held; the piece `slot` is not in the output.
void Loop::StartMaking(Conn& c, int slot) {
  c.download->making = true;
  c.download->fill = slot;
  producers_.Push(&c, kMakeAhead);
}

// `d.mu` is held, and the output holds a piece: the next one is made while
// it goes out, in a buffer lent from the budget of large pieces. When the
// budget is spent it is made once the output has gone out, in the same
// buffer, so that thousands of stalled downloads hold a piece each.
bool Loop::LendAhead(Download& d) {
  Piece& p = d.pieces[1 - d.out];
  return p.buf.data() != nullptr || p.buf.Lend(NextWant(d));
}

void Loop::MakeAheadIfLent(Conn& c) {
  if (LendAhead(*c.download)) StartMaking(c, 1 - c.download->out);
}

// Held by the connection's holder, whose output has gone out: puts the
// piece made ahead in the output and has the one after it made; false,
// when it is still being made, and the producer that makes it then takes
// the connection on.
bool Loop::NextPiece(Conn& c) {
  Download& d = *c.download;
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.ready) {
    if (!d.making) StartMaking(c, d.out);
    d.parked = true;
    return false;
  }
  d.ready = false;
  Put(c, d.fill);
  if (!d.done && !d.failed) MakeAheadIfLent(c);
  return true;
}

// Sends the download's pieces as far as its client takes them at once.
void Loop::Stream(Conn& c) {
  size_t turn = 0;
  for (;;) {
    if (c.out.Empty()) {
      const Download& d = *c.download;
      if (d.done || d.failed || stopping_.load()) break;
      if (!NextPiece(c)) return;
    }
    size_t moved = 0;
    Sent sent = TrySend(c, &moved);
    turn += moved;
    if (sent == Sent::Failed) {
      c.broken = true;
      break;
    }
    if (sent == Sent::Blocked || turn >= kTurn || stopping_.load()) break;
  }
  GiveBack(c);
}

// Makes the download's next piece, while the connection is with the loop
// or a producer sends the piece before. When the connection waits for it,
// the piece goes out from another producer and the one after it is made
// here, so that whichever of reading and sending is slower goes on without
// waiting for a thread to wake.
void Loop::MakeAhead(Conn& c) {
  Download& d = *c.download;
  size_t turn = 0;
  for (;;) {
    Piece& p = d.pieces[d.fill];
    responder_.Make(d, p);
    turn += p.n;
    bool closed = false, handOn = false, more = false;
    {
      std::lock_guard<std::mutex> lock(d.mu);
      d.making = false;
      closed = d.closed;
      if (!closed && d.parked) {
        d.parked = false;
        Put(c, d.fill);
        handOn = true;
        more = d.making = !d.done && !d.failed && LendAhead(d);
        d.fill = 1 - d.out;
      } else {
        d.ready = !closed;
      }
    }
    if (closed) return GiveBack(c);
    if (!handOn) return;
    producers_.Push(&c, kStream);
    if (!more) return;
    // The other downloads have their turn.
    if (turn >= kTurn) return producers_.Push(&c, kMakeAhead);
  }
}

void Loop::GiveBack(Conn& c) {
  {
    std::lock_guard<std::mutex> lock(backMu_);
    given_.push_back(&c);
  }
  uint64_t one = 1;
  (void)!::write(back_, &one, sizeof one);
}

void Loop::TakeBack() {
  uint64_t n;
  (void)!::read(back_, &n, sizeof n);
  std::vector<Conn*> got;
  {
    std::lock_guard<std::mutex> lock(backMu_);
    got.swap(given_);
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
    if (c->broken) {
      Close(*c);
      continue;
    }
    bool opened = c->download && !c->download->counted;
    if (opened) {
      c->download->counted = true;
      opened_++;
    }
    c->state = Conn::State::Sending;
    Send(*c);
    // The download's open body may have taken the cap's last room.
    if (opened) MakeRoom(0);
  }
}

// --- epoll and timers ---

void Loop::Watch(Conn& c, int events) {
  if (events == c.events) return;
  if (events < 0) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    c.events = -1;
    return;
  }
  epoll_event ev{};
  ev.events = static_cast<uint32_t>(events);
  ev.data.u64 = c.id;
  int op = c.events < 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  c.events = ::epoll_ctl(ep_, op, c.fd, &ev) == 0 ? events : -1;
}

void Loop::SetTimer(Conn& c, Clock::time_point at) {
  c.gen++;
  timers_.push({at, c.id, c.gen});
}

void Loop::ExpireTimers() {
  auto now = Clock::now();
  while (!timers_.empty() && timers_.top().at <= now) {
    Timer t = timers_.top();
    timers_.pop();
    auto it = conns_.find(t.id);
    if (it == conns_.end() || it->second->gen != t.gen) continue;
    OnTimeout(*it->second);
  }
  // Timers of connections that have moved on stay behind until their
  // time; rebuilt from the live ones when they are most of the heap.
  if (timers_.size() > 4 * conns_.size() + 4096) {
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> old;
    old.swap(timers_);
    while (!old.empty()) {
      Timer t = old.top();
      old.pop();
      auto it = conns_.find(t.id);
      if (it != conns_.end() && it->second->gen == t.gen) timers_.push(t);
    }
  }
}

int Loop::NextWait() const {
  int wait = 1000;
  auto now = Clock::now();
  auto until = [&](Clock::time_point at) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
    wait = static_cast<int>(std::clamp<int64_t>(ms, 0, wait));
  };
  if (!timers_.empty()) until(timers_.top().at);
  if (!accepting_ && acceptAgain_) until(*acceptAgain_);
  return wait;
}

bool Loop::Run(int listen) {
  MapLargeAllocations();
  maxConns_ = FileLimit();
  // Descriptors kept for what the requests open (segments, databases).
  maxConns_ -= std::min<size_t>(maxConns_ / 4, 5120);
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) return false;
  for (auto [fd, key] : {std::pair{listen, kListenKey}, {wake_, kWakeKey}, {back_, kBackKey}}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  }
  std::vector<epoll_event> events(512);
  while (!Stopping() && !failed_) {
    int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), NextWait());
    if (n < 0 && errno != EINTR) {
      failed_ = true;
      break;
    }
    for (int i = 0; i < n; i++) {
      uint64_t key = events[i].data.u64;
      if (key == kListenKey) {
        Accept(listen);
      } else if (key == kBackKey) {
        TakeBack();
      } else if (key >= kFirstId) {
        auto it = conns_.find(key);
        if (it == conns_.end()) continue;
        Conn& c = *it->second;
        uint32_t ev = events[i].events;
        if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) OnReadable(c);
        if (c.state == Conn::State::Sending && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) Send(c);
      }
    }
    ExpireTimers();
    ResumeAccept(listen);
    workers_.Retry();
    producers_.Retry();
    closed_.clear();
    // Thousands of connections have come and gone: the memory they held
    // goes back to the system.
    peakConns_ = std::max(peakConns_, conns_.size());
    if (peakConns_ > 1024 && conns_.size() < peakConns_ / 8) {
      ::malloc_trim(0);
      peakConns_ = conns_.size();
    }
  }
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
  // No thread touches a connection from here on.
  joined_ = true;
  for (Conn* c : left) Close(*c);
  std::vector<Conn*> got;
  {
    std::lock_guard<std::mutex> lock(backMu_);
    got.swap(given_);
  }
  for (Conn* c : got) Close(*c);
  for (auto it = conns_.begin(); it != conns_.end();) {
    auto next = std::next(it);
    Close(*it->second);
    it = next;
  }
  closed_.clear();
  ending_.clear();
  return !failed_;
}

}  // namespace http::detail
