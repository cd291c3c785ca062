// Every read of stored packets goes through a Finder: given a UID it says
// how many bytes the UID's capture has and streams them; given two UIDs it
// streams a range; and it keeps its view of the stored files fresh.
// NewFinder builds the one the configuration names.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/valuefmt.h"

namespace retrieval {

struct RefreshResult {
  int64_t Opened = 0;
  int64_t Closed = 0;
  bool operator==(const RefreshResult&) const = default;
};
base::PrintValue ToPrintValue(const RefreshResult& r);

// A readable, closable source of bytes, made as it is read: each read
// reads the stored files (or fetches from the object store) for the bytes
// it asks for, on the thread that reads, and nothing is made ahead.
// Whoever receives one closes it.
class Stream : public base::ReadCloser {
 public:
  // Whether a read may wait on a backend that can stall (the object
  // store), rather than on local disk.
  virtual bool MayStall() const { return false; }
};

class Finder {
 public:
  virtual ~Finder() = default;
  virtual base::Result<std::unique_ptr<Stream>> GetFile(const std::string& uid) = 0;
  virtual base::Result<std::unique_ptr<Stream>> GetRange(const std::string& start,
                                                         const std::string& end) = 0;
  // Bytes GetFile will deliver; 0 means not found (failures are logged).
  virtual int64_t GetUIDSizeBytes(const std::string& uid) = 0;
  // The same, except that a lookup that found nothing but could not read
  // everything it should (an index that is there but unreadable, records
  // that their file does not hold) is that error, not 0: it does not show
  // that the UID is not stored.
  virtual base::Result<int64_t> GetUIDSize(const std::string& uid) { return GetUIDSizeBytes(uid); }
  // GetUIDSize and GetFile for a request whose client may go meanwhile:
  // what they, and the stream's reads, ask of a backend that can stall (the
  // object store) ends with `ctx`.
  virtual base::Result<int64_t> GetUIDSizeFor(const std::string& uid, const base::Context& ctx) {
    (void)ctx;
    return GetUIDSize(uid);
  }
  virtual base::Result<std::unique_ptr<Stream>> GetFileFor(const std::string& uid, const base::Context& ctx) {
    (void)ctx;
    return GetFile(uid);
  }
  // Whether answering `uid` (its size, its stream) may wait on a backend
  // that can stall (the object store), as far as the files at hand tell:
  // the HTTP API answers such a request on threads of its own, so that a
  // stalled store keeps nobody else waiting.
  virtual bool MayStall(const std::string&) { return false; }
  // Refresh, but at most once every 30 seconds.
  virtual base::Result<RefreshResult> MaybeRefresh() = 0;
  virtual base::Result<RefreshResult> Refresh() = 0;
  // Starts the background work, which ends with `ctx`; returns at once.
  virtual void StartBackground(const base::Context& ctx) = 0;
};

inline constexpr std::chrono::seconds kRefreshInterval{30};

// "fs" (local disk) and "gen" (synthetic); "os" (the object store) and
// "hybrid" (local disk while a UID's files are there, else the archives) are
// made in finderselect.cc. Anything else: "Invalid Finder: <name>".
base::Result<std::shared_ptr<Finder>> NewFinder(const base::Configuration& cfg);

// Whether the finder of that name drains the notification queue into the
// day UID databases once its background work starts ("fs" and "hybrid").
bool IndexesInBackground(const std::string& finderName);

// The synthetic finder: the UID is a byte count, the stream random bytes.
class GenFinder : public Finder {
 public:
  base::Result<std::unique_ptr<Stream>> GetFile(const std::string& uid) override;
  base::Result<std::unique_ptr<Stream>> GetRange(const std::string& start,
                                                 const std::string& end) override;
  int64_t GetUIDSizeBytes(const std::string& uid) override;
  base::Result<RefreshResult> MaybeRefresh() override { return RefreshResult{}; }
  base::Result<RefreshResult> Refresh() override { return RefreshResult{}; }
  void StartBackground(const base::Context&) override {}
};

std::shared_ptr<GenFinder> SharedGenFinder();

// Registers the index kinds and storage backends the finders read with
// (once per process).
void RegisterReadKinds();

}  // namespace retrieval
