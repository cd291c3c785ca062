// The try-out receiver: takes the capture process's records exactly as the
// real receiver does and runs them through the same writer tasks, PCAP
// conversion, run merging and index encoding, but every byte that would
// reach a segment or an index goes into a counting sink and is discarded.
// What a deployment would write shows in "bytes_written" by file type.
#pragma once

#include <memory>
#include <vector>

#include "base/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "index/index.h"
#include "ingest/segmentedwriter.h"
#include "ingest/socket.h"

namespace ingest {

// Takes every byte and keeps none.
class NoopWriter : public base::WriteCloser {
 public:
  base::IOResult Write(base::Bytes data) override { return {data.size(), std::nullopt}; }
  base::Status Close() override { return base::Ok(); }
};

// The try-out SegmentWriter. Segments are only counted: a segment begins at
// the first write after none is open, with the 24-byte PCAP header the real
// writer puts first, and ends by size or age as a real one would, so that
// offsets, and therefore the merging of runs in the index, come out as on
// disk. Nothing is named, flushed or created.
class TryoutSegmentedWriter : public SegmentWriter {
 public:
  using SinkFactory = std::function<std::unique_ptr<base::WriteCloser>()>;
  TryoutSegmentedWriter(SinkFactory factory, const base::Configuration& cfg);
  ~TryoutSegmentedWriter() override;

  base::Status Close() override;
  base::Status CloseIfRequired() override;
  base::Status Flush() override { return base::Ok(); }
  vfs::Time GetLastFlush() const override { return {}; }
  const std::string& Name() const override { return name_; }
  int64_t Offset() const override { return offset_; }
  base::IOResult Write(base::Bytes data) override;

 private:
  SinkFactory factory_;
  std::unique_ptr<base::WriteCloser> inner_;
  int64_t maxSize_;
  std::chrono::nanoseconds maxAge_;
  std::chrono::steady_clock::time_point opened_{};
  int64_t offset_ = 0;
  std::string name_ = "noop";
};

// "direct" counts the PCAP bytes as "pcap"; any other FS counts the output
// of an S2 compressor as "pcap.s2".
std::unique_ptr<TryoutSegmentedWriter> getTryoutPcapWriter(const base::Configuration& cfg);
// A 40-byte index writer whose output goes through a WriterBufferSize
// buffer into a sink counted as both "index" and "index.optimized".
std::unique_ptr<indexer::Writer> getTryoutIndexWriter(int64_t bufferSize);

// Runs until the context ends or every writer task has ended; fails only
// when the socket cannot be opened.
base::Status StartDryModePacketReceiver(const base::Context& ctx, base::Configuration cfg);
// The same on a socket the caller has already claimed with initSocket.
base::Status StartDryModePacketReceiverOn(const base::Context& ctx, base::Configuration cfg,
                                          std::unique_ptr<Listener> claimed);

}  // namespace ingest
