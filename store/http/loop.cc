#include "http/loop.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "http/text.h"

namespace http::detail {

namespace {

using namespace std::chrono_literals;

// How many connections are taken at once before the events of the others
// are seen to: all that have come, in all but a burst of thousands.
constexpr int kAcceptBatch = 1024;
// What one read from a connection takes at most.
constexpr size_t kReadChunk = 16 << 10;
// Epoll keys besides the connections' ids.
constexpr uint64_t kListenKey = 1, kWakeKey = 2, kBackKey = 3, kFirstId = 16;
// A producer sends pieces one after another while its client takes each
// at once, up to this much, before the loop has the connection back and
// the other downloads their turn.
constexpr size_t kTurn = 4 << 20;
// The jobs of the producers: sending a download's pieces, making its next
// piece; and of the threads for backends that can stall, those two and
// running the rest of a handler that deferred it.
constexpr int kStream = 0, kMakeAhead = 1, kResume = 2;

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

// The refusal of a request that found no descriptor for its files.
constexpr std::string_view kNoFiles = "Service Unavailable: too many downloads at once";

}  // namespace

Loop::Loop(HTTPLimits limits)
    : limits_(limits),
      budget_(limits.heldBodiesMax),
      framing_(limits_, budget_, busy_),
      responder_(limits_, router, budget_, stopping_),
      desc_(Descriptors::Process()),
      nextId_(kFirstId),
      freer_([this](int n) { PutFiles(n, true); }),
      workers_(std::max(1, limits.workers), [this](Conn& c, int) { Work(c); }),
      producers_(std::max(1, limits.producers), [this](Conn& c, int kind) { Produce(c, kind); }),
      backend_(limits.backendWorkers, [this](Conn& c, int kind) { Produce(c, kind); }) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  back_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  budget_.SetFreer(&freer_);
}

