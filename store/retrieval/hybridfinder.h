// The finder "hybrid": a UID is served from local disk while the local
// files hold all of it, and from the uploaded archives otherwise (a sorted
// index that the day's UID database names is gone, or local disk holds
// none of the UID's bytes).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "retrieval/fsfinder.h"
#include "retrieval/osfinder.h"

namespace retrieval {

class HybridFinder : public Finder {
 public:
  explicit HybridFinder(const base::Configuration& cfg);

  base::Result<std::unique_ptr<Stream>> GetFile(const std::string& uid) override;
  base::Result<std::unique_ptr<Stream>> GetRange(const std::string& start, const std::string& end) override;
  int64_t GetUIDSizeBytes(const std::string& uid) override;
  base::Result<int64_t> GetUIDSize(const std::string& uid) override;
  // Whether the UID's files on local disk do not hold all of it, so that
  // the archives serve it.
  bool MayStall(const std::string& uid) override;
  base::Result<RefreshResult> MaybeRefresh() override;
  base::Result<RefreshResult> Refresh() override;
  void StartBackground(const base::Context& ctx) override;

  // The archive indexes that stand for local sorted index files: a
  // segment's archive index is named from the segment the way the uploader
  // names it, so S2-compressed segments find theirs too.
  std::vector<tier::OStoreIndex> convertToZipIndexes(const std::vector<std::string>& docs);

  OSFinder& osfinder() { return *osfinder_; }

 private:
  // Where a UID is served from: local disk, with its size there, while its
  // files there hold all of it; else the archives that stand for its sorted
  // indexes, with what kept local disk from being read whole.
  struct Choice {
    bool local = false;
    int64_t size = 0;
    std::vector<tier::OStoreIndex> archives;
    std::optional<base::Error> incomplete;
  };
  base::Result<Choice> choose(const std::string& uid, const char* what);

  std::mutex refreshLock_;
  std::optional<std::chrono::steady_clock::time_point> lastRefresh_;
  std::unique_ptr<OSFinder> osfinder_;
  std::shared_ptr<FSFinder> fsfinder_;
  std::string sensorPath_;
  std::string root_;
};

}  // namespace retrieval
