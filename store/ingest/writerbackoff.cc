/*
 * Tracks one writer's outage: whether it is down, when to retry and how many records were dropped.
 * Failed discards the writer's open state and sets the pause, Waiting then holds off retries, and
 * Recovered ends the outage.
 */
#include "ingest/writerbackoff.h"

#include <algorithm>

#include "ingest/receiver.h"
#include "metric/metrics.h"

namespace ingest {

WriterBackoff::WriterBackoff(const base::Logger& log, PacketWriter& pw)
    : log_(log), pw_(pw), dropLog_("Dropped records while the writer cannot write", pw.instance()) {}

WriterBackoff::~WriterBackoff() { dropLog_.Flush(log_, true); }

PacketWriter::Discarded WriterBackoff::Failed(const base::Error& e, const char* what, Clock::time_point now) {
  PacketWriter::Discarded d = pw_.Discard();
  GoDown(now);
  // Logged after GoDown, which sets the pause_ named here.
  log_.Error().Err(e).Int("instance", pw_.instance()).Dur("retry", pause_).Msg(what);
  return d;
}

void WriterBackoff::Drop(uint64_t n) {
  if (n == 0) return;
  dropped_ += n;
  droppedNow_ += n;
  Stats().unwritable.fetch_add(n, std::memory_order_relaxed);
  metric::Collectors().IncrementCounters(kDroppedRecords, static_cast<double>(n));
  dropLog_.Note(log_, dropped_);
}

void WriterBackoff::Lost(uint64_t n) {
  if (n == 0) return;
  Stats().lost.fetch_add(n, std::memory_order_relaxed);
  log_.Error().Int("instance", pw_.instance()).Uint("count", n).Msg(
      "Written records lost with an index that could not be written");
  Drop(n);
}

void WriterBackoff::Recovered() {
  if (!down_) return;
  down_ = false;
  log_.Info().Int("instance", pw_.instance()).Uint("dropped", droppedNow_).Msg("Writer writing again");
  droppedNow_ = 0;
}

// Failures in a row pause 1, 2, 4, 8, 16 and then 30 seconds. Recovered leaves failing_ set, so a
// writer that fails again before a flush goes on doubling.
void WriterBackoff::GoDown(Clock::time_point now) {
  pause_ = failing_ ? std::min(pause_ * 2, std::chrono::nanoseconds(kLongestPause))
                    : std::chrono::nanoseconds(kFirstPause);
  failing_ = true;
  down_ = true;
  retryAt_ = now + pause_;
}

}  // namespace ingest
