// Lines for dropped records that a flood cannot multiply: each kind of drop
// is logged at most once a second with the number of its kind dropped so
// far. The receiver's own; the connections, the writer tasks and a writer's
// back-off each keep their kinds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "base/log.h"

namespace ingest {

// The counter of the metric catalogue that every dropped record adds to.
inline const std::string kDroppedRecords = "dropped_records_count";

// One kind of dropped record, logged at most once a second with the number
// of its kind dropped so far ("dropped"), so a flood of bad records costs a
// line a second rather than a line each. What the second held back is
// logged by the run's DropTicker, so the count of a burst that has ended
// shows too.
class DropLog {
 public:
  explicit DropLog(const char* message, int instance = -1);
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
  void Flush(const base::Logger& log, bool now);

 private:
  // Whether a line may be written now; claims the second for it.
  bool Due(bool now);
  void Logged(uint64_t n);

  const char* message_;
  int instance_;
  std::atomic<int64_t> last_{0};
  std::atomic<uint64_t> noted_{0};
  std::atomic<uint64_t> logged_{0};
};

// Once a second while a run lasts, and once more at its end, logs what the
// drop logs held back.
class DropTicker {
 public:
  explicit DropTicker(const base::Logger& log);
  ~DropTicker();
  DropTicker(const DropTicker&) = delete;
  DropTicker& operator=(const DropTicker&) = delete;

 private:
  const base::Logger& log_;
  std::jthread thread_;
};

}  // namespace ingest
