#include "ingest/receiver.h"
#include "ingest/servewriters.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/dirlist.h"
#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "index/binary.h"
#include "index/index.h"
#include "index/leftover.h"
#include "ingest/packetwriter.h"
#include "ingest/reader.h"
#include "ingest/segmentedwriter.h"
#include "ingest/socket.h"
#include "metric/metrics.h"
#include "storage/registerstorage.h"
#include "vfs/vfs.h"

namespace store {

ReceiverStats& Stats() {
  static ReceiverStats s;
  return s;
}

namespace {

using Writers = std::vector<std::unique_ptr<PacketWriter>>;
using Clock = std::chrono::steady_clock;

constexpr auto kSlaTick = std::chrono::seconds(5);
// Records a writer takes from its queue per wake-up.
constexpr size_t kBatch = 256;

const std::string kBytesRead = "bytes_read";
const std::string kInvalidUIDs = "invalid_uids_count";
const std::string kDropped = "dropped_records_count";

// One kind of dropped record, logged at most once a second with the number
// of its kind dropped so far ("dropped"), so a flood of bad records costs a
// line a second rather than a line each. What the second held back is
// logged by the run's DropTicker, so the count of a burst that has ended
// shows too.
class DropLog {
 public:
  DropLog(const char* message, int instance = -1);
  ~DropLog();
  DropLog(const DropLog&) = delete;
  DropLog& operator=(const DropLog&) = delete;

  // `total` counts this drop too; `fields` adds the record's own fields to
  // a line that is written.
  template <class Fields>
  void Note(const base::Logger& log, uint64_t total, Fields&& fields) {
    for (uint64_t seen = noted_.load(std::memory_order_relaxed);
         seen < total && !noted_.compare_exchange_weak(seen, total, std::memory_order_relaxed);) {
    }
    if (!Due(false)) return;
    base::LogEvent e = log.Error();
    if (instance_ >= 0) e.Int("instance", instance_);
    fields(e);
    e.Uint("dropped", total);
    Logged(total);
    e.Msg(message_);
  }
  void Note(const base::Logger& log, uint64_t total) {
    Note(log, total, [](base::LogEvent&) {});
  }

  // Logs the count noted since the last line, once its second is over (at
  // once with `now`).
  void Flush(const base::Logger& log, bool now) {
    uint64_t n = noted_.load(std::memory_order_relaxed);
    if (n <= logged_.load(std::memory_order_relaxed) || !Due(now)) return;
    base::LogEvent e = log.Error();
    if (instance_ >= 0) e.Int("instance", instance_);
    e.Uint("dropped", n);
    Logged(n);
    e.Msg(message_);
  }

 private:
  // Whether a line may be written now; claims the second for it.
  bool Due(bool now) {
    int64_t t = Clock::now().time_since_epoch().count();
    if (now) {
      last_.store(t);
      return true;
    }
    int64_t last = last_.load(std::memory_order_relaxed);
    if (last != 0 && t - last < std::chrono::nanoseconds(std::chrono::seconds(1)).count()) return false;
    return last_.compare_exchange_strong(last, t);
  }
  void Logged(uint64_t n) {
    for (uint64_t seen = logged_.load(std::memory_order_relaxed);
         seen < n && !logged_.compare_exchange_weak(seen, n, std::memory_order_relaxed);) {
    }
  }

