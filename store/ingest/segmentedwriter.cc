#include "ingest/segmentedwriter.h"

#include <time.h>

namespace ingest {

SegmentedWriter::SegmentedWriter(NameFunc nameFunc, CreateFunc opener,
                                 const base::Configuration& cfg)
    : lastFlush_(std::chrono::system_clock::now()),
      nameFunc_(std::move(nameFunc)),
      opener_(std::move(opener)),
      maxSize_(cfg.Segments.MaxSizeBytes),
      maxTime_(cfg.Segments.MaxAge) {}

SegmentedWriter::~SegmentedWriter() = default;

base::Status SegmentedWriter::Open() {
  // A name can collide with a file made meanwhile (another process, a clock
  // step): creation is exclusive, so ask for another name.
  std::unique_ptr<vfs::WriteFlushCloser> f;
  std::string name;
  for (int attempt = 0;; ++attempt) {
    auto n = nameFunc_();
    if (!n.ok()) return base::Wrap(n.error(), "Error opening new file");
    auto c = opener_(*n);
    if (c.ok()) {
      f = std::move(*c);
      name = std::move(*n);
      break;
    }
    if (!c.error().Is(base::ErrorKind::Exists) || attempt >= 100) {
      return base::Wrap(c.error(), "Error opening new file");
    }
  }
  w_ = std::move(f);
  currentSegment_ = std::move(name);
  ++opens_;
  auto h = HeaderWriter(*w_);
  if (!h.ok()) return base::Wrap(h.error(), "Error opening new file. Failed to write header");
  offset_ += *h;
  opened_ = std::chrono::steady_clock::now();
  return base::Ok();
}

base::IOResult SegmentedWriter::Write(base::Bytes data) {
  if (!w_) {
    if (base::Status s = Open(); !s.ok()) return {0, s.error()};
  }
  base::IOResult r = w_->Write(data);
  lastFlush_ = w_->GetLastFlush();
  offset_ += static_cast<int64_t>(r.n);
  return r;
}

base::Status SegmentedWriter::Reserve(uint64_t n) {
  if (!w_) BASE_RETURN_IF_ERROR(Open());
  return w_->Reserve(n);
}

namespace {

// The monotonic clock as the kernel last ticked it: cheap to read, and
// behind the exact one by less than CoarseLag().
std::chrono::steady_clock::time_point CoarseNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::chrono::nanoseconds CoarseLag() {
  static const std::chrono::nanoseconds lag = [] {
    timespec res{};
    ::clock_getres(CLOCK_MONOTONIC_COARSE, &res);
    return std::chrono::seconds(res.tv_sec) + std::chrono::nanoseconds(res.tv_nsec);
  }();
  return lag;
}

}  // namespace

base::Status SegmentedWriter::CloseIfRequired() {
  if (!w_) return base::Ok();
  if (offset_ >= maxSize_) return Close();
  // Asked after every record: the exact clock is read only near the limit.
  if (CoarseNow() + CoarseLag() - opened_ >= maxTime_ && std::chrono::steady_clock::now() - opened_ >= maxTime_) {
    return Close();
  }
  return base::Ok();
}

base::Status SegmentedWriter::Close() {
  if (!w_) return base::Ok();
  base::Status s = w_->Close();
  if (!s.ok()) return base::Wrap(s.error(), "Error closing file");
  w_.reset();
  currentSegment_.clear();
  offset_ = 0;
  ++closes_;
  return base::Ok();
}

void SegmentedWriter::Discard() {
  if (Close().ok() || !w_) return;
  w_.reset();  // the backend closed its descriptor even though the close failed
  currentSegment_.clear();
  offset_ = 0;
  ++closes_;
}

base::Status SegmentedWriter::Flush() { return w_ ? w_->Flush() : base::Ok(); }

}  // namespace ingest
