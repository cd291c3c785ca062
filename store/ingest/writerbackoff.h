// A writer task's back-off while its writer cannot write.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/error.h"
#include "base/log.h"
#include "ingest/droplog.h"
#include "ingest/packetwriter.h"

namespace ingest {

// A writer that cannot write (a full disk, a file system gone read-only)
// does not end: it lets go of its segment and index, drops and counts what
// it is given, and tries a new segment after a pause that doubles from one
// second up to thirty while the failures go on. A full disk shows before a
// record is taken, when the writer asks for its room on disk (see
// PacketWriter::Reserve), so it loses nothing it took; any other failure
// can lose records taken whose runs had not reached an index, and those
// count as dropped too.
class WriterBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFirstPause{1};
  static constexpr std::chrono::seconds kLongestPause{30};

  WriterBackoff(const base::Logger& log, PacketWriter& pw);
  ~WriterBackoff();
  WriterBackoff(const WriterBackoff&) = delete;
  WriterBackoff& operator=(const WriterBackoff&) = delete;

  bool Down() const { return down_; }
  // Down, and not yet time to try again.
  bool Waiting(Clock::time_point now) const { return down_ && now < retryAt_; }

  // Logs `what` with the error and the pause before the next try. What
  // reached the files stays readable and indexed; records taken whose runs
  // did not reach an index are lost, and counted as dropped.
  PacketWriter::Discarded Failed(const base::Error& e, const char* what, Clock::time_point now);

  // Counts `n` records dropped while the writer cannot write.
  void Drop(uint64_t n = 1);

  // Records written before whose runs never reached an index file: they
  // cannot be found, so they count as dropped too.
  void Lost(uint64_t n);

  // A record reached a new segment and the file took it.
  void Recovered();

  // Data reached the files at a flush: the next failure starts the pauses
  // again from the shortest.
  void Flushed() { failing_ = false; }

  // Records this writer dropped in all.
  uint64_t Dropped() const { return dropped_; }

 private:
  void GoDown(Clock::time_point now);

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

}  // namespace ingest
