// The run reader: runs of segment bytes read one after another, one
// segment open at a time.
#include <algorithm>
#include <cstdio>

#include "retrieval/detail/fsfinder.h"
#include "vfs/vfs.h"

namespace retrieval {

void RunReader::Add(std::vector<indexer::Location> runs) {
  runs_ = std::move(runs);
  next_ = 0;
  at_ = 0;
}

void RunReader::Add(std::vector<indexer::Location> runs, std::unique_ptr<vfs::ReadSeekCloser> seg) {
  CloseSegment();
  Add(std::move(runs));
  if (runs_.empty()) {
    if (seg) (void)seg->Close();
    return;
  }
  seg_ = std::move(seg);
  cur_ = runs_.front().Filename;
  haveCur_ = true;
}

void RunReader::CloseSegment() {
  if (seg_) (void)seg_->Close();
  seg_.reset();
  // The next run opens its segment, also the one just closed.
  haveCur_ = false;
}

base::IOResult RunReader::Read(base::MutableBytes buf) {
  size_t n = 0;
  while (n < buf.size() && next_ < runs_.size()) {
    const indexer::Location& run = runs_[next_];
    if (at_ == 0) {
      if (!haveCur_ || run.Filename != cur_) {
        CloseSegment();
        auto seg = vfs::Open(run.Filename);
        if (!seg.ok()) {
          logger_.Error().Err(seg.error()).Str("file", run.Filename).Msg("Failed to open pcap");
        } else {
          seg_ = std::move(*seg);
        }
        // Either way the file is now current, so its other runs are skipped
        // without a second attempt.
        cur_ = run.Filename;
        haveCur_ = true;
      }
      if (!seg_) {
        next_++;
        continue;
      }
      auto pos = seg_->Seek(run.Offset, SEEK_SET);
      if (!pos.ok()) return {n, base::Wrapf(pos.error(), "Failed to seek pcap {}: {}", run.Filename, pos.error())};
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(run.Length - at_, static_cast<int64_t>(buf.size() - n)));
    base::IOResult rd = base::ReadFull(*seg_, buf.subspan(n, want));
    n += rd.n;
    at_ += static_cast<int64_t>(rd.n);
    if (!rd.ok() && want > 0) {
      base::Error e = rd.err->Is(base::ErrorKind::EndOfStream) ? base::UnexpectedEnd() : *rd.err;
      return {n, base::Wrapf(e, "Failed to read pcap {}: {}", run.Filename, e)};
    }
    if (at_ >= run.Length) {
      next_++;
      at_ = 0;
    }
  }
  return {n, std::nullopt};
}

}  // namespace retrieval
