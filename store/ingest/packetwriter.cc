#include "ingest/packetwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/byteorder.h"
#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/plainlog.h"
#include "base/timefmt.h"
#include "index/binary.h"
#include "index/leftover.h"
#include "ingest/reader.h"
#include "metric/metrics.h"
#include "vfs/pcapformat.h"
#include "vfs/vfs.h"

namespace ingest {

// ---- queue

namespace {

size_t Cost(const Packet* p) { return p->Data.capacity(); }

}  // namespace

PacketQueue::PacketQueue(size_t capacity, size_t byteBudget)
    : ring_(capacity, nullptr), budget_(byteBudget) {}

PacketQueue::~PacketQueue() {
  for (auto& p : Drain()) Pool().Put(std::move(p));
}

bool PacketQueue::Push(PacketPtr& p) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t cost = Cost(p.get());
  while (Full(cost) && !closed_) {
    ++waitingProducers_;
    notFull_.wait(lock);
    --waitingProducers_;
  }
  if (closed_) return false;
  ring_[(head_ + count_.load()) % ring_.size()] = p.release();
  ++count_;
  bytes_ += cost;
  bool wake = waitingConsumer_;
  lock.unlock();
  if (wake) notEmpty_.notify_one();
  return true;
}

bool PacketQueue::PushBatch(std::vector<PacketPtr>* items) {
  size_t done = 0;
  std::unique_lock<std::mutex> lock(mu_);
  while (done < items->size()) {
    while (Full(Cost((*items)[done].get())) && !closed_) {
      ++waitingProducers_;
      notFull_.wait(lock);
      --waitingProducers_;
    }
    if (closed_) break;
    while (done < items->size()) {
      size_t cost = Cost((*items)[done].get());
      if (Full(cost)) break;
      ring_[(head_ + count_.load()) % ring_.size()] = (*items)[done].release();
      ++count_;
      bytes_ += cost;
      ++done;
    }
    if (waitingConsumer_) notEmpty_.notify_one();
  }
  lock.unlock();
  items->erase(items->begin(), items->begin() + static_cast<std::ptrdiff_t>(done));
  return items->empty();
}

size_t PacketQueue::PopBatch(std::vector<PacketPtr>* out, size_t max,
                             std::chrono::steady_clock::time_point deadline) {
  return PopBatch(out, max, deadline, std::nullopt);
}

size_t PacketQueue::PopBatch(std::vector<PacketPtr>* out, size_t max,
                             std::chrono::steady_clock::time_point deadline, std::optional<size_t> held) {
  // Under load the queue is seldom empty for long: look again for a short
  // while before sleeping, so that producers need not wake this task for
  // every record.
  for (int spin = 0; spin < 200 && count_.load(std::memory_order_relaxed) == 0; ++spin) {
    if (closedFlag_.load(std::memory_order_relaxed)) break;
    std::this_thread::yield();
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (held) {
    // The last batch is done: the same lock hands it back and takes the
    // next (producers held by bytes wait the short look above at most).
    bytes_ -= taken_;
    taken_ = 0;
    held_ = *held;
    if (count_ == 0 && RoomForWaiters()) notFull_.notify_all();
  }
  while (count_ == 0 && !closed_) {
    waitingConsumer_ = true;
    bool timedOut = notEmpty_.wait_until(lock, deadline) == std::cv_status::timeout;
    waitingConsumer_ = false;
    if (timedOut) break;
  }
  size_t n = std::min(max, count_.load());
  for (size_t i = 0; i < n; ++i) {
    taken_ += Cost(ring_[head_]);
    out->emplace_back(ring_[head_]);
    ring_[head_] = nullptr;
    head_ = (head_ + 1) % ring_.size();
  }
  count_ -= n;
  bool wake = n > 0 && RoomForWaiters();
  lock.unlock();
  if (wake) notFull_.notify_all();
  return n;
}

bool PacketQueue::RoomForWaiters() const {
  // Waking every blocked producer for a few slots each costs more than the
  // records.
  size_t lowWater = std::max<size_t>(1, std::min<size_t>(1024, ring_.size() / 2));
  size_t used = bytes_ + held_;
  return waitingProducers_ > 0 && ring_.size() - count_.load() >= lowWater &&
         (bytes_ == 0 || budget_ - std::min(used, budget_) >= budget_ / 4);
}

void PacketQueue::Done(size_t held) {
  std::unique_lock<std::mutex> lock(mu_);
  bytes_ -= taken_;
  taken_ = 0;
  held_ = held;
  bool wake = RoomForWaiters();
  lock.unlock();
  if (wake) notFull_.notify_all();
}

void PacketQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    closedFlag_ = true;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
}

