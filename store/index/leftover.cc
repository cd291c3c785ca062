#include "index/leftover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "index/binary.h"
#include "index/index.h"
#include "vfs/file.h"
#include "vfs/s2backend.h"

namespace indexer {

namespace {

// The whole records of the index open at `fd` before any padding, and the
// end of the last one's run.
struct Named {
  uint64_t records = 0;
  int64_t end = 0;
};

Named LastRecord(int fd, uint64_t size) {
  Named n;
  // Padding is less than a direct-I/O block or two; read back in steps.
  constexpr size_t kStep = 64 * kRecordSize;
  std::vector<uint8_t> buf(kStep);
  uint64_t whole = size / kRecordSize;
  while (whole > 0) {
    uint64_t from = whole > kStep / kRecordSize ? whole - kStep / kRecordSize : 0;
    size_t len = static_cast<size_t>((whole - from) * kRecordSize);
    if (::pread(fd, buf.data(), len, static_cast<off_t>(from * kRecordSize)) != static_cast<ssize_t>(len)) return n;
    for (uint64_t i = whole; i > from; --i) {
      const uint8_t* rec = buf.data() + (i - 1 - from) * kRecordSize;
      if (IsPadding(rec, kRecordSize)) continue;
      IndexLocation loc;
      DecodeRecord(rec, &loc);
      n.records = i;
      n.end = loc.Offset + loc.Length;
      return n;
    }
    whole = from;
  }
  return n;
}

}  // namespace

Leftover CutSegmentToIndex(const std::string& segment) {
  std::string index = segment + ".index";
  struct stat st {};
  if (::stat(segment.c_str(), &st) != 0) return Leftover::Kept;
  Named named;
  int fd = ::open(index.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    struct stat ist {};
    if (::fstat(fd, &ist) == 0) {
      named = LastRecord(fd, static_cast<uint64_t>(ist.st_size));
      if (named.records * kRecordSize < static_cast<uint64_t>(ist.st_size)) {
        (void)::ftruncate(fd, static_cast<off_t>(named.records * kRecordSize));
      }
    }
    ::close(fd);
  }
  if (named.records == 0) {
    ::unlink(segment.c_str());
    ::unlink(index.c_str());
    ::unlink((index + ".optimized").c_str());
    return Leftover::Removed;
  }
  // An index that names bytes the segment lacks (power lost) keeps it whole.
  if (named.end <= 0) return Leftover::Kept;
  uint64_t keep = static_cast<uint64_t>(named.end);
  if (segment.ends_with(".s2")) {
    auto n = vfs::S2LengthHolding(segment, keep);
    if (!n.ok()) return Leftover::Kept;
    keep = *n;
  }
  if (keep >= static_cast<uint64_t>(st.st_size) || ::truncate(segment.c_str(), static_cast<off_t>(keep)) != 0) {
    return Leftover::Kept;
  }
  return Leftover::Cut;
}

bool FinishLeftOpen(const std::string& segment, const base::Logger& log) {
  std::string marker = segment + ".index.opened";
  // A marker nobody holds beside an index a writer still has open is no
  // writer's leftover.
  if (IndexLocked(segment + ".index")) return false;
  Leftover what = Leftover::Kept;
  bool removed = RemoveStaleMarker(marker, [&] {
    what = CutSegmentToIndex(segment);
    if (what != Leftover::Removed) {
      vfs::GiveBackPastEnd(segment);
      vfs::GiveBackPastEnd(segment + ".index");
    }
  });
  if (!removed) return false;
  log.Info().Str("file", marker).Msg("Removed stale index marker");
  if (what == Leftover::Removed) {
    log.Info().Str("file", segment).Msg("Removed segment that no index names anything of");
  } else if (what == Leftover::Cut) {
    log.Info().Str("file", segment).Msg("Cut segment back to what its index names");
  }
  return true;
}

}  // namespace indexer
