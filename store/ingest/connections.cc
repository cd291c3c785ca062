#include "ingest/connections.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "ingest/droplog.h"
#include "ingest/receiver.h"
#include "metric/metrics.h"

namespace ingest {

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBytesRead = "bytes_read";
const std::string kInvalidUIDs = "invalid_uids_count";

DropLog writerGoneLog("Dropped records for an ended writer");
DropLog invalidUIDLog("Invalid UID");

}  // namespace

Connections::~Connections() { StopAll(); }

void Connections::Start(int fd, std::function<void(std::atomic<uint64_t>*)> body) {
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

bool Connections::Drain(std::chrono::milliseconds quiet, Clock::time_point cut, Clock::time_point bound,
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

void Connections::StopAll() {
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

// The task closes its own descriptor, under the lock, so that StopAll
// never shuts down a number the system has handed out again.
void Connections::Forget(Conn* c) {
  std::lock_guard<std::mutex> lock(mu_);
  ::close(c->fd);
  c->fd = -1;
}

void Connections::Reap() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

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
      collectors.IncrementCounters(kDroppedRecords, static_cast<double>(batch.size()));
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

}  // namespace ingest
