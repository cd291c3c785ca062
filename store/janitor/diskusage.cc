/*
 * Measures a file system with statfs and a directory tree by walking it, and publishes the results
 * as gauges. WalkTree is the base of the tree totals: GetStoredInfo and getDirInfo give it
 * visitors that add up lstat sizes. It examines the start directory itself and leaves the descent
 * to the recursive WalkDir, which keeps one directory open for each level. Both a visitor's Stop
 * and a failure end the walk early; only the error status tells them apart.
 */
#include "janitor/diskusage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/path.h"
#include "metric/metrics.h"
#include "tier/archivenames.h"

namespace janitor {

base::Result<DiskUsage> GetDiskUsage(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return base::SysError("statfs " + path, errno);
  uint64_t bsize = static_cast<uint64_t>(st.f_bsize);
  DiskUsage u;
  u.Total = static_cast<uint64_t>(st.f_blocks) * bsize;
  u.Used = (static_cast<uint64_t>(st.f_blocks) - static_cast<uint64_t>(st.f_bfree)) * bsize;
  uint64_t avail = static_cast<uint64_t>(st.f_bavail) * bsize;
  // Of 1000 blocks with 100 free and 50 available to ordinary users, 900 are used and the percent
  // is 900 / 950, about 94.7. A file system that reports no blocks would divide by zero and stays
  // at 0.
  if (u.Used + avail > 0) {
    u.UsedPercent = static_cast<double>(u.Used) * 100.0 / static_cast<double>(u.Used + avail);
  }
  return u;
}

// The end of the name decides, so "a.pcap.index" is no segment.
bool IsSegment(std::string_view name) { return name.ends_with(".pcap") || name.ends_with(".pcap.s2"); }

bool IsIndex(std::string_view name) {
  return name.ends_with(".index") || name.ends_with(".index.optimized");
}

TimePoint ModTime(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

namespace {

// Walks below an open directory. Returns false when the visitor stopped.
bool WalkDir(int dirfd, const std::string& path, const WalkFunc& fn, base::Status* err) {
  // Takes over `dirfd`: after a successful fdopendir, closedir closes it; after a failed one it
  // has to be closed by hand.
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) {
    *err = base::SysError("open " + path, errno);
    ::close(dirfd);
    return false;
  }
  // The names are read in full before the first visit. Sorting needs that, and the visitor may
  // then delete entries without disturbing readdir.
  std::vector<std::string> names;
  // readdir returns null at the end and on an error alike; errno tells the two apart only if it
  // was cleared before.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  if (errno != 0) {
    *err = base::SysError("readdirent " + path, errno);
    ::closedir(d);
    return false;
  }
  std::sort(names.begin(), names.end());
  bool go = true;
  for (const auto& name : names) {
    struct stat st {};
    std::string child = base::JoinPaths(path, name);
    // Examined relative to the open directory. An entry that vanished after the names were read
    // fails here and ends the walk with an error.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *err = base::SysError("lstat " + child, errno);
      go = false;
      break;
    }
    WalkAction a = fn(child, name, st);
    if (a == WalkAction::Stop) {
      go = false;
      break;
    }
    // SkipDir for something other than a directory therefore acts like Continue.
    if (!S_ISDIR(st.st_mode) || a == WalkAction::SkipDir) continue;
    // O_NOFOLLOW makes the open fail if the directory was replaced by a symbolic link since the
    // lstat, so the walk does not leave the tree.
    int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (sub < 0) {
      *err = base::SysError("open " + child, errno);
      go = false;
      break;
    }
    // A false from below is passed up through the levels, with `err` already set if it was a
    // failure.
    if (!WalkDir(sub, child, fn, err)) {
      go = false;
      break;
    }
  }
  ::closedir(d);
  return go;
}

}  // namespace

base::Status WalkTree(const std::string& root, const WalkFunc& fn) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return base::SysError("lstat " + root, errno);
  WalkAction a = fn(root, base::BasePath(root), st);
  // If lstat shows the root as a symbolic link, the visitor sees it, but nothing below it is
  // walked.
  if (a != WalkAction::Continue || !S_ISDIR(st.st_mode)) return base::Ok();
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::SysError("open " + root, errno);
  base::Status err;
  // The result can be ignored: a visitor's Stop leaves `err` empty and so counts as success.
  WalkDir(fd, root, fn, &err);
  return err;
}