bool PacketQueue::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

size_t PacketQueue::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_.load();
}

size_t PacketQueue::Bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

std::vector<PacketPtr> PacketQueue::Drain() {
  std::vector<PacketPtr> out;
  std::lock_guard<std::mutex> lock(mu_);
  bytes_ -= taken_;
  taken_ = 0;
  for (; count_ > 0; --count_) {
    bytes_ -= Cost(ring_[head_]);
    out.emplace_back(ring_[head_]);
    ring_[head_] = nullptr;
    head_ = (head_ + 1) % ring_.size();
  }
  return out;
}

// ---- record checks and PCAP output

const base::Error& MalformedRecord() {
  static const base::Error e("malformed record", base::ErrorKind::InvalidArgument);
  return e;
}

namespace {

base::Error Malformed(std::string message) {
  return base::Error(std::move(message), base::ErrorKind::InvalidArgument, MalformedRecord());
}

}  // namespace

base::Status ValidateRecord(const Packet& p) {
  size_t left = p.Data.size();
  const uint8_t* d = p.Data.data();
  for (uint32_t i = 0; i < p.Pkts; ++i) {
    if (left < kCaptureHeaderSize) {
      return Malformed(fmt::format("Write failed, buf smaller than minimum length: {} < 24", left));
    }
    uint32_t caplen = base::Le32(d + 16);
    size_t rest = left - kCaptureHeaderSize;
    if (caplen > rest) {
      return Malformed(fmt::format("Write failed, packet smaller than snaplen: {} < {}", rest, caplen));
    }
    // More than PCAP readers take: a malformed record.
    if (caplen > vfs::kLargestCapture) {
      return Malformed(fmt::format("Write failed, captured length {} above the maximum of {}",
                                   caplen, vfs::kLargestCapture));
    }
    d += kCaptureHeaderSize + caplen;
    left = rest - caplen;
  }
  return base::Ok();
}

base::Result<int64_t> WritePCAPHeader(vfs::WriteFlushCloser& w) {
  base::IOResult r = w.Write(base::AsBytes(vfs::PCAPGlobalHeader()));
  if (r.err) return *r.err;
  return static_cast<int64_t>(r.n);
}

// ---- the writer

PacketWriter::PacketWriter(base::Configuration cfg, int instance, std::string ext,
                           std::unique_ptr<SegmentWriter> w, std::unique_ptr<indexer::Writer> idx)
    : cfg_(std::move(cfg)), ext_(std::move(ext)), instance_(instance), w_(std::move(w)), idx_(std::move(idx)) {}

base::Result<std::string> PacketWriter::getName() {
  auto t = now();
  std::string path;
  // Names have millisecond resolution: a repeated millisecond or a clock
  // that stepped back must not reuse a segment's name.
  for (int attempt = 0;; ++attempt) {
    path = base::JoinPaths(cfg_.Root, base::FormatUTC("%Y-%m-%d/rull.%Y-%m-%d_%H:%M:%S%L", t)) +
           fmt::format("_{:02d}.pcap{}", instance_, ext_);
    bool taken = path == lastName_ || base::Exists(path) || base::Exists(path + ".index") ||
                 base::Exists(path + ".index.opened") || base::Exists(path + ".index.optimized");
    if (!taken) break;
    if (attempt >= 100000) return base::Errorf("no free segment name near {}", path);
    t += std::chrono::milliseconds(1);
  }
  if (base::Status s = base::MkdirAll(base::DirPath(path)); !s.ok()) {
    return base::Wrap(s.error(), "Failed to create parent dir");
  }
  lastName_ = path;
  base::Log().Debug().Str("file", path).Msg("Opening segment");
  return path;
}

base::Result<int64_t> PacketWriter::WriteValidated(const Packet& p) {
  const uint8_t* d = p.Data.data();
  int64_t written = 0;
  uint8_t h[vfs::kPCAPRecordHeaderSize];
  for (uint32_t i = 0; i < p.Pkts; ++i) {
    uint64_t sec = base::Le32(d);
    uint64_t usec = base::Le32(d + 8);
    uint32_t caplen = base::Le32(d + 16);
    uint32_t wirelen = base::Le32(d + 20);
    if (wirelen < caplen) {
      base::PlainPrintf("Warning: capturelength > length ({} > {}) setting length=capturelength",
                        caplen, wirelen);
      wirelen = caplen;
    }
    sec += usec / 1000000;
    usec %= 1000000;
    vfs::WritePCAPRecordHeader(h, {static_cast<uint32_t>(sec), static_cast<uint32_t>(usec), caplen, wirelen});
    base::IOResult r = w_->Write(base::Bytes(h, sizeof h));
    if (r.err) {
      return base::Errorf("error writing packet header: {}", r.err->Message()).WithErrno(r.err->Errno());
    }
    r = w_->Write(base::Bytes(d + kCaptureHeaderSize, caplen));
    if (r.err) return *r.err;
    written += vfs::kPCAPRecordHeaderSize + caplen;
    d += kCaptureHeaderSize + caplen;
  }
  return written;
}

