// The local-disk finder's downloads: a UID's capture and a range of UIDs,
// streamed from the segments as they are read.
#include <set>

#include "retrieval/detail/fsfinder.h"
#include "vfs/pcapformat.h"

namespace retrieval {

using detail::SearchCutShort;

namespace {

// A range is searched a batch of matches at a time, so that a download
// whose client is slow holds one batch.
constexpr size_t kRangeBatch = 1024;

// Reads a stream's bytes straight from the segments as they are asked for:
// the PCAP header (with `header`), then the runs of each index in turn.
class RunStream : public Stream {
 public:
  RunStream(std::shared_ptr<FSFinder> f, bool header)
      : f_(std::move(f)), runs_(f_->logger()), headerAt_(header ? 0 : vfs::PCAPGlobalHeader().size()) {}
  base::IOResult Read(base::MutableBytes buf) override {
    if (!started_) {
      started_ = true;
      auto c = f_->ContainingIndexes(Key());
      if (!c.ok()) {
        failed_ = base::Wrap(c.error(), "Failed to search index");
      } else {
        readers_ = std::move(c->readers);
        named_ = std::move(c->named);
        incomplete_ = std::move(c->incomplete);
      }
    }
    size_t n = vfs::CopyPCAPGlobalHeader(buf, headerAt_);
    if (failed_) return {n, failed_};
    while (n < buf.size()) {
      if (!runs_.Empty()) {
        base::IOResult r = runs_.Read(buf.subspan(n));
        n += r.n;
        if (!r.ok()) return {n, r.err};
        continue;
      }
      // Everything that could be read has been; what could not ends the
      // stream with its error, so that a reader to the end learns of it.
      if (reader_ >= readers_.size()) return {n, incomplete_ ? *incomplete_ : base::EndOfStream()};
      auto more = Next(*readers_[reader_]);
      if (!more.ok()) return {n, more.error()};
      // A reader searched to its end is let go at once: a download holds
      // only the index it reads now.
      if (!*more) readers_[reader_++].reset();
    }
    return {n, std::nullopt};
  }
  base::Status Close() override {
    runs_.CloseSegment();
    readers_.clear();
    return base::Ok();
  }

 protected:
  // The index the reader's lookups start from.
  virtual const std::string& Key() const = 0;
  // Gives the reader's next runs to `runs`; false once it has no more.
  virtual base::Result<bool> Next(indexer::Reader& r) = 0;

  std::shared_ptr<FSFinder> f_;
  RunReader runs_;
  std::set<std::string> named_;
  std::optional<base::Error> incomplete_;

 private:
  size_t headerAt_;
  bool started_ = false;
  std::optional<base::Error> failed_;
  std::vector<ReaderPtr> readers_;
  size_t reader_ = 0;
};

// One UID's capture.
class UIDStream : public RunStream {
 public:
  UIDStream(std::shared_ptr<FSFinder> f, std::string uid) : RunStream(std::move(f), true), uid_(std::move(uid)) {}

 private:
  const std::string& Key() const override { return uid_; }
  base::Result<bool> Next(indexer::Reader& r) override {
    const base::Logger& log = f_->logger();
    indexer::FindResult f = r.FindUID(uid_);
    if (auto cut = f.err ? SearchCutShort(r, *f.err) : std::nullopt) {
      log.Error().Err(*f.err).Str("index", r.String())
          .Int("matches", static_cast<int64_t>(f.locations.size()))
          .Msg("Failed to search index completely continue with matches");
      if (!incomplete_) incomplete_ = std::move(cut);
    }
    f_->CheckNamed(r, uid_, f, named_, &incomplete_);
    if (!f.locations.empty()) {
      log.Trace().Str("index", r.String())
          .Int("matches", static_cast<int64_t>(f.locations.size())).Msg("index match");
      // The segment read last is closed before the next runs' segments are
      // looked at: a download holds one file at a time.
      runs_.CloseSegment();
      // The same runs the size counted, so the stream is as long as announced.
      runs_.Add(ReadableRuns(log, std::move(f.locations), &incomplete_, f_->checks()));
    }
    return false;
  }
  std::string uid_;
};

// The runs of every UID in [start, end], a batch of each index's matches at
// a time: a batch resumes the search past the matches taken before.
class RangeStream : public RunStream {
 public:
  RangeStream(std::shared_ptr<FSFinder> f, std::string start, std::string end)
      : RunStream(std::move(f), false), start_(std::move(start)), end_(std::move(end)) {}

 private:
  const std::string& Key() const override { return start_; }
  base::Result<bool> Next(indexer::Reader& r) override {
    static const base::Error kFull("batch full");
    std::vector<indexer::Location> batch;
    size_t seen = 0;
    base::Status st = r.FindRange(start_, end_, [&](const indexer::Location& loc) -> base::Status {
      if (seen++ < skip_) return base::Ok();
      batch.push_back(loc);
      if (batch.size() == kRangeBatch) return kFull;
      return base::Ok();
    });
    // An index whose last record its writer is still appending ends before
    // it, as a UID's search does.
    if (!st.ok() && !st.error().Is(kFull) && SearchCutShort(r, st.error())) {
      return base::Wrapf(st.error(), "Failed to search index {}: {}", r.String(), st.error());
    }
    bool more = batch.size() == kRangeBatch;
    skip_ = more ? skip_ + batch.size() : 0;
    runs_.Add(ReadableRuns(f_->logger(), std::move(batch), &incomplete_, f_->checks()));
    return more;
  }
  std::string start_, end_;
  size_t skip_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<Stream>> FSFinder::GetFile(const std::string& uid) {
  return std::unique_ptr<Stream>(new UIDStream(shared_from_this(), uid));
}

base::Result<std::unique_ptr<Stream>> FSFinder::GetRange(const std::string& start,
                                                         const std::string& end) {
  return std::unique_ptr<Stream>(new RangeStream(shared_from_this(), start, end));
}

}  // namespace retrieval
