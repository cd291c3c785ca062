/*
 * Runs the packet receiver with writers that count bytes and discard them.
 * StartDryModePacketReceiverOn gives each PacketWriter a TryoutSegmentedWriter for PCAP data and a
 * TryoutIndexWriter for index records, and both end in a NoopWriter behind a counting wrapper. The
 * segmented writer asks its factory for a new sink at the start of a segment; unless FS is
 * "direct", that sink is a buffer followed by an S2 compressor. As the counting happens behind the
 * buffers, totals are complete only after a flush or close.
 */
#include "ingest/tryout.h"

#include "base/log.h"
#include "index/binary.h"
#include "ingest/packetwriter.h"
#include "ingest/servewriters.h"
#include "ingest/socket.h"
#include "metric/metrics.h"
#include "s2/s2.h"
#include "vfs/file.h"
#include "vfs/pcapformat.h"

namespace ingest {

namespace {

// The counted, discarded output of an S2 compressor, fed through the
// writer buffer the real backend puts in front of it.
class CountingS2Sink : public s2::Sink {
 public:
  CountingS2Sink() : out_(std::make_unique<NoopWriter>(), {"pcap.s2"}) {}
  s2::Status Write(const uint8_t* data, size_t n) override {
    // The compressor knows its own status type alone, so an error of the counted output crosses
    // over as kIo with its text kept.
    base::IOResult r = out_.Write(base::Bytes(data, n));
    if (r.err) return s2::Status(s2::Code::kIo, r.err->Message());
    return {};
  }

 private:
  metric::CountingWriteCloser out_;
};

// Bytes pass from bw_ through direct_ into s2_, which emits compressed blocks to sink_, where they
// are counted. The stages hold pointers to each other and to this object, so it must stay at one
// address.
class TryoutS2Writer : public base::WriteCloser {
 public:
  explicit TryoutS2Writer(int64_t bufferSize)
      : s2_(&sink_, s2::WriterOptions{}), direct_(this), bw_(&direct_, bufferSize) {}

  base::IOResult Write(base::Bytes data) override { return bw_.Write(data); }
  // The buffer is flushed before the compressor is closed, or its last bytes would be missing from
  // the count. Both steps run even if the first fails, and the flush error is the one reported. A
  // second call does nothing and returns success.
  base::Status Close() override {
    if (closed_) return base::Ok();
    closed_ = true;
    base::Status f = bw_.Flush();
    s2::Status c = s2_.Close();
    if (!f.ok()) return base::Wrap(f.error(), "Flush failed");
    if (!c.ok()) return base::Errorf("Close failed: {}", c.message());
    return base::Ok();
  }

 private:
  // What the buffer hands on goes into the compressor.
  class Compress : public base::Writer {
   public:
    explicit Compress(TryoutS2Writer* w) : w_(w) {}
    base::IOResult Write(base::Bytes data) override {
      s2::Status s = w_->s2_.Write(data.data(), data.size());
      if (!s.ok()) return {0, base::Error(s.message())};
      // Reports the input bytes taken, not the compressed size, which shows in the sink alone.
      return {data.size(), std::nullopt};
    }

   private:
    TryoutS2Writer* w_;
  };

  // The order matters: a stage is declared after the one it points to, so it is built later and
  // destroyed earlier.
  CountingS2Sink sink_;
  s2::Writer s2_;
  Compress direct_;
  vfs::BufferedWriter bw_;
  bool closed_ = false;
};

class TryoutIndexWriter : public indexer::Writer {
 public:
  // A buffer size below 1 becomes 4096, so 0 gives 4096 while 65536 stays as it is.
  explicit TryoutIndexWriter(int64_t bufferSize)
      : out_(std::make_unique<NoopWriter>(), {"index", "index.optimized"}),
        bw_(&out_, bufferSize < 1 ? 4096 : bufferSize) {}
  ~TryoutIndexWriter() override { (void)Close(); }

  base::Status AddUID(std::string_view uid, const indexer::Location& location) override {
    // An entry that cannot be encoded is refused before anything reaches the buffer, so no partial
    // record is counted. rec_ is one scratch record that the next call overwrites; calls must not
    // overlap.
    if (!indexer::EncodeRecord(uid, location.Offset, location.Length, rec_)) {
      return base::Errorf("Error inserting: offset {} or length {} does not fit 32 bits",
                          location.Offset, location.Length);
    }
    base::IOResult r = bw_.Write(base::Bytes(rec_, sizeof rec_));
    if (r.err) return base::Wrap(*r.err, "Error inserting");
    return base::Ok();
  }
  // After Close the output is gone, so a late flush does nothing and succeeds.
  base::Status Flush() override { return closed_ ? base::Ok() : bw_.Flush(); }
  base::Status Close() override {
    if (closed_) return base::Ok();
    // Set before the work, so that the destructor does not repeat a Close that failed. The output
    // is closed even when the flush fails, and the flush error is preferred.
    closed_ = true;
    base::Status f = bw_.Flush();
    base::Status c = out_.Close();
    return f.ok() ? c : f;
  }