base::Status PacketWriter::WritePacketData(const Packet& p) {
  BASE_RETURN_IF_ERROR(WriteRecord(p));
  ObserveLatency(p);
  return base::Ok();
}

base::Status PacketWriter::WriteRecord(const Packet& p, bool* taken) {
  if (taken) *taken = false;
  if (base::Status v = ValidateRecord(p); !v.ok()) {
    return base::Error("Error writing packets: " + v.error().Message(), base::ErrorKind::InvalidArgument,
                       v.error());
  }
  if (p.Pkts > 0) BASE_RETURN_IF_ERROR(Reserve(p.Data.size()));
  auto n = WriteValidated(p);
  if (!n.ok()) return base::Wrap(n.error(), "Error writing packets");
  // A record without packets has no bytes to locate.
  if (*n > 0) {
    base::Status s = AddRun(p.UID, w_->Name(), w_->Offset() - *n, *n);
    if (!s.ok()) return base::Wrap(s.error(), "Error indexing");
    if (taken) *taken = true;
  }
  if (base::Status s = w_->CloseIfRequired(); !s.ok()) return base::Wrap(s.error(), "Error rotating");
  return base::Ok();
}

base::Status PacketWriter::Reserve(size_t bytes) {
  // Asked in steps, so that a record costs a few comparisons: the segment
  // for its bytes (its PCAP records are never longer than its payload), its
  // index for the one run it may start.
  constexpr uint64_t kBytesStep = 1 << 20;
  constexpr uint64_t kRunsStep = 1024;
  if (segmentRoom_ < bytes || w_->Generation() != segmentGen_) {
    uint64_t want = std::max<uint64_t>(bytes, kBytesStep);
    if (base::Status s = w_->Reserve(want); !s.ok()) return base::Wrap(s.error(), "Error writing packets");
    segmentRoom_ = want;
    segmentGen_ = w_->Generation();
    if (w_->Opened() != segmentOpened_) {
      segmentOpened_ = w_->Opened();
      runsRoom_ = 0;
      // A run of an earlier segment can grow no more: it goes to its index
      // now, so that the index made ahead is the open segment's.
      if (!lastUid_.empty() && lastLoc_.Filename != w_->Name()) {
        if (base::Status s = HandOver(); !s.ok()) return base::Wrap(s.error(), "Error indexing");
        lastUid_.clear();
        lastRecords_ = 0;
      }
    }
  }
  segmentRoom_ -= bytes;
  if (runsRoom_ == 0) {
    if (base::Status s = idx_->Reserve(w_->Name(), kRunsStep); !s.ok()) return base::Wrap(s.error(), "Error indexing");
    runsRoom_ = kRunsStep;
  }
  --runsRoom_;
  return base::Ok();
}

void PacketWriter::ObserveLatency(const Packet& p) {
  static const std::string kLatency = "write_latency";
  auto& collectors = metric::Collectors();
  if (collectors.Size() != 0) {
    std::chrono::duration<double> lat = std::chrono::steady_clock::now() - p.receivedAt;
    collectors.UpdateHistograms(kLatency, lat.count());
  }
}

base::Status PacketWriter::AddUID(const std::string& uid, const indexer::Location& loc) {
  return AddRun(uid, loc.Filename, loc.Offset, loc.Length);
}

base::Status PacketWriter::AddRun(const std::string& uid, const std::string& filename,
                                  int64_t offset, int64_t length) {
  // Segment names need no comparison: runs of two segments never touch,
  // since each segment begins with its 24-byte header.
  if (offset == lastLoc_.Offset + lastLoc_.Length && !lastUid_.empty() && lastUid_ == uid) {
    lastLoc_.Length += length;
    ++lastRecords_;
    return base::Ok();
  }
  if (!lastUid_.empty()) BASE_RETURN_IF_ERROR(HandOver());
  lastUid_ = uid;
  lastLoc_.Filename = filename;
  lastLoc_.Offset = offset;
  lastLoc_.Length = length;
  lastRecords_ = 1;
  return base::Ok();
}

base::Status PacketWriter::HandOver() { return idx_->AddRun(lastUid_, lastLoc_, lastRecords_); }

