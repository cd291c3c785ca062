// The finder "os": serves UIDs from uploaded archives alone, through the
// sensor markers under <root>/sensors and the local ".uids" copies under
// <root>/indexes/<sensor>/<day>/. Lookups work on a snapshot of the open
// indexes; a reader dropped by a refresh lives until its last lookup ends.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"
#include "retrieval/finder.h"
#include "tier/osreader.h"

namespace retrieval {

// How a lookup checks the members its archives name (tier::FindMembers): on
// the process's fixed threads for such checks, never on threads of its own.
tier::Steps MemberCheckSteps();

class OSFinder : public Finder {
 public:
  explicit OSFinder(const base::Configuration& cfg);

  base::Result<std::unique_ptr<Stream>> GetFile(const std::string& uid) override;
  base::Result<std::unique_ptr<Stream>> GetFileFor(const std::string& uid, const base::Context& ctx) override;
  base::Result<std::unique_ptr<Stream>> GetRange(const std::string& start, const std::string& end) override;
  int64_t GetUIDSizeBytes(const std::string& uid) override;
  base::Result<int64_t> GetUIDSize(const std::string& uid) override;
  base::Result<int64_t> GetUIDSizeFor(const std::string& uid, const base::Context& ctx) override;
  // Whether an open index bound to a store names the UID.
  bool MayStall(const std::string& uid) override;
  bool MayStallFromIndexers(const std::string& uid, const std::vector<tier::OStoreIndex>& list) const;
  base::Result<RefreshResult> MaybeRefresh() override;
  base::Result<RefreshResult> Refresh() override;
  // Makes the threads that check archive members (MemberCheckHelpers); the
  // requests to the stores end with `ctx` from here on.
  void StartBackground(const base::Context& ctx) override;
  // What the requests to the stores end with unless a request's own
  // context is given.
  const base::Context& context() const { return ctx_; }

  // The stream's and the size's requests to the stores end with `ctx`.
  std::unique_ptr<Stream> GetFileFromIndexers(const std::string& uid, std::vector<tier::OStoreIndex> list,
                                              const base::Context& ctx);
  // `leftOut` gets members left out because their archive does not hold them.
  int64_t GetUIDSizeBytesFromIndexers(const std::string& uid, const std::vector<tier::OStoreIndex>& list,
                                      std::optional<base::Error>* leftOut, const base::Context& ctx);
  int64_t GetUIDSizeBytesFromIndexers(const std::string& uid, const std::vector<tier::OStoreIndex>& list) {
    return GetUIDSizeBytesFromIndexers(uid, list, nullptr, ctx_);
  }
  std::vector<tier::OStoreIndex> Indexers();
  std::optional<tier::OStoreIndex> Lookup(const std::string& path);

 private:
  base::Result<RefreshResult> refreshLocked();
  base::Result<std::shared_ptr<objectstore::ObjectStore>> storeFor(const objectstore::Configuration& c);

  std::string root_;
  objectstore::Configuration own_;
  base::Context ctx_ = base::Context::Background();  // set before any lookup
  std::mutex refreshMu_;
  std::optional<std::chrono::steady_clock::time_point> lastRefresh_;
  std::mutex m_;
  std::vector<std::string> indexFilenames_;
  std::map<std::string, tier::OStoreIndex> indexMap_;
  std::vector<tier::OStoreIndex> indexers_;
  std::map<std::string, std::shared_ptr<objectstore::ObjectStore>> ostores_;
};

}  // namespace retrieval
