// The run checks: whether a segment holds, at the bytes an index names, the
// PCAP records that fill them (ReadableRuns), with the verdicts kept while
// the segment stays as it was.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <unordered_map>

#include "retrieval/detail/fsfinder.h"
#include "vfs/pcapformat.h"
#include "vfs/vfs.h"

namespace retrieval {

using detail::AtEnd;

namespace {

constexpr int64_t kPCAPRecordHeader = vfs::kPCAPRecordHeaderSize;
// Record headers are read through a window of this size: one read covers
// the headers of many small records, and a large record costs one read.
constexpr size_t kHeaderWindow = 65536;

// What a segment holds at a run's bytes.
enum class RunHeld {
  Records,   // PCAP records that fill the run exactly
  Beyond,    // the segment ends first: bytes that never reached it, or gone
  Other,     // bytes that are no such records: the segment is damaged
};

// Checks the record headers at the run's bytes: each captures no more than
// vfs::kLargestCapture, and the last ends where the run does. Seeks only
// forward within a run, so that the runs of an S2 segment whose seek index
// is not written yet can be checked in the order of their offsets. An
// error is a read that failed before the segment's end.
base::Result<RunHeld> recordsFill(vfs::ReadSeekCloser& seg, const indexer::Location& run,
                                  std::vector<uint8_t>& window) {
  const int64_t end = run.Offset + run.Length;
  int64_t at = run.Offset;
  int64_t winAt = 0, winEnd = 0;
  // Fills the window from `at`; false at the segment's end.
  auto fill = [&]() -> base::Result<bool> {
    if (auto pos = seg.Seek(at, SEEK_SET); !pos.ok()) {
      if (AtEnd(pos.error())) return false;
      return pos.error();
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(window.size()), end - at));
    base::IOResult r = base::ReadFull(seg, base::MutableBytes(window.data(), want));
    if (!r.ok() && !AtEnd(*r.err)) return *r.err;
    winAt = at;
    winEnd = at + static_cast<int64_t>(r.n);
    return r.n == want;
  };
  while (at < end) {
    if (end - at < kPCAPRecordHeader) return RunHeld::Other;
    if (at < winAt || at + kPCAPRecordHeader > winEnd) {
      auto whole = fill();
      if (!whole.ok()) return whole.error();
      if (at + kPCAPRecordHeader > winEnd) return RunHeld::Beyond;
    }
    const uint8_t* h = window.data() + (at - winAt);
    const uint32_t caplen = vfs::ReadPCAPRecordHeader(h).caplen;
    if (caplen > vfs::kLargestCapture) return RunHeld::Other;
    at += kPCAPRecordHeader + caplen;
  }
  if (at != end) return RunHeld::Other;
  // The last record's bytes must be there too.
  if (winEnd >= end) return RunHeld::Records;
  at = end - 1;
  auto whole = fill();
  if (!whole.ok()) return whole.error();
  return winEnd >= end ? RunHeld::Records : RunHeld::Beyond;
}

// A segment file as it is now: a verdict on its bytes holds while these stay.
struct SegmentStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const SegmentStamp&) const = default;
};

std::optional<SegmentStamp> StampOf(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return SegmentStamp{st.st_dev, st.st_ino, st.st_size,
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

class RunChecks {
 public:
  std::optional<RunHeld> Find(const indexer::Location& run, const SegmentStamp& stamp) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = kept_.find(run);
    if (it == kept_.end() || !(it->second.stamp == stamp)) return std::nullopt;
    return it->second.held;
  }
  void Keep(const indexer::Location& run, const SegmentStamp& stamp, RunHeld held) {
    std::lock_guard<std::mutex> lock(mu_);
    // Bounded: once full, what was kept goes at once.
    if (kept_.size() >= kMost) kept_.clear();
    kept_[run] = Verdict{stamp, held};
  }

 private:
  static constexpr size_t kMost = 16384;
  struct Verdict {
    SegmentStamp stamp;
    RunHeld held;
  };
  struct Hash {
    size_t operator()(const indexer::Location& l) const {
      return std::hash<std::string>()(l.Filename) ^ std::hash<int64_t>()(l.Offset * 31 + l.Length);
    }
  };
  std::mutex mu_;
  std::unordered_map<indexer::Location, Verdict, Hash> kept_;
};

std::shared_ptr<RunChecks> detail::NewRunChecks() { return std::make_shared<RunChecks>(); }

std::vector<indexer::Location> ReadableRuns(const base::Logger& logger, std::vector<indexer::Location> runs,
                                            std::optional<base::Error>* damaged, RunChecks* checks) {
  std::map<std::string, std::vector<size_t>> byFile;
  for (size_t i = 0; i < runs.size(); ++i) byFile[runs[i].Filename].push_back(i);
  std::vector<char> keep(runs.size(), 0);
  std::vector<uint8_t> window;
  for (auto& [file, which] : byFile) {
    const std::optional<SegmentStamp> stamp = StampOf(file);
    std::unique_ptr<vfs::ReadSeekCloser> seg;
    bool openFailed = !stamp;
    std::stable_sort(which.begin(), which.end(),
                     [&](size_t a, size_t b) { return runs[a].Offset < runs[b].Offset; });
    int64_t other = 0;
    std::optional<base::Error> failed;
    for (size_t i : which) {
      if (openFailed) break;
      std::optional<RunHeld> known = checks ? checks->Find(runs[i], *stamp) : std::nullopt;
      if (!known) {
        if (!seg) {
          auto opened = vfs::Open(file);
          if (!opened.ok()) {
            openFailed = true;
            break;
          }
          seg = std::move(*opened);
        }
        if (window.empty()) window.resize(kHeaderWindow);
        auto held = recordsFill(*seg, runs[i], window);
        if (!held.ok()) {
          if (!failed) failed = held.error();
          ++other;
          continue;
        }
        known = *held;
        if (checks) checks->Keep(runs[i], *stamp, *held);
      }
      keep[i] = *known == RunHeld::Records;
      other += *known == RunHeld::Other ? 1 : 0;
    }
    if (openFailed) logger.Error().Str("file", file).Msg("Failed to open pcap");
    if (seg) (void)seg->Close();
    if (failed) logger.Error().Err(*failed).Str("file", file).Msg("Failed to read pcap");
    if (other > 0 && damaged && !*damaged) {
      *damaged = failed
                     ? base::Wrapf(*failed, "the segment {} could not be read: {}", file, *failed)
                     : base::Errorf("the segment {} holds other bytes than the records its index names there", file);
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (!keep[i]) continue;
    if (kept != i) runs[kept] = std::move(runs[i]);
    ++kept;
  }
  if (kept < runs.size()) {
    logger.Warn().Int("dropped", static_cast<int64_t>(runs.size() - kept))
        .Msg("Index names bytes its segment does not hold; left out");
  }
  runs.resize(kept);
  return runs;
}

}  // namespace retrieval
