// What a mount point holds and how full its file system is: the stored-data
// totals of one directory tree, the file-system usage, and the disk gauges
// the janitor and the try-out mode publish from them.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace janitor {

// Usage of the file system holding a path. Used is total less free blocks;
// the percent relates it to used plus what unprivileged users may still
// take, so space reserved for the superuser counts in neither.
struct DiskUsage {
  uint64_t Total = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;
};

base::Result<DiskUsage> GetDiskUsage(const std::string& path);

// How the janitor measures a file system; tests replace it.
using DiskUsageFunc = std::function<base::Result<DiskUsage>(const std::string& path)>;

using TimePoint = std::chrono::system_clock::time_point;

// Byte totals are -1 (all bytes excepted) when the walk failed part-way.
struct StoredInfo {
  int64_t AllBytes = 0;
  int64_t PcapAndIndexBytes = 0;
  int64_t PcapBytes = 0;
  std::optional<TimePoint> OldestPcap;
  std::optional<TimePoint> NewestPcap;
  int64_t IndexBytes = 0;
  int64_t OptimizedBytes = 0;
};

bool IsSegment(std::string_view name);  // ".pcap" or ".pcap.s2"
bool IsIndex(std::string_view name);    // ".index" or ".index.optimized"

// The totals of the tree below `dir` in one walk; never fails (see above).
StoredInfo GetStoredInfo(const std::string& dir, const base::Logger& logger);

struct DirInfo {
  int64_t Bytes = 0;
  int64_t Files = 0;
  std::optional<base::Error> Err;  // the counts are what was seen before it
};

// Bytes and files below `path`, symbolic links not followed.
DirInfo getDirInfo(const std::string& path);

// "disk_usage_mb", "disk_total_mb", "stored_files_size_mb" by file type and
// the oldest and newest segment times, labelled with the mount point.
void SendDiskMetrics(const std::string& mountPoint, const DiskUsage& usage,
                     const StoredInfo& info);

// A depth-first walk in name order, the start directory first and each
// directory's entries before the next entry, symbolic links not followed.
// The visitor sees each entry with its lstat; for a directory it may answer
// SkipDir, for any entry Stop. A directory that cannot be read, or an entry
// that cannot be examined, ends the walk with that error.
enum class WalkAction { Continue, SkipDir, Stop };
using WalkFunc = std::function<WalkAction(const std::string& path, const std::string& name,
                                          const struct stat& st)>;
base::Status WalkTree(const std::string& root, const WalkFunc& fn);

TimePoint ModTime(const struct stat& st);

}  // namespace janitor