Loop::~Loop() {
  (void)workers_.Stop();
  (void)producers_.Stop();
  (void)backend_.Stop();
  freer_.Stop();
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

void Loop::Chain::Remove(Conn& c) {
  Conn::Links& l = c.*links;
  if (!l.listed) return;
  (l.older != nullptr ? (l.older->*links).newer : oldest) = l.newer;
  (l.newer != nullptr ? (l.newer->*links).older : newest) = l.older;
  l.older = l.newer = nullptr;
  l.listed = false;
}

void Loop::Chain::Append(Conn& c) {
  Remove(c);
  Conn::Links& l = c.*links;
  l.older = newest;
  (newest != nullptr ? (newest->*links).newer : oldest) = &c;
  newest = &c;
  l.listed = true;
}

void Loop::Chain::Prepend(Conn& c) {
  Remove(c);
  Conn::Links& l = c.*links;
  l.newer = oldest;
  (oldest != nullptr ? (oldest->*links).older : newest) = &c;
  oldest = &c;
  l.listed = true;
}

void Loop::Unlist(Conn& c) {
  waiting_.Remove(c);
  stalled_.Remove(c);
}

// A download that waits for its client is kept apart from the other
// waiting connections: it gives way only once its client has taken nothing
// for `stallGiveWay`.
void Loop::Touch(Conn& c, Clock::time_point now) {
  c.progress = now;
  if (c.state == Conn::State::Sending && c.download) {
    waiting_.Remove(c);
    stalled_.Append(c);
  } else {
    stalled_.Remove(c);
    waiting_.Append(c);
  }
}

// A closing connection is the first to give way.
void Loop::ListFirst(Conn& c) {
  stalled_.Remove(c);
  waiting_.Prepend(c);
}

// --- taking connections ---

bool Loop::AtCap() const { return desc_.connections() >= desc_.connectionsMax(); }

// The connection that gives way to a new one: of those that wait, the one
// that has gone longest without progress, a download only once its client
// has taken nothing for `stallGiveWay` (a client that keeps taking bytes is
// never cut); none when every connection is busy or such a download.
Conn* Loop::GivesWay(Clock::time_point now) {
  Conn* w = waiting_.oldest;
  Conn* s = Stalled(now);
  if (w == nullptr) return s;
  return s != nullptr && s->progress < w->progress ? s : w;
}

// Whether the client has taken bytes of what was sent to `c` since it was
// last looked at: bytes a client takes from what the system holds for it
// move no new ones into its connection for a while, the more so the more
// the system holds, so those its side has acknowledged tell.
bool Loop::Took(Conn& c) {
  int queued = 0;
  if (::ioctl(c.fd, SIOCOUTQ, &queued) != 0 || queued < 0) return false;
  uint64_t acked = c.sent - std::min<uint64_t>(c.sent, static_cast<uint64_t>(queued));
  if (acked <= c.acked) return false;
  c.acked = acked;
  return true;
}

// The download that has gone longest without its client taking a byte,
// once that has gone on for `stallGiveWay`; those found to have taken some
// meanwhile count from now.
Conn* Loop::Stalled(Clock::time_point now) {
  while (stalled_.oldest != nullptr && now - stalled_.oldest->progress >= limits_.stallGiveWay) {
    if (!Took(*stalled_.oldest)) return stalled_.oldest;
    Touch(*stalled_.oldest, now);
  }
  return nullptr;
}

// Closes the connections that may give way until `room` more are within
// the cap.
void Loop::MakeRoom(size_t room) {
  auto now = Clock::now();
  while (desc_.connections() + room > desc_.connectionsMax()) {
    Conn* c = GivesWay(now);
    if (c == nullptr) break;
    Close(*c);
  }
}

void Loop::Accept(int listen) {
  // Each connection's request is read as soon as it is taken, so that at
  // the cap a connection whose request has come is not closed for one that
  // came after it.
  for (int taken = 0; accepting_ && taken < kAcceptBatch; taken++) {
    // At the cap a new connection is still taken while one that waits can
    // give way; when every one is being answered, or is a download whose
    // client keeps taking it, new ones wait in the listen backlog.
    if (AtCap() && GivesWay(Clock::now()) == nullptr) {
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
    if (!desc_.TakeConnection()) {
      // Another server of the process has taken the last room meanwhile.
      ::close(fd);
      continue;
    }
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
      desc_.PutConnection();
      continue;
    }
    auto now = Clock::now();
    framing_.Begin(*c, now);
    SetTimer(*c, std::min(c->headDeadline, c->readDeadline));
    Touch(*c, now);
    Conn& got = *c;
    conns_.emplace(c->id, std::move(c));
    OnReadable(got);
  }
}

void Loop::PauseAccept(int listen, std::optional<Clock::time_point> until) {
  if (accepting_) ::epoll_ctl(ep_, EPOLL_CTL_DEL, listen, nullptr);
  accepting_ = false;
  acceptAgain_ = until;
}

void Loop::ResumeAccept(int listen) {
  if (accepting_ || (AtCap() && GivesWay(Clock::now()) == nullptr)) return;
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

// One read a turn: every connection that has sent something gets its turn
// before any gets a second, however much others send.
void Loop::OnReadable(Conn& c) {
  static thread_local char scratch[kReadChunk];
  bool drop = c.state == Conn::State::Lingering || (c.state == Conn::State::Sending && c.draining);
  bool take = c.state == Conn::State::Idle || c.state == Conn::State::Head || c.state == Conn::State::Body;
  if (!drop && !take) return;
  ssize_t n;
  do {
    n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    // The client has gone, or closed its side before a request was whole.
    Close(c);
    return;
  }
  if (drop) return;
  auto now = Clock::now();
  Touch(c, now);
  std::string_view got(scratch, static_cast<size_t>(n));
  bool body = c.state == Conn::State::Body;
  size_t most = body ? 2 * kReadChunk : limits_.headMax + 2 * kReadChunk;
  if (!c.dropping && GrowInput(budget_, c, c.in.size() + got.size(), most)) {
    c.in.append(got);
    return Advance(c);
  }
  if (body) return Refuse(c, 503, "Service Unavailable: too many request bodies in memory");
  if (c.state == Conn::State::Idle) {
    framing_.Begin(c, now);
    SetTimer(c, std::min(c.headDeadline, c.readDeadline));
  }
  // No room for the head: it is counted as it comes, to be refused once it
  // ends or passes the limits.
  Step step = framing_.DropHead(c, got);
  if (step.kind == Step::Kind::Refuse) Refuse(c, step.status, step.text);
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
      if (now >= c.progress + limits_.writeTimeout && Took(c)) Touch(c, now);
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
    case Conn::State::Queued: {
      // No descriptor for its files has come: the client may try again.
      Unqueue(c);
      auto wait = std::chrono::ceil<std::chrono::seconds>(limits_.fileWait).count();
      Refuse(c, 503, kNoFiles, static_cast<int>(std::max<int64_t>(1, wait)));
      break;
    }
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

// The request is whole: a worker answers it once it has a descriptor for
// its files, in the order the requests came.
void Loop::Dispatch(Conn& c) {
  Watch(c, -1);
  c.gen++;
  Unlist(c);
  ShrinkInput(budget_, c);
  if (fileWaiters_.empty() && TakeFile()) return StartWork(c);
  Queue(c);
}

// Answers `status` and ends the connection.
void Loop::Refuse(Conn& c, int status, std::string_view text, int retryAfter) {
  // A refusal of HEAD is the head a GET would get.
  bool head = Framing::IsHead(c);
  EndRequest(c);
  c.out.Clear();
  c.out.head = RefusalReply(status, text, head, retryAfter);
  c.closeAfter = c.draining = true;
  budget_.Drop(c.in);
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
  budget_.Drop(c.out.spent);
  if (moved > 0 || !(c.waiting.listed || c.stalled.listed)) Touch(c, Clock::now());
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
  UncapUnsent(c);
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
  budget_.Drop(c.in);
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
  Unqueue(c);
  const bool cut = c.download && c.download->end == Download::End::Close;
  // A reply cut short tells its provider so, once no producer makes its
  // next piece: the one that does gives the connection back to be freed.
  bool making = false;
  if (c.download && !joined_) {
    std::lock_guard<std::mutex> lock(c.download->mu);
    making = c.download->making;
    c.download->closed = making;
  }
  if (!making) {
    DropDownload(c);
  } else if (c.download->file) {
    freeing_++;
  }
  // Its handler has ended.
  if (c.file) {
    c.file = false;
    PutFiles(1, false);
  }
  EndRequest(c);
  (void)budget_.Hold(c, 0);
  Unlist(c);
  if (cut) {
    // A reply that only its close ends is cut here: a reset, so that its
    // client cannot take it for a whole one.
    linger reset{1, 0};
    (void)::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::close(c.fd);  // also takes it out of the epoll set
  desc_.PutConnection();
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

// The download is over: the freer closes its body's files, tells its
// provider how it ended and frees its pieces.
void Loop::DropDownload(Conn& c) {
  if (!c.download) return;
  // Counted as on its way back when its connection closed.
  if (c.download->file && c.state != Conn::State::Closed) freeing_++;
  freer_.Free(std::move(c.download));
}

// --- the descriptors for requests' files ---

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

// --- workers and producers ---

void Loop::Work(Conn& c) {
  const bool backend = backend_.Size() > 0;
  responder_.Answer(c, !backend);
  if (c.deferred) {
    // The rest waits on a backend: it goes on off the workers.
    if (backend) return backend_.Push(&c, kResume);
    while (c.deferred) responder_.Resume(c, true);
  }
  StartSending(c);
}

void Loop::Produce(Conn& c, int kind) {
  switch (kind) {
    case kResume:
      // A rest that defers again runs on here.
      while (c.deferred) responder_.Resume(c, true);
      return StartSending(c);
    case kMakeAhead:
      return MakeAhead(c);
    default:
      return Stream(c);
  }
}

// The next pieces of `d` are made here: off the producers that all
// downloads share when its source may stall.
Pool& Loop::Makers(const Download& d) { return d.stalls && backend_.Size() > 0 ? backend_ : producers_; }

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
    make = sent == Sent::All ? ToMake(*d, d->out) : MakeAheadIfLent(*d);
  }
  if (make) Makers(*d).Push(&c, kMakeAhead);
  GiveBack(c);
}

// `d.mu` is held; the piece `slot` is not in the output: a producer makes
// it, queued by the caller once `d.mu` is let go.
bool Loop::ToMake(Download& d, int slot) {
  d.making = true;
  d.fill = slot;
  return true;
}

// `d.mu` is held, and the output holds a piece: the next one is made while
// it goes out, in a buffer lent from the budget of large pieces. When the
// budget is spent it is made once the output has gone out, in the same
// buffer, so that thousands of stalled downloads hold a piece each.
bool Loop::LendAhead(Download& d) {
  Piece& p = d.pieces[1 - d.out];
  return p.buf.data() != nullptr || p.buf.Lend(NextWant(d));
}

bool Loop::MakeAheadIfLent(Download& d) { return LendAhead(d) && ToMake(d, 1 - d.out); }

// Held by the connection's holder, whose output has gone out: puts the
// piece made ahead in the output and has the one after it made; false,
// when it is still being made, and the producer that makes it then takes
// the connection on.
bool Loop::NextPiece(Conn& c) {
  Download& d = *c.download;
  bool make = false, ready = false;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (!d.ready) {
      if (!d.making) make = ToMake(d, d.out);
      d.parked = true;
    } else {
      d.ready = false;
      Put(c, d.fill);
      ready = true;
      if (!d.done && !d.failed) make = MakeAheadIfLent(d);
    }
  }
  if (make) Makers(d).Push(&c, kMakeAhead);
  return ready;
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
    if (turn >= kTurn) return Makers(d).Push(&c, kMakeAhead);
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
  // The next stalled download to give way to a request that waits, or to a
  // new connection at the cap.
  if ((Unserved() > 0 || (!accepting_ && !acceptAgain_)) && stalled_.oldest != nullptr) {
    auto due = stalled_.oldest->progress + limits_.stallGiveWay;
    if (due > now) until(due);
  }
  return wait;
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
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) return false;
  for (auto [fd, key] : {std::pair{listen, kListenKey}, {wake_, kWakeKey}, {back_, kBackKey}}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  }
  std::vector<epoll_event> events(512);
  desc_.Watch(back_);
  while (!Stopping() && !failed_) {
    int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), NextWait());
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
  desc_.Unwatch(back_);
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
  for (auto& [c, held] : ending_) {
    DropDownload(*c);
    closed_.push_back(std::move(held));
  }
  ending_.clear();
  freer_.Free(closed_);
  freer_.Stop();
  return !failed_;
}

}  // namespace http::detail