  const char* message_;
  int instance_;
  std::atomic<int64_t> last_{0};
  std::atomic<uint64_t> noted_{0};
  std::atomic<uint64_t> logged_{0};
};

// Every DropLog alive, for the ticker.
std::mutex& DropLogsMu() {
  static std::mutex mu;
  return mu;
}
std::vector<DropLog*>& DropLogs() {
  static std::vector<DropLog*> all;
  return all;
}

DropLog::DropLog(const char* message, int instance) : message_(message), instance_(instance) {
  std::lock_guard<std::mutex> lock(DropLogsMu());
  DropLogs().push_back(this);
}

DropLog::~DropLog() {
  std::lock_guard<std::mutex> lock(DropLogsMu());
  auto& all = DropLogs();
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

// Once a second while a run lasts, and once more at its end, logs what the
// drop logs held back.
class DropTicker {
 public:
  explicit DropTicker(const base::Logger& log)
      : log_(log), thread_([this](std::stop_token st) {
          pthread_setname_np(pthread_self(), "skerrow-drops");
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock<std::mutex> lock(m);
          while (!cv.wait_for(lock, st, std::chrono::seconds(1), [] { return false; }) && !st.stop_requested()) {
            FlushAll(false);
          }
        }) {}
  ~DropTicker() {
    thread_.request_stop();
    thread_.join();
    FlushAll(true);
  }

 private:
  void FlushAll(bool now) {
    std::lock_guard<std::mutex> lock(DropLogsMu());
    for (DropLog* d : DropLogs()) d->Flush(log_, now);
  }

  const base::Logger& log_;
  std::jthread thread_;
};

DropLog writerGoneLog("Dropped records for an ended writer");
DropLog invalidUIDLog("Invalid UID");
DropLog malformedLog("Dropped malformed record");

// What the writers of a run that died (killed, crashed) left open, as their
// stale index markers show: each such segment is cut back to what its index
// names (a segment whose index names nothing goes), the blocks allocated
// ahead to it and its index are given back, and the marker goes (the index
// is then finished, and the janitor and the finder take it as such).
// Segments without a marker are left as they are.
void CleanUpAfterDeadWriters(const base::Logger& log, const std::string& mountPoint) {
  auto days = base::ListDirSorted(mountPoint);
  if (!days.ok()) return;  // a new mount point; nothing left behind
  constexpr std::string_view kMarker = ".index.opened";
  for (const auto& day : *days) {
    if (day.empty() || day[0] < '0' || day[0] > '9') continue;
    std::string dir = base::JoinPaths(mountPoint, day);
    auto names = base::ListDirSorted(dir);
    if (!names.ok()) continue;
    for (const auto& n : *names) {
      if (!n.ends_with(kMarker)) continue;
      indexer::FinishLeftOpen(base::JoinPaths(dir, n.substr(0, n.size() - kMarker.size())), log);
    }
  }
}

// How the receiver stops: it takes what the open connections have already
// sent, reading each until its end or until it has been quiet for
// kStopQuiet. kStopReading after the stop began it shuts the reading side of
// every connection still open, so that each gives what the system already
// holds for it and ends; the writers then write everything taken. Only what
// a writer still holds kStopBound after the stop began (a disk too slow to
// take it) is given up, and counted.
constexpr auto kStopQuiet = std::chrono::milliseconds(300);
constexpr auto kStopReading = std::chrono::seconds(8);
constexpr auto kStopBound = std::chrono::seconds(15);

struct StopState {
  std::atomic<bool> stopping{false};
  // Steady-clock ticks after which writers give up what they still hold.
  std::atomic<int64_t> abandonAt{std::numeric_limits<int64_t>::max()};
  std::atomic<uint64_t> notWritten{0};
  // Shared by the connections for the records they are still reading.
  RecordBudget partial;

  bool Abandoned(Clock::time_point now) const {
    return now.time_since_epoch().count() >= abandonAt.load(std::memory_order_relaxed);
  }
  void NotWritten(uint64_t n) { notWritten.fetch_add(n, std::memory_order_relaxed); }
};

// Connection tasks, and their descriptors so that the receiver can end them.
class Connections {
 public:
  struct Conn {
    int fd;
    std::atomic<uint64_t> reads{0};
    std::atomic<bool> done{false};
    bool cut = false;  // reading side shut (under mu_)
    uint64_t seen = 0;
    Clock::time_point since{};
    std::thread thread;
  };

  void Start(int fd, std::function<void(std::atomic<uint64_t>*)> body) {
    std::lock_guard<std::mutex> lock(mu_);
    Reap();
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    Conn* raw = c.get();
    conns_.push_back(c);
    raw->thread = std::thread([this, raw, body = std::move(body)] {
      pthread_setname_np(pthread_self(), "skerrow-conn");
      body(&raw->reads);
      Forget(raw);
      raw->done.store(true);
    });
  }

  // Lets every connection run to its end, shutting the reading side of one
  // that has been quiet for `quiet`, and of every one at `cut`: a shut
  // connection still gives what the system holds for it, then ends (its
  // peer's further sends fail). `atCut` runs once, at `cut`. True once
  // every connection task has ended; false when some are still busy at
  // `bound` (waiting on a writer).
  bool Drain(std::chrono::milliseconds quiet, Clock::time_point cut, Clock::time_point bound,
             const std::function<void()>& atCut) {
    bool allCut = false;
    for (bool first = true;; first = false) {
      auto now = Clock::now();
      bool cutting = now >= cut;
      {
        std::lock_guard<std::mutex> lock(mu_);
        Reap();
        if (conns_.empty()) return true;
        for (auto& c : conns_) {
          uint64_t r = c->reads.load(std::memory_order_relaxed);
          if (first || r != c->seen) {
            c->seen = r;
            c->since = now;
          }
          if (!c->cut && c->fd >= 0 && (cutting || now - c->since >= quiet)) {
            ::shutdown(c->fd, SHUT_RD);
            c->cut = true;
          }
        }
      }
      if (cutting && !allCut) {
        allCut = true;
        if (atCut) atCut();
      }
      if (now >= bound) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Ends every connection and waits for its task.
  void StopAll() {
    std::list<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& c : conns_) {
        if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
      }
      conns.swap(conns_);
    }
    for (auto& c : conns) c->thread.join();
  }

  ~Connections() { StopAll(); }

 private:
  // The task closes its own descriptor, under the lock, so that StopAll
  // never shuts down a number the system has handed out again.
  void Forget(Conn* c) {
    std::lock_guard<std::mutex> lock(mu_);
    ::close(c->fd);
    c->fd = -1;
  }

  void Reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<std::shared_ptr<Conn>> conns_;
};

void ReceiveConnection(StopState& stop, const base::Logger& log, int fd, int64_t bufferSize,
                       const Writers& writers, std::atomic<uint64_t>* reads) {
  log.Debug().Str("address", "unix").Msg("Client connected");
  SKERRYReader reader(fd, bufferSize, &stop.partial);
  reader.CountReadsIn(reads);
  auto& collectors = metric::Collectors();
  auto& pool = Pool();
  auto& stats = Stats();
  // Records for each writer collect here and go to its queue together: once
  // a batch is full, and whenever the next record is not yet all buffered,
  // so that no record waits for further input.
  // A batch is also full by its bytes, so that large records wait in the
  // writer's queue, under its byte budget, rather than here.
  constexpr size_t kPushBatch = 32;
  constexpr size_t kPushBytes = 1 << 20;
  std::vector<std::vector<PacketPtr>> pending(writers.size());
  std::vector<size_t> pendingBytes(writers.size(), 0);
  for (auto& v : pending) v.reserve(kPushBatch);
  // The records waiting here hold buffer memory as well: it stays in the
  // receiver's budget for records not yet queued, charged in steps so that
  // small records cost no budget call each. A connection that finds the
  // budget full hands its records over before it reads on.
  constexpr size_t kChargeStep = 1 << 20;
  RecordBudget& budget = stop.partial;
  size_t pendingTotal = 0, charged = 0;
  auto chargeDownTo = [&](size_t bytes) {
    if (charged > bytes) {
      budget.Release(charged - bytes);
      charged = bytes;
    }
  };
  auto push = [&](size_t slot) {
    auto& batch = pending[slot];
    if (batch.empty()) return;
    pendingTotal -= pendingBytes[slot];
    pendingBytes[slot] = 0;
    if (!writers[slot]->queue().PushBatch(&batch)) {
      if (stop.stopping.load()) {
        // The stop's bound passed while this writer was still busy; counted
        // and logged once the receiver ends.
        stop.NotWritten(batch.size());
        for (auto& p : batch) pool.Put(std::move(p));
        batch.clear();
        return;
      }
      // Its writer task has ended: nobody would ever take these records.
      uint64_t total = stats.writerGone.fetch_add(batch.size(), std::memory_order_relaxed) + batch.size();
      collectors.IncrementCounters(kDropped, static_cast<double>(batch.size()));
      writerGoneLog.Note(log, total, [&](base::LogEvent& e) { e.Int("instance", writers[slot]->instance()); });
      for (auto& p : batch) pool.Put(std::move(p));
      batch.clear();
    }
  };
  // Counted here and added to the shared counters with each hand-over, so
  // that connections do not meet on them for every record.
  uint64_t records = 0;
  double bytesRead = 0;
  auto pushAll = [&] {
    if (records > 0) {
      stats.records.fetch_add(records, std::memory_order_relaxed);
      if (collectors.Size() != 0) collectors.IncrementCounters(kBytesRead, bytesRead);
      records = 0;
      bytesRead = 0;
    }
    for (size_t i = 0; i < pending.size(); ++i) push(i);
    chargeDownTo(0);
  };
  // Brings the charge to what the waiting records hold, within a step.
  auto settle = [&] {
    size_t want = (pendingTotal + kChargeStep - 1) / kChargeStep * kChargeStep;
    if (charged >= pendingTotal) {
      chargeDownTo(want);
    } else if (budget.TryAcquire(want - charged)) {
      charged = want;
    } else {
      pushAll();
    }
  };
  for (;;) {
    if (!reader.HasWholeRecord()) {
      pushAll();
      // The read may wait: spare packets serve other connections meanwhile.
      pool.ReleaseCache();
    }
    PacketPtr p = pool.Get();
    base::Status s = reader.Next(*p);
    if (!s.ok()) {
      // A connection the stopping receiver cut off is no socket error.
      if (!s.error().Is(base::EndOfStream())) {
        if (stop.stopping.load()) {
          log.Debug().Err(s.error()).Msg("Connection cut off at stop");
        } else {
          log.Error().Err(s.error()).Msg("Socket error");
        }
      }
      pool.Put(std::move(p));
      pushAll();
      return;
    }
    ++records;
    bytesRead += static_cast<double>(p->getSize());
    if (p->UID.size() < 6) {
      pushAll();  // counted in order: bytes_read before invalid_uids_count
      uint64_t total = stats.invalidUIDs.fetch_add(1, std::memory_order_relaxed) + 1;
      invalidUIDLog.Note(log, total, [&](base::LogEvent& e) { e.Str("uid", p->UID); });
      collectors.IncrementCounters(kInvalidUIDs, 1);
      pool.Put(std::move(p));
      continue;
    }
    size_t slot = static_cast<uint8_t>(p->UID[4]) % writers.size();
    charged += reader.TakeCharge();
    pendingBytes[slot] += p->Data.capacity();
    pendingTotal += p->Data.capacity();
    pending[slot].push_back(std::move(p));
    if (pending[slot].size() >= kPushBatch || pendingBytes[slot] >= kPushBytes) push(slot);
    settle();
  }
}

void ReceivePackets(Listener& listener, const base::Logger& log, const base::Context& ctx,
                    const Writers& writers, int64_t bufferSize, Connections& conns, StopState& stop) {
  // A failing accept (out of descriptors, most often) fails again at once:
  // the waits between tries double up to a second, and the errors are
  // logged at most once a second with their count.
  constexpr auto kFirstWait = std::chrono::milliseconds(10);
  constexpr auto kLongestWait = std::chrono::milliseconds(1000);
  auto wait = kFirstWait;
  uint64_t unlogged = 0;
  std::optional<Clock::time_point> lastLogged;
  for (;;) {
    auto c = listener.Accept(ctx);
    if (c.ok()) {
      wait = kFirstWait;
      int fd = *c;
      conns.Start(fd, [&stop, &log, fd, bufferSize, &writers](std::atomic<uint64_t>* reads) {
        ReceiveConnection(stop, log, fd, bufferSize, writers, reads);
      });
      continue;
    }
    if (c.error().Is(base::ErrorKind::Closed) || ctx.Done()) return;
    ++unlogged;
    auto now = Clock::now();
    if (!lastLogged || now - *lastLogged >= std::chrono::seconds(1)) {
      log.Error().Err(c.error()).Uint("count", unlogged).Msg("accept error");
      unlogged = 0;
      lastLogged = now;
    }
    ctx.WaitFor(wait);
    wait = std::min(wait * 2, kLongestWait);
  }
}

// A writer that cannot write (a full disk, a file system gone read-only)
// does not end: it lets go of its segment and index, drops and counts what
// it is given, and tries a new segment after a pause that doubles from one
// second up to thirty while the failures go on. A full disk shows before a
// record is taken, when the writer asks for its room on disk (see
// PacketWriter::Reserve), so it loses nothing it took; any other failure
// can lose records taken whose runs had not reached an index, and those
// count as dropped too.
class Outage {
 public:
  static constexpr std::chrono::seconds kFirstPause{1};
  static constexpr std::chrono::seconds kLongestPause{30};

  explicit Outage(const base::Logger& log, PacketWriter& pw)
      : log_(log), pw_(pw), dropLog_("Dropped records while the writer cannot write", pw.instance()) {}
  ~Outage() { dropLog_.Flush(log_, true); }

  bool Down() const { return down_; }
  // Down, and not yet time to try again.
  bool Waiting(Clock::time_point now) const { return down_ && now < retryAt_; }

  // Logs `what` with the error and the pause before the next try. What
  // reached the files stays readable and indexed; records taken whose runs
  // did not reach an index are lost, and counted as dropped.
  PacketWriter::Discarded Failed(const base::Error& e, const char* what, Clock::time_point now) {
    PacketWriter::Discarded d = pw_.Discard();
    GoDown(now);
    log_.Error().Err(e).Int("instance", pw_.instance()).Dur("retry", pause_).Msg(what);
    return d;
  }

  void Drop(uint64_t n = 1) {
    if (n == 0) return;
    dropped_ += n;
    droppedNow_ += n;
    Stats().unwritable.fetch_add(n, std::memory_order_relaxed);
    metric::Collectors().IncrementCounters(kDropped, static_cast<double>(n));
    dropLog_.Note(log_, dropped_);
  }

  // Records written before whose runs never reached an index file: they
  // cannot be found, so they count as dropped too.
  void Lost(uint64_t n) {
    if (n == 0) return;
    Stats().lost.fetch_add(n, std::memory_order_relaxed);
    log_.Error().Int("instance", pw_.instance()).Uint("count", n).Msg(
        "Written records lost with an index that could not be written");
    Drop(n);
  }

  // A record reached a new segment and the file took it.
  void Recovered() {
    if (!down_) return;
    down_ = false;
    log_.Info().Int("instance", pw_.instance()).Uint("dropped", droppedNow_).Msg("Writer writing again");
    droppedNow_ = 0;
  }

  // Data reached the files at a flush: the next failure starts the pauses
  // again from the shortest.
  void Flushed() { failing_ = false; }

  // Records this writer dropped in all.
  uint64_t Dropped() const { return dropped_; }

 private:
  void GoDown(Clock::time_point now) {
    pause_ = failing_ ? std::min(pause_ * 2, std::chrono::nanoseconds(kLongestPause))
                      : std::chrono::nanoseconds(kFirstPause);
    failing_ = true;
    down_ = true;
    retryAt_ = now + pause_;
  }

  const base::Logger& log_;
  PacketWriter& pw_;
  bool down_ = false;
  bool failing_ = false;
  std::chrono::nanoseconds pause_{kFirstPause};
  Clock::time_point retryAt_{};
  uint64_t dropped_ = 0;
  uint64_t droppedNow_ = 0;  // since the writer last went down
  DropLog dropLog_;
};

// One writer task: writes what its queue brings until the queue is closed
// and empty, then closes its segment and index. `*dropped` gets the count
// of records it could not write.
void StartWriter(StopState& stop, const base::Logger& log, PacketWriter& pw,
                 const base::Configuration& cfg, uint64_t* dropped) {
  log.Info().Int("instance", pw.instance()).Msg("Starting packet writer");
  auto flushEvery = cfg.FlushInterval.count() > 0 ? cfg.FlushInterval : std::chrono::nanoseconds(std::chrono::seconds(30));
  auto nextFlush = Clock::now() + flushEvery;
  auto nextSla = Clock::now() + kSlaTick;
  auto& pool = Pool();
  auto& stats = Stats();
  Outage outage(log, pw);
  std::vector<PacketPtr> batch;
  batch.reserve(kBatch);
  // Written packets go back to the pool some at a time (the connections
  // take theirs from it under the same lock), and all of them once the
  // queue stays empty.
  constexpr size_t kSpareBatch = 64;
  std::vector<PacketPtr> spare;
  spare.reserve(kSpareBatch + kBatch);
  for (;;) {
    auto now = Clock::now();
    if (now >= nextSla) {
      nextSla = now + kSlaTick;
      vfs::Time last = pw.segmentWriter().GetLastFlush();
      if (!outage.Down() && last != vfs::Time{} && std::chrono::system_clock::now() - last > cfg.RetrievalSla) {
        if (base::Status s = pw.Close(); !s.ok()) {
          outage.Lost(outage.Failed(s.error(), "retrieval sla close failed", now).lost);
        }
      }
    }
    if (now >= nextFlush) {
      nextFlush = now + flushEvery;
      if (!outage.Down()) {
        if (base::Status s = pw.Flush(); !s.ok()) {
          outage.Lost(outage.Failed(s.error(), "flush failed", now).lost);
        } else {
          outage.Flushed();
        }
      }
    }
    batch.clear();
    size_t n = pw.queue().PopBatch(&batch, kBatch, std::min(nextFlush, nextSla), pw.segmentWriter().Held());
    if (n == 0 && pw.queue().Closed()) break;
    if (n == 0) {
      pool.PutAll(&spare);
      pool.Idle();
    }
    size_t good = 0;
    for (size_t i = 0; i < n; ++i) {
      Packet& p = *batch[i];
      if (i + 1 < n) {
        // The next record was filled on another processor: its first bytes
        // come into this one's cache while this record is written.
        __builtin_prefetch(batch[i + 1]->UID.data());
        __builtin_prefetch(batch[i + 1]->Data.data());
      }
      bool stopping = stop.stopping.load(std::memory_order_relaxed);
      bool retry = outage.Down();
      // The time matters only to a stop and to a writer that cannot write.
      if (stopping || retry) now = Clock::now();
      if (stopping && stop.Abandoned(now)) {
        stop.NotWritten(1);
      } else if (retry && outage.Waiting(now)) {
        outage.Drop();
      } else {
        bool taken = false;
        base::Status s = pw.WriteRecord(p, &taken);
        // The first record of a retry goes to the file at once, so a disk
        // still full shows now rather than a buffer later.
        if (s.ok() && retry) s = pw.Flush();
        bool written = s.ok();
        if (s.ok()) {
          outage.Recovered();
        } else if (s.error().Is(MalformedRecord())) {
          uint64_t total = stats.malformed.fetch_add(1, std::memory_order_relaxed) + 1;
          metric::Collectors().IncrementCounters(kDropped, 1);
          malformedLog.Note(log, total, [&](base::LogEvent& e) {
            e.Err(s.error()).Int("instance", pw.instance()).Str("uid", p.UID);
          });
        } else {
          PacketWriter::Discarded d = outage.Failed(s.error(), "WritePacketData failed", Clock::now());
          // This record is either lost with the others or on disk after all.
          bool mine = taken && d.newestLost;
          outage.Lost(d.lost - (mine ? 1 : 0));
          written = taken && !d.newestLost;
          if (!written) outage.Drop();
        }
        if (written) {
          pw.ObserveLatency(p);
          ++good;
        }
      }
    }
    outage.Lost(pw.TakeLost());
    for (auto& p : batch) {
      p->Data.Shrink(Packet::kInitialCapacity);
      spare.push_back(std::move(p));
    }
    batch.clear();
    if (spare.size() >= kSpareBatch) pool.PutAll(&spare);
    stats.written.fetch_add(good, std::memory_order_relaxed);
  }
  pool.PutAll(&spare);
  if (base::Status s = pw.Close(); !s.ok()) {
    log.Error().Err(s.error()).Msg("close failed");
    outage.Lost(pw.Discard().lost);
  }
  outage.Lost(pw.TakeLost());
  *dropped = outage.Dropped();
}

}  // namespace

void ServeWriters(const base::Context& ctx, const base::Logger& log, Listener& listener,
                  std::vector<std::unique_ptr<PacketWriter>>& writers, const base::Configuration& cfg,
                  const std::function<void()>& writersEnded) {
  Pool().EnsureCapacity(writers.size() * kQueueCapacity + 1024);
  Connections conns;
  StopState stop;
  DropTicker drops(log);
  std::thread acceptor([&] { ReceivePackets(listener, log, ctx, writers, cfg.RecvBufferSize, conns, stop); });
  std::vector<uint64_t> dropped(writers.size(), 0);
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < writers.size(); ++i) {
    PacketWriter* pw = writers[i].get();
    tasks.emplace_back([&stop, &log, pw, wcfg = cfg, d = &dropped[i]] {
      pthread_setname_np(pthread_self(), "skerrow-writer");
      StartWriter(stop, log, *pw, wcfg, d);
      base::LogEvent e = log.Info();
      e.Int("instance", pw->instance());
      if (*d > 0) e.Uint("dropped", *d);
      e.Msg("Writer end");
    });
  }