StoredInfo GetStoredInfo(const std::string& dir, const base::Logger& logger) {
  StoredInfo s;
  base::Status walk = WalkTree(dir, [&](const std::string&, const std::string& name,
                                        const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return WalkAction::Continue;
    // The length of the file, not the blocks it takes on disk.
    int64_t size = st.st_size;
    s.AllBytes += size;
    if (IsSegment(name)) {
      s.PcapBytes += size;
      s.PcapAndIndexBytes += size;
      TimePoint t = ModTime(st);
      if (!s.OldestPcap || t < *s.OldestPcap) s.OldestPcap = t;
      if (!s.NewestPcap || t > *s.NewestPcap) s.NewestPcap = t;
    } else if (name.ends_with(".index")) {
      // A name ending in ".index.optimized" does not end in ".index", so a sorted copy reaches the
      // next branch and is counted once.
      s.IndexBytes += size;
      s.PcapAndIndexBytes += size;
    } else if (name.ends_with(".index.optimized")) {
      s.OptimizedBytes += size;
      s.PcapAndIndexBytes += size;
    }
    return WalkAction::Continue;
  });
  auto timeText = [](const std::optional<TimePoint>& t) {
    return t ? std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                  t->time_since_epoch()).count())
             : std::string("0");
  };
  logger.Debug()
      .Int("totalPcapAndIndexesSize", s.PcapAndIndexBytes)
      .Str("oldestPcapTime", timeText(s.OldestPcap))
      .Str("newestPcapTime", timeText(s.NewestPcap))
      .Msg("Calculated pcap bytes and oldest pcap time");
  if (!walk.ok()) {
    logger.Info().Err(walk.error()).Msg("failed to get total pcap bytes");
    // A partial sum would look like a small store. The janitor deletes no segments on a total of
    // zero or less, and the gauges show -1 as 0.
    s.PcapAndIndexBytes = s.PcapBytes = s.IndexBytes = s.OptimizedBytes = -1;
  }
  return s;
}

// A path that does not exist gives zero counts with Err set, so callers can measure a directory
// that may be absent.
DirInfo getDirInfo(const std::string& path) {
  DirInfo info;
  base::Status walk = WalkTree(path, [&](const std::string&, const std::string&, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) {
      info.Bytes += st.st_size;
      ++info.Files;
    }
    return WalkAction::Continue;
  });
  if (!walk.ok()) info.Err = walk.error();
  return info;
}

namespace {

// The integer division drops the fraction: 3000000 bytes give 2, and 1048575 give 0. Negative
// totals, which mark a failed walk, give 0 as well.
double WholeMiB(int64_t bytes) { return bytes <= 0 ? 0.0 : static_cast<double>(bytes / 1048576); }

double UnixSeconds(const std::optional<TimePoint>& t) {
  if (!t) return 0;
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count());
}

}  // namespace

void SendDiskMetrics(const std::string& mountPoint, const DiskUsage& usage, const StoredInfo& info) {
  const auto& c = metric::Collectors();
  const metric::Labels mp = {{"disk_mountpoint", mountPoint}};
  auto typed = [&](const char* type) {
    return metric::Labels{{"file_type", type}, {"disk_mountpoint", mountPoint}};
  };
  c.SetGaugesWithLabels("disk_usage_mb", mp, WholeMiB(static_cast<int64_t>(usage.Used)));
  c.SetGaugesWithLabels("disk_total_mb", mp, WholeMiB(static_cast<int64_t>(usage.Total)));
  double pcap = WholeMiB(info.PcapBytes);
  c.SetGaugesWithLabels("stored_files_size_mb", typed("pcap"), pcap);
  c.SetGaugesWithLabels("stored_files_size_mb", typed("index"), WholeMiB(info.IndexBytes));
  c.SetGaugesWithLabels("stored_files_size_mb", typed("index.optimized"), WholeMiB(info.OptimizedBytes));
  c.SetGaugesWithLabels("stored_files_size_mb", typed("all"), WholeMiB(info.AllBytes));
  // Rests on whole MiB, so segments of less than 1 MiB in total, or a failed walk, publish 0 for
  // both times.
  bool times = pcap > 0;
  c.SetGaugesWithLabels("oldest_file_time", typed("pcap"), times ? UnixSeconds(info.OldestPcap) : 0);
  c.SetGaugesWithLabels("newest_file_time", typed("pcap"), times ? UnixSeconds(info.NewestPcap) : 0);
}

}  // namespace janitor