 private:
  metric::CountingWriteCloser out_;
  vfs::BufferedWriter bw_;
  uint8_t rec_[indexer::kRecordSize];
  bool closed_ = false;
};

}  // namespace

TryoutSegmentedWriter::TryoutSegmentedWriter(SinkFactory factory, const base::Configuration& cfg)
    : factory_(std::move(factory)), maxSize_(cfg.Segments.MaxSizeBytes), maxAge_(cfg.Segments.MaxAge) {}

TryoutSegmentedWriter::~TryoutSegmentedWriter() { (void)Close(); }

// The header counts in offset_ but not in the result: a first write of 100 bytes returns 100 and
// leaves the offset at 124. If the header cannot be written, the data is not tried and 0 is
// returned with the error.
base::IOResult TryoutSegmentedWriter::Write(base::Bytes data) {
  if (!inner_) {
    inner_ = factory_();
    opened_ = std::chrono::steady_clock::now();
    base::IOResult r = inner_->Write(base::AsBytes(vfs::PCAPGlobalHeader()));
    offset_ += static_cast<int64_t>(r.n);
    if (r.err) return {0, r.err};
  }
  base::IOResult r = inner_->Write(data);
  offset_ += static_cast<int64_t>(r.n);
  return r;
}

// The size limit is checked between writes and splits none of them: with a limit of 50000, a
// segment at 49990 takes 76 more bytes whole, and the next check closes it at 50066. The new
// segment opens at the next Write, not here.
base::Status TryoutSegmentedWriter::CloseIfRequired() {
  if (!inner_) return base::Ok();
  if (offset_ >= maxSize_ || std::chrono::steady_clock::now() - opened_ >= maxAge_) return Close();
  return base::Ok();
}

// The sink and the offset are reset even if closing fails, so the next Write begins a new segment
// with its own header.
base::Status TryoutSegmentedWriter::Close() {
  if (!inner_) return base::Ok();
  base::Status s = inner_->Close();
  inner_.reset();
  offset_ = 0;
  return s;
}

std::unique_ptr<TryoutSegmentedWriter> getTryoutPcapWriter(const base::Configuration& cfg) {
  TryoutSegmentedWriter::SinkFactory f;
  if (cfg.FS == "direct") {
    f = [] {
      return std::unique_ptr<base::WriteCloser>(metric::NewCountingWriteCloser(
          std::make_unique<NoopWriter>(), {"pcap"}));
    };
  } else {
    // The size is copied into the factory, because `cfg` is a reference and the factory is called
    // long after this function has returned.
    int64_t size = cfg.WriterBufferSize < 1 ? 4096 : cfg.WriterBufferSize;
    f = [size] { return std::unique_ptr<base::WriteCloser>(new TryoutS2Writer(size)); };
  }
  return std::make_unique<TryoutSegmentedWriter>(std::move(f), cfg);
}

std::unique_ptr<indexer::Writer> getTryoutIndexWriter(int64_t bufferSize) {
  return std::make_unique<TryoutIndexWriter>(bufferSize);
}

base::Status StartDryModePacketReceiver(const base::Context& parent, base::Configuration cfg) {
  return StartDryModePacketReceiverOn(parent, std::move(cfg), nullptr);
}

base::Status StartDryModePacketReceiverOn(const base::Context& parent, base::Configuration cfg,
                                          std::unique_ptr<Listener> claimed) {
  auto [ctx, cancel] = base::WithCancel(parent);
  base::Logger log = base::Log().With("component", "dryReceiver");
  // initSocket runs only when the caller brought no listener; a claimed one counts as opened.
  auto listener = claimed ? base::Result<std::unique_ptr<Listener>>(std::move(claimed)) : initSocket(cfg);
  if (!listener.ok()) {
    cancel();
    return listener.error();
  }
  log.Info().Str("file", cfg.PKTBind).Msg("Packet socket listening");

  std::vector<std::unique_ptr<PacketWriter>> writers;
  for (int64_t i = 0; i < cfg.NumWriters; ++i) {
    writers.push_back(std::make_unique<PacketWriter>(cfg, static_cast<int>(i), "",
                                                     getTryoutPcapWriter(cfg),
                                                     getTryoutIndexWriter(cfg.WriterBufferSize)));
  }
  // A NumWriters of zero or less creates no writer: the socket is closed and the call succeeds at
  // once.
  if (writers.empty()) {
    (*listener)->Close();
    cancel();
    return base::Ok();
  }
  // Listener and writers stay owned by this function while ServeWriters works on them; the
  // callback abandons the writers from the last to the first.
  ServeWriters(ctx, log, **listener, writers, cfg, [&writers, &log] {
    log.Info().Msg("Tryout mode return");
    for (auto it = writers.rbegin(); it != writers.rend(); ++it) (*it)->Abandon();
  });
  cancel();
  return base::Ok();
}

}  // namespace ingest