base::Status PacketWriter::Flush() {
  if (base::Status s = w_->Flush(); !s.ok()) return base::Wrap(s.error(), "Error flushing packet file");
  if (!lastUid_.empty()) {
    if (base::Status s = HandOver(); !s.ok()) {
      return base::Wrap(s.error(), "Error flushing index file");
    }
    lastUid_.clear();
    lastRecords_ = 0;
  }
  if (base::Status s = idx_->Flush(); !s.ok()) return base::Wrap(s.error(), "Error flushing index file");
  return base::Ok();
}

base::Status PacketWriter::Close() {
  if (base::Status s = Flush(); !s.ok()) return base::Wrap(s.error(), "Error failed to flush writers");
  if (base::Status s = w_->Close(); !s.ok()) {
    // Under direct I/O the segment's last bytes went with its close, and
    // the runs still buffered may name them.
    (void)idx_->CloseWithoutBuffered();
    return base::Wrap(s.error(), "Error closing packet file");
  }
  if (base::Status s = idx_->Close(); !s.ok()) return base::Wrap(s.error(), "Error closing index file");
  return base::Ok();
}

base::Result<std::unique_ptr<PacketWriter>> NewPacketWriter(const base::Configuration& cfg,
                                                            int instance) {
  auto backend = vfs::getBackend(cfg);
  if (!backend.ok()) return base::Wrap(backend.error(), "fs");
  auto idx = indexer::GetStrategy(cfg.IndexerStrategy, cfg.IO == "direct", cfg.WriterBufferSize);
  if (!idx.ok()) return base::Wrap(idx.error(), "indexer");
  auto pw = std::make_unique<PacketWriter>(cfg, instance, (*backend)->Extension(), nullptr,
                                           std::move(*idx));
  PacketWriter* raw = pw.get();
  std::shared_ptr<const vfs::Filesystem> fs = *backend;
  int64_t bufferSize = cfg.WriterBufferSize;
  auto sw = std::make_unique<SegmentedWriter>(
      [raw] { return raw->getName(); },
      [fs, bufferSize](const std::string& path) { return fs->Create(path, bufferSize); }, cfg);
  sw->HeaderWriter = WritePCAPHeader;
  pw->SetSegmentWriter(std::move(sw));
  // Index records reach their file only after the segment bytes they name,
  // so that a crash never leaves an index pointing past its segment's end.
  pw->SetIndexBeforeWrite([raw] { return raw->segmentWriter().Flush(); });
  return pw;
}

void PacketWriter::Abandon() {
  (void)idx_->Close();
  w_->Discard();
}

PacketWriter::Discarded PacketWriter::Discard() {
  std::string segment = w_->Name();
  std::string indexed = idx_->OpenSegment();
  Discarded d;
  if (Close().ok()) {
    // Written, but an index closed on the way (a switch) may have failed;
    // and a segment opened for a record that then found no room holds no
    // run.
    d.lost = TakeLost();
    if (cfg_.IndexerStrategy == "segmented" && !segment.empty()) indexer::CutSegmentToIndex(segment);
    return d;
  }
  // The close may have moved the index on to the open segment.
  std::string indexedNow = idx_->OpenSegment();
  // A pending run holds the newest record; otherwise it is in the index's
  // last run, and runs reach the file in order, so it is lost whenever any
  // run is.
  d.newestLost = !lastUid_.empty();
  d.lost = lastUid_.empty() ? 0 : lastRecords_;
  lastUid_.clear();
  lastRecords_ = 0;
  w_->Discard();
  // The runs still buffered for the open segment may name bytes that its
  // file never got; those of a segment closed before are whole.
  if (!indexedNow.empty() && indexedNow == segment) {
    (void)idx_->CloseWithoutBuffered();
  } else {
    (void)idx_->Close();
  }
  std::vector<std::string> cutShort;
  uint64_t unwritten = idx_->TakeUnwritten(&cutShort);
  d.lost += unwritten;
  d.newestLost = d.newestLost || unwritten > 0;
  // Only segment indexes tell what a segment holds.
  if (cfg_.IndexerStrategy != "segmented") return d;
  std::vector<std::string> touched;
  cutShort.insert(cutShort.end(), {indexed, indexedNow, segment});
  for (const std::string& s : cutShort) {
    if (!s.empty() && std::find(touched.begin(), touched.end(), s) == touched.end()) touched.push_back(s);
  }
  for (const auto& s : touched) indexer::CutSegmentToIndex(s);
  return d;
}

uint64_t PacketWriter::TakeLost() {
  std::vector<std::string> cutShort;
  uint64_t n = idx_->TakeUnwritten(&cutShort);
  if (cfg_.IndexerStrategy == "segmented") {
    for (const auto& s : cutShort) indexer::CutSegmentToIndex(s);
  }
  return n;
}

}  // namespace ingest