  ctx.Wait();
  // Stop taking connections (those already made are taken, since their
  // senders may have sent everything), take what the open ones have sent,
  // then let the writers write everything taken.
  auto began = Clock::now();
  stop.abandonAt = (began + kStopBound).time_since_epoch().count();
  stop.stopping = true;
  acceptor.join();
  for (int fd : listener.TakeQueued()) {
    conns.Start(fd, [&stop, &log, fd, &cfg, &writers](std::atomic<uint64_t>* reads) {
      ReceiveConnection(stop, log, fd, cfg.RecvBufferSize, writers, reads);
    });
  }
  listener.Close();
  // At the cut, connections still waiting to start a record's payload give
  // up: that record has not been read.
  (void)conns.Drain(kStopQuiet, began + kStopReading, began + kStopBound, [&stop] { stop.partial.Interrupt(); });
  // Connections still waiting on a writer at the bound now fail their
  // pushes (counted).
  for (auto& w : writers) w->queue().Close();
  for (auto& t : tasks) t.join();
  conns.StopAll();

  uint64_t total = 0;
  for (uint64_t d : dropped) total += d;
  if (total > 0) log.Warn().Uint("dropped", total).Msg("Records dropped in all while writers could not write");
  if (uint64_t n = stop.notWritten.load(); n > 0) {
    Stats().notWrittenAtStop.fetch_add(n, std::memory_order_relaxed);
    log.Warn().Uint("count", n).Str("cause", "still queued for a writer when the stop's bound of 15 s passed").Msg(
        "Records not written at stop");
  }
  if (writersEnded) writersEnded();
}

base::Status StartPacketReceiver(const base::Context& parent, base::Configuration cfg) {
  return StartPacketReceiverOn(parent, std::move(cfg), nullptr);
}

base::Status StartPacketReceiverOn(const base::Context& parent, base::Configuration cfg,
                                   std::unique_ptr<Listener> claimed) {
  auto [ctx, cancel] = base::WithCancel(parent);
  base::Logger log = base::Log().With("component", "receiver");

  auto listener = claimed ? base::Result<std::unique_ptr<Listener>>(std::move(claimed)) : initSocket(cfg);
  if (!listener.ok()) {
    cancel();
    return listener.error();
  }
  log.Info().Str("file", cfg.PKTBind).Msg("Packet socket listening");

  Writers writers;
  auto fail = [&](const base::Error& e) -> base::Status {
    for (auto it = writers.rbegin(); it != writers.rend(); ++it) (*it)->Abandon();
    (*listener)->Close();
    cancel();
    return e;
  };
  std::vector<std::string> mountpoints = cfg.Mountpoints;
  if (mountpoints.empty()) mountpoints.push_back(cfg.Root);
  for (const auto& mp : mountpoints) CleanUpAfterDeadWriters(log, mp);
  if (cfg.NumWriters < 1) return fail(base::Errorf("writers per mount point must be at least 1, got {}", cfg.NumWriters));
  if (cfg.IO == "direct") {
    // Refused here rather than at the first full buffer of every segment.
    for (const auto& mp : mountpoints) {
      if (base::Status s = base::MkdirAll(mp); !s.ok()) return fail(base::Wrap(s.error(), "fs"));
      if (base::Status s = vfs::CheckDirectIOBufferSize(mp, cfg.WriterBufferSize); !s.ok()) {
        return fail(base::Wrap(s.error(), "fs"));
      }
    }
  }
  for (size_t i = 0; i < mountpoints.size(); ++i) {
    for (int64_t k = 0; k < cfg.NumWriters; ++k) {
      base::Configuration wcfg = cfg;
      wcfg.Root = mountpoints[i];
      int instance = static_cast<int>(static_cast<int64_t>(i) * cfg.NumWriters + k);
      auto pw = NewPacketWriter(wcfg, instance);
      if (!pw.ok()) return fail(pw.error());
      writers.push_back(std::move(*pw));
    }
  }
  ServeWriters(ctx, log, **listener, writers, cfg, [&writers, &log] {
    log.Info().Msg("StartPacketReceiver return");
    for (auto it = writers.rbegin(); it != writers.rend(); ++it) (*it)->Abandon();
  });
  cancel();
  return base::Ok();
}

base::Status ReceiveMain(base::Configuration cfg, std::vector<std::string>) {
  RegisterStorage();
  // An interrupt or terminate ends the run through the context, so that the
  // buffered records reach their segments and every index loses its marker
  // (killed outright, the process loses up to a flush interval of records,
  // and its markers wait for the next start or the janitor). Blocked here,
  // before any task starts, so that only the watcher below receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> finished{false};
  std::thread watcher([&, cancel = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    if (!finished.load()) {
      base::Log().Info().Int("signal", sig).Msg("Signal received, stopping the receiver");
    }
    cancel();
  });
  base::Status s = StartPacketReceiver(ctx, std::move(cfg));
  finished = true;
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  return s;
}

}  // namespace store
