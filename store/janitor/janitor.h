// The janitor flow keeps the local disk usable for the receiver: it measures
// each mount point (diskusage.h), publishes the disk gauges, deletes what the
// water-marks demand, and sorts finished segment indexes for the finders.
// Builds on the shared layers (base/, index/, notifier/, metric/) and on the
// object-store tier's names (tier/archivenames.h), by which it tells an
// uploaded segment and finds the local archive index copies.
//
// The janitor keeps every mount point under its water-marks: each cycle it
// measures the file system and the stored data, publishes the disk gauges,
// deletes the oldest files while a mark is exceeded (legacy data, then
// segments with their indexes down to the keep floor, then local archive
// index copies), removes orphans and empty day directories, and turns every
// finished segment index into its sorted copy, announced to the finder
// through the notification queue.
//
// Nothing it deletes can still be in use by the writer: files whose index
// marker a running writer holds, and any file or directory younger than the
// flush interval, are left for a later cycle. A marker nobody holds was left
// by a writer that died; the janitor removes it and sorts its index.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "janitor/diskusage.h"
#include "notifier/notifier.h"

namespace janitor {

// Files and bytes removed; on failure what was removed before it.
struct Removal {
  int64_t files = 0;
  int64_t bytes = 0;
  std::optional<base::Error> err;
};

class Janitor {
 public:
  // NewJanitor: copies the settings and opens the notification queue
  // "notifier/optimized" below the first mount point.
  explicit Janitor(const base::Configuration& cfg);

  // Runs a cycle 2 seconds after the start and then every cleanup interval
  // after the previous one ended; returns the interrupted wait's error.
  base::Status Run(const base::Context& ctx);
  // One cycle: one task per mount point; failures are logged.
  void RunOnce();
  base::Status RunOnceMountpoint(const std::string& mountPoint);
  Removal CleanupDisk(const std::string& mountPoint);

  int64_t getExtraPercentageUsage(const std::string& mountPoint, const DiskUsage& usage) const;
  int64_t getExtraMbUsage(const std::string& mountPoint, int64_t storedBytes) const;

  // Index maintenance and the orphan pass.
  base::Status CreateMissingIndexes(const std::string& mountPoint);
  base::Status OptimizeIndex(const std::string& indexPath);
  Removal removeOrphanedDbAndIndexes(const std::string& mountPoint);

  // Test hooks: how file systems are measured, and what counts as young.
  void SetDiskUsageFunc(DiskUsageFunc f) { usage_ = std::move(f); }
  void SetMinimumAge(std::chrono::nanoseconds age) { minAge_ = age; }

  notifier::Notifier& queue() { return *notifier_; }

 private:
  Removal removeOldPcaps(const std::string& mountPoint, int64_t toFree);
  Removal removeOldDbFiles(const std::string& mountPoint, int64_t toFree);
  Removal removePcaps(const std::string& mountPoint, int64_t toFree, int64_t pcapAndIndexBytes);
  int64_t calculatePcapBytesToRemove(int64_t toFree, int64_t pcapAndIndexBytes) const;
  Removal removeZipIndexes(const std::string& mountPoint, int64_t toFree);
  Removal removeFilesFromDir(int64_t bytesToRemove, const std::string& directory,
                             const std::vector<std::string>& skipDirectories,
                             const std::vector<std::string>& prefixes,
                             const std::vector<std::string>& suffixes, int64_t limit = -1);
  void checkPcapDeletedWithoutUpload(const std::string& path, int64_t size) const;
  Removal removeOrphanedFilesDir(const std::string& mountPoint, const std::string& dayDirectory);
  bool isOrphaned(const std::string& path) const;
  bool isOnlyDbLeft(const std::string& dayName, const std::vector<std::string>& entries) const;
  // Still being written, or too young to be sure it is not.
  bool inUse(const std::string& path, const struct stat& st) const;
  // Whether the sorted copy of the finished index at `index` holds all of
  // it (or cannot be told); a copy found whole is not read again while
  // neither file changes.
  bool copyHoldsAll(const std::string& index);
  // Forgets the copies of `mountPoint` found whole but for those of `seen`.
  void forgetCopiesBut(const std::string& mountPoint, const std::set<std::string>& seen);

  std::vector<std::string> mountPoints;
  std::string root;
  int64_t diskMaxPcapKeepMb;
  int64_t diskHighWaterMarkMb;
  int64_t diskHighWaterMarkPercent;
  std::chrono::nanoseconds cleanupInterval;
  std::string osPath;
  std::unique_ptr<notifier::Notifier> notifier_;
  base::Logger logger;
  bool osMode;
  std::chrono::nanoseconds minAge_;
  DiskUsageFunc usage_ = GetDiskUsage;
  // A file as it was: device, inode, size, modification time.
  struct FileState {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtimeNs = 0;
    bool operator==(const FileState&) const = default;
  };
  static std::optional<FileState> StateOf(const std::string& path);
  // A finished index and its sorted copy when the copy was found whole.
  struct CheckedCopy {
    FileState index, copy;
  };
  std::mutex checkedMu_;
  std::map<std::string, CheckedCopy> checked_;
};

std::unique_ptr<Janitor> NewJanitor(const base::Configuration& cfg);

// The legacy store directory of a mount point ("ulk" in its parent).
std::string LegacyDir(const std::string& mountPoint);

}  // namespace janitor
