#include "ingest/receiver.h"
#include "ingest/servewriters.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "index/leftover.h"
#include "index/registerstorage.h"
#include "ingest/connections.h"
#include "ingest/droplog.h"
#include "ingest/packetwriter.h"
#include "ingest/writerbackoff.h"
#include "metric/metrics.h"
#include "vfs/vfs.h"

namespace ingest {

ReceiverStats& Stats() {
  static ReceiverStats s;
  return s;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSlaTick = std::chrono::seconds(5);
// Records a writer takes from its queue per wake-up.
constexpr size_t kBatch = 256;

DropLog malformedLog("Dropped malformed record");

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
  WriterBackoff backoff(log, pw);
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
      if (!backoff.Down() && last != vfs::Time{} && std::chrono::system_clock::now() - last > cfg.RetrievalSla) {
        if (base::Status s = pw.Close(); !s.ok()) {
          backoff.Lost(backoff.Failed(s.error(), "retrieval sla close failed", now).lost);
        }
      }
    }
    if (now >= nextFlush) {
      nextFlush = now + flushEvery;
      if (!backoff.Down()) {
        if (base::Status s = pw.Flush(); !s.ok()) {
          backoff.Lost(backoff.Failed(s.error(), "flush failed", now).lost);
        } else {
          backoff.Flushed();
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
      bool retry = backoff.Down();
      // The time matters only to a stop and to a writer that cannot write.
      if (stopping || retry) now = Clock::now();
      if (stopping && stop.Abandoned(now)) {
        stop.NotWritten(1);
      } else if (retry && backoff.Waiting(now)) {
        backoff.Drop();
      } else {
        bool taken = false;
        base::Status s = pw.WriteRecord(p, &taken);
        // The first record of a retry goes to the file at once, so a disk
        // still full shows now rather than a buffer later.
        if (s.ok() && retry) s = pw.Flush();
        bool written = s.ok();
        if (s.ok()) {
          backoff.Recovered();
        } else if (s.error().Is(MalformedRecord())) {
          uint64_t total = stats.malformed.fetch_add(1, std::memory_order_relaxed) + 1;
          metric::Collectors().IncrementCounters(kDroppedRecords, 1);
          malformedLog.Note(log, total, [&](base::LogEvent& e) {
            e.Err(s.error()).Int("instance", pw.instance()).Str("uid", p.UID);
          });
        } else {
          PacketWriter::Discarded d = backoff.Failed(s.error(), "WritePacketData failed", Clock::now());
          // This record is either lost with the others or on disk after all.
          bool mine = taken && d.newestLost;
          backoff.Lost(d.lost - (mine ? 1 : 0));
          written = taken && !d.newestLost;
          if (!written) backoff.Drop();
        }
        if (written) {
          pw.ObserveLatency(p);
          ++good;
        }
      }
    }
    backoff.Lost(pw.TakeLost());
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
    backoff.Lost(pw.Discard().lost);
  }
  backoff.Lost(pw.TakeLost());
  *dropped = backoff.Dropped();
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
  for (const auto& mp : mountpoints) indexer::FinishAllLeftOpen(mp, log);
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
  indexer::RegisterStorage();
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

}  // namespace ingest
