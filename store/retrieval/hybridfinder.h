// The finder "hybrid", on a sensor that uploads its segments: each segment
// that holds a UID is served from local disk while the segment file there
// holds its runs, and from its archive once it does not (retention deleted
// it, or it was damaged). Archives are found through the local copies of
// their ".uids" indexes, and, for a segment that its day's UID database or
// a local index still names but whose copy is gone too, through the index
// the store holds beside the archive; a segment that retention deletes
// after a download's plan was made is read from its archive when the
// download reaches it, if that holds as many bytes of the UID's records
// as its runs. Each segment's packets come once, the segments in the order
// of their days and names.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "retrieval/bucketindexes.h"
#include "retrieval/osfinder.h"

namespace retrieval {

class FSFinder;  // the local-disk finder (detail/fsfinder.h)

class HybridFinder : public Finder {
 public:
  explicit HybridFinder(const base::Configuration& cfg);

  base::Result<std::unique_ptr<Stream>> GetFile(const std::string& uid) override;
  base::Result<std::unique_ptr<Stream>> GetFileFor(const std::string& uid, const base::Context& ctx) override;
  base::Result<std::unique_ptr<Stream>> GetRange(const std::string& start, const std::string& end) override;
  int64_t GetUIDSizeBytes(const std::string& uid) override;
  base::Result<int64_t> GetUIDSize(const std::string& uid) override;
  base::Result<int64_t> GetUIDSizeFor(const std::string& uid, const base::Context& ctx) override;
  // Whether an archive holds part of the UID, or the index of one would
  // have to be fetched from the store.
  bool MayStall(const std::string& uid) override;
  base::Result<RefreshResult> MaybeRefresh() override;
  base::Result<RefreshResult> Refresh() override;
  void StartBackground(const base::Context& ctx) override;

  OSFinder& osfinder() { return *osfinder_; }

  // One segment's share of a UID's answer: its runs on local disk, or the
  // index of its archive.
  struct Part {
    std::string day;      // the segment's day directory
    std::string archive;  // its archive's name
    std::vector<indexer::Location> runs;
    std::optional<tier::OStoreIndex> index;
  };
  struct Plan {
    std::vector<Part> parts;  // by day, then by archive name
    // What kept the plan from holding all it should.
    std::optional<base::Error> incomplete;
    // A plan made without fetching: an archive's index would have been
    // asked of the store.
    bool wouldFetch = false;
  };
  // Where each part of the UID comes from. With `fetch` the index of an
  // archive whose local copy is gone is fetched from the store (which can
  // stall), the fetch ending with `ctx`; without, wouldFetch says that one
  // was needed.
  base::Result<Plan> plan(const std::string& uid, bool fetch, const base::Context& ctx);
  base::Result<Plan> plan(const std::string& uid, bool fetch) { return plan(uid, fetch, ctx_); }

 private:
  // The archive of a segment, found through its local copy or the store;
  // the streams share it.
  class Archives;
  // The day and archive name of a local ".uids" copy of this sensor's own.
  std::optional<std::pair<std::string, std::string>> ownArchive(const std::string& copy) const;
  // The plan, logged at debug level under `what`.
  base::Result<Plan> logged(const std::string& uid, const char* what, const base::Context& ctx);

  std::mutex refreshLock_;
  std::optional<std::chrono::steady_clock::time_point> lastRefresh_;
  std::shared_ptr<OSFinder> osfinder_;
  std::shared_ptr<FSFinder> fsfinder_;
  std::string root_;
  std::string ownCopies_;  // <root>/indexes/<os path>
  std::shared_ptr<objectstore::ObjectStore> own_;
  std::shared_ptr<Archives> archives_;
  base::Context ctx_ = base::Context::Background();  // set before any lookup
};

}  // namespace retrieval
