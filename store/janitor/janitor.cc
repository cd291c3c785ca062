/*
 * Frees disk space on the mount points and keeps their sorted index copies up to date. Run repeats
 * RunOnce, which starts one task for each mount point. There CleanupDisk measures, derives the
 * bytes to free, runs up to four removal passes until enough is gone and then deletes orphans;
 * CreateMissingIndexes follows only if that succeeded. Three of the passes share
 * removeFilesFromDir, which spares files that are young or still held by a writer. Between rounds
 * checked_ remembers which sorted copies were found complete, guarded by checkedMu_ because the
 * tasks share it.
 */
#include "janitor/janitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>

#include "base/delay.h"
#include "base/dirlist.h"
#include "base/files.h"
#include "base/path.h"
#include "base/taskgroup.h"
#include "index/binary.h"
#include "index/index.h"
#include "index/leftover.h"
#include "metric/metrics.h"
#include "tier/archivenames.h"

namespace janitor {

namespace {

// Directory names matched exactly and at whatever depth they occur; the segment pass leaves out
// all that lies below them.
const std::vector<std::string> kSegmentPassSkip = {"day.index.pdb", "indexes", "notifier", "sensors"};
// The longer forms need entries of their own, since "a.pcap.s2" does not end in ".pcap".
const std::vector<std::string> kSegmentPassSuffixes = {".pcap", ".pcap.s2", ".index", ".index.optimized"};
const std::vector<std::string> kLegacySuffixes = {".pcpf", ".pci1"};
const std::string kLegacyDbPrefix = "pcapfile";
const std::vector<std::string> kZipIndexSuffixes = {"zip.uids"};

constexpr int64_t kMiB = 1048576;

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool IsPrefixIn(const std::string& name, const std::vector<std::string>& list) {
  for (const auto& p : list) {
    // rfind with position 0 can match at the start alone, which makes it a prefix test that does
    // not search the rest of the name.
    if (name.rfind(p, 0) == 0) return true;
  }
  return false;
}

bool IsSuffixIn(const std::string& name, const std::vector<std::string>& list) {
  for (const auto& s : list) {
    if (name.ends_with(s)) return true;
  }
  return false;
}

// With both lists empty nothing matches, so a removal pass without patterns deletes nothing.
bool IsPrefixOrSuffixIn(const std::string& name, const std::vector<std::string>& prefixes,
                        const std::vector<std::string>& suffixes) {
  return IsPrefixIn(name, prefixes) || IsSuffixIn(name, suffixes);
}

// The day entries of a mount point: every directory (or link to one) whose
// name begins "20". Anything else there is not the janitor's: a file named
// like a day would otherwise stop the orphan pass and the index sorting
// for good.
base::Result<std::vector<std::string>> listDaysSingle(const std::string& directory) {
  auto entries = base::ListDirWithStats(directory);
  if (!entries.ok()) return base::Wrap(entries.error(), "listDays failed");
  std::vector<std::string> days;
  for (const auto& e : *entries) {
    if (e.name.rfind("20", 0) != 0) continue;
    std::string path = base::JoinPaths(directory, e.name);
    struct stat st = e.st;
    // The listing describes the link itself; stat replaces that with its target. A link whose
    // target is gone is no day.
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) days.push_back(std::move(path));
  }
  return days;
}

// Mount points of one device share its index copies below the root; their
// deletion walks must not run over the same files at once.
std::mutex zipIndexMu;

}  // namespace

namespace {

// A mount point's parent: its path without the last element, where a path
// ending in "/" is its own parent.
std::string LegacyParent(const std::string& mountPoint) {
  // "/data/pcap" gives "/data/", "/data/pcap/" gives itself, and a bare "pcap" gives ".".
  size_t slash = mountPoint.rfind('/');
  if (slash == std::string::npos) return ".";
  return mountPoint.substr(0, slash + 1);
}

}  // namespace

std::string LegacyDir(const std::string& mountPoint) {
  return base::JoinPaths(LegacyParent(mountPoint), "ulk");
}

// Without configured mount points the root serves as the single one, so the list has a first
// element, which the notifier's path below relies on. FlushInterval becomes minAge_, the age below
// which files are left alone.
Janitor::Janitor(const base::Configuration& cfg)
    : mountPoints(cfg.Mountpoints.empty() ? std::vector<std::string>{cfg.Root} : cfg.Mountpoints),
      root(cfg.Root),
      diskMaxPcapKeepMb(cfg.DiskMaxPCAPKeepMegabytes),
      diskHighWaterMarkMb(cfg.DiskHighWaterMarkMegabytes),
      diskHighWaterMarkPercent(cfg.DiskHighWaterMarkPercent),
      cleanupInterval(cfg.CleanupInterval),
      osPath(cfg.OS.Path),
      logger(base::Log().With("component", "janitor")),
      osMode(!cfg.OS.Bucket.empty()),
      minAge_(cfg.FlushInterval) {
  notifier_ = notifier::New(base::JoinPaths(mountPoints[0], "notifier", "optimized"), logger);
}

std::unique_ptr<Janitor> NewJanitor(const base::Configuration& cfg) {
  return std::make_unique<Janitor>(cfg);
}

// Failures within a round are logged and do not end the loop; it returns when a Delay reports an
// error. The interval starts after a round has finished, so two rounds do not overlap.
base::Status Janitor::Run(const base::Context& ctx) {
  BASE_RETURN_IF_ERROR(base::Delay(ctx, std::chrono::seconds(2)));
  for (;;) {
    RunOnce();
    BASE_RETURN_IF_ERROR(base::Delay(ctx, cleanupInterval));
  }
}

void Janitor::RunOnce() {
  base::TaskGroup group;
  for (const auto& mp : mountPoints) {
    // The task returns success even after a failure, which it has logged, so one bad mount point
    // does not affect the others.
    group.Start([this, mp]() -> base::Status {
      base::Status s = RunOnceMountpoint(mp);
      if (!s.ok()) logger.Error().Err(s.error()).Str("root", mp).Msg("Failed to run janitor");
      return base::Ok();
    });
  }
  (void)group.Wait();
}

base::Status Janitor::RunOnceMountpoint(const std::string& mountPoint) {
  logger.Debug().Str("root", mountPoint).Msg("Running janitor");
  Removal r = CleanupDisk(mountPoint);
  // After a failed cleanup no index is sorted in this round: sorting writes new files, and space
  // may not have been freed for them.
  if (r.err) return base::Wrap(*r.err, "failed to cleanup disk");
  if (r.files != 0 || r.bytes != 0) {
    logger.Info().Int("files", r.files).Int("totalBytes", r.bytes).Msg("disk cleanup result");
  }
  if (base::Status s = CreateMissingIndexes(mountPoint); !s.ok()) {
    return base::Wrap(s.error(), "failed to create missing indexes");
  }
  return base::Ok();
}

Removal Janitor::CleanupDisk(const std::string& mountPoint) {
  Removal total;
  auto usage = usage_(mountPoint);
  // Without the usage there is no amount to aim for, so nothing is deleted in this round, orphans
  // included.
  if (!usage.ok()) {
    logger.Error().Err(usage.error()).Msg("Failed to get disk usage");
    total.err = usage.error();
    return total;
  }
  StoredInfo info = GetStoredInfo(mountPoint, logger);
  int64_t extraPercent = getExtraPercentageUsage(mountPoint, *usage);
  int64_t extraMb = getExtraMbUsage(mountPoint, info.AllBytes);
  // Sent before the passes, so the gauges show the state that led to the deletions and not the one
  // after them.
  SendDiskMetrics(mountPoint, *usage, info);
  // The two limits overlap rather than add up: if one asks for 5 GiB and the other for 2, freeing
  // 5 satisfies both.
  int64_t toFree = std::max(extraPercent, extraMb);

  auto add = [&](const Removal& r) {
    total.files += r.files;
    total.bytes += r.bytes;
    if (total.files != 0 || total.bytes != 0) {
      logger.Debug().Int("files", total.files).Int("totalBytes", total.bytes).Msg("Removal result");
    }
  };
  // A pass gets what the earlier ones left to free: if 100 MiB are wanted and the legacy files
  // give 30, the next pass is asked for 70. The last file of a pass may free more than asked,
  // which takes toFree below zero and ends the loop.
  for (int i = 0; i < 4 && toFree > 0; ++i) {
    Removal r;
    switch (i) {
      case 0: r = removeOldPcaps(mountPoint, toFree); break;
      case 1: r = removeOldDbFiles(mountPoint, toFree); break;
      case 2: r = removePcaps(mountPoint, toFree, info.PcapAndIndexBytes); break;
      default: r = removeZipIndexes(mountPoint, toFree); break;
    }
    // An error skips the remaining passes and the orphan pass; the total keeps what the earlier
    // passes removed.
    if (r.err) {
      total.err = base::Wrap(*r.err, "failed to cleanup disk");
      return total;
    }
    add(r);
    toFree -= r.bytes;
  }
  // Runs even when no space was needed, and after the passes, because deleting a segment can leave
  // its index behind.
  Removal orphans = removeOrphanedDbAndIndexes(mountPoint);
  if (orphans.err) {
    total.files += orphans.files;
    total.bytes += orphans.bytes;
    total.err = base::Wrap(*orphans.err, "failed to fix orphaned files");
    return total;
  }
  add(orphans);
  return total;
}

// A mark of 0 turns this limit off. Otherwise the percentage above the mark is taken from the
// total size: 92.5 percent used against a mark of 90 on 1000 GiB asks for 25 GiB. Usage exactly at
// the mark asks for nothing.
int64_t Janitor::getExtraPercentageUsage(const std::string& mountPoint, const DiskUsage& usage) const {
  if (diskHighWaterMarkPercent == 0) return 0;
  double extra = usage.UsedPercent - static_cast<double>(diskHighWaterMarkPercent);
  if (extra >= 0) {
    logger.Debug().Float("extraPercent", extra).Str("root", mountPoint).Msg("extra disk usage percentage");
    return static_cast<int64_t>(extra * static_cast<double>(usage.Total) / 100.0);
  }
  logger.Debug().Float("extraPercent", extra).Str("root", mountPoint).Msg("No extra disk percentage usage");
  return 0;
}

// Compares everything stored below the mount point, not just segments, with the mark; 0 turns the
// limit off. With 1200 MiB stored and a mark of 1000 the result is 200 MiB, or 209715200 bytes.
int64_t Janitor::getExtraMbUsage(const std::string& mountPoint, int64_t storedBytes) const {
  if (diskHighWaterMarkMb == 0) return 0;
  int64_t extra = storedBytes - diskHighWaterMarkMb * kMiB;
  if (extra >= 0) {
    logger.Debug().Int("extraUsage", extra).Str("root", mountPoint).Msg("extra skerrow mb usage");
    return extra;
  }
  logger.Debug().Int("extraUsage", extra).Str("root", mountPoint).Msg("No extra skerrow mb usage");
  return 0;
}

Removal Janitor::removeOldPcaps(const std::string& mountPoint, int64_t toFree) {
  std::string legacy = LegacyDir(mountPoint);
  if (toFree <= 0 || !base::Exists(legacy)) return {};
  Removal r = removeFilesFromDir(toFree, legacy, {}, {}, kLegacySuffixes);
  if (r.err) r.err = base::Wrap(*r.err, "failed to remove old pcaps");
  return r;
}

// Removes whole directories beside the legacy one. `toFree` only decides whether the pass runs at
// all: once it does, every matching directory goes, even if the first would have been enough.
Removal Janitor::removeOldDbFiles(const std::string& mountPoint, int64_t toFree) {
  std::string legacy = LegacyDir(mountPoint);
  if (toFree <= 0 || !base::Exists(legacy)) return {};
  std::string parent = LegacyParent(mountPoint);
  Removal r;
  auto entries = base::ListDirWithStats(parent);
  if (!entries.ok()) {
    r.err = entries.error();
    return r;
  }
  for (const auto& e : *entries) {
    if (!S_ISDIR(e.st.st_mode) || e.name.rfind(kLegacyDbPrefix, 0) != 0) continue;
    std::string dir = base::JoinPaths(parent, e.name);
    // Measured before the removal, since afterwards there is nothing left to count.
    DirInfo info = getDirInfo(dir);
    if (base::Status s = base::RemoveAll(dir); !s.ok()) {
      r.err = s.error();
      return r;
    }
    r.files += info.Files;
    r.bytes += info.Bytes;
  }
  // This point is reached while space is still wanted after removeOldPcaps. Once no database files
  // are counted either, the legacy directory goes with whatever it still holds, and later rounds
  // return at the first check.
  if (r.files == 0) (void)base::RemoveAll(legacy);
  return r;
}

// Lowers the amount so that the segment data keeps its floor. With 1200 MiB held and a floor of
// 1000, a request for 300 would leave 900 and becomes 200, while a request for 100 stays. If less
// than the floor is held, the result is negative and the removal does nothing.
int64_t Janitor::calculatePcapBytesToRemove(int64_t toFree, int64_t pcapAndIndexBytes) const {
  if (diskMaxPcapKeepMb > 0 && pcapAndIndexBytes - toFree <= diskMaxPcapKeepMb * kMiB) {
    return pcapAndIndexBytes - diskMaxPcapKeepMb * kMiB;
  }
  return toFree;
}

Removal Janitor::removePcaps(const std::string& mountPoint, int64_t toFree, int64_t pcapAndIndexBytes) {
  // A total of -1 marks a walk that failed part-way; without a full total the floor cannot be
  // kept, so no segment is deleted.
  if (toFree <= 0 || pcapAndIndexBytes <= 0) return {};
  int64_t want = calculatePcapBytesToRemove(toFree, pcapAndIndexBytes);
  // The file that crosses the amount goes whole, except where that would
  // take the segment data below the keep floor.
  int64_t limit = diskMaxPcapKeepMb > 0 ? pcapAndIndexBytes - diskMaxPcapKeepMb * kMiB : -1;
  // With 1200 MiB held and a floor of 1000 the limit is 200: after a file of 150 MiB one of 60
  // would make 210, so the pass ends at 150. A limit of -1 means none.
  Removal r = removeFilesFromDir(want, mountPoint, kSegmentPassSkip, {}, kSegmentPassSuffixes, limit);
  if (r.err) r.err = base::Wrap(*r.err, "failed to remove pcaps");
  return r;
}

Removal Janitor::removeZipIndexes(const std::string& mountPoint, int64_t toFree) {
  if (toFree <= 0) return {};
  // The copies live below the root, where the uploader keeps them. Deleting
  // them relieves this mount point only when they share its file system.
  std::string dir = tier::localUidRoot(root);
  struct stat a {}, b {};
  if (::stat(dir.c_str(), &a) != 0 || ::stat(mountPoint.c_str(), &b) != 0) return {};
  if (a.st_dev != b.st_dev) return {};
  std::lock_guard<std::mutex> lock(zipIndexMu);
  Removal r = removeFilesFromDir(toFree, dir, {}, {}, kZipIndexSuffixes);
  if (r.err) r.err = base::Wrap(*r.err, "failed to remove zip indexes");
  return r;
}

bool Janitor::inUse(const std::string& path, const struct stat& st) const {
  // A modification time in the future gives a negative age, so such a file counts as in use too.
  if (std::chrono::system_clock::now() - ModTime(st) < minAge_) return true;
  // A segment and its index files map to one marker: "a.pcap", "a.pcap.index" and
  // "a.pcap.index.optimized" all give "a.pcap.index.opened", so they are kept or released
  // together. Files of other kinds have no marker, and their age alone protects them.
  std::string marker;
  if (path.ends_with(".index")) {
    marker = path + ".opened";
  } else if (path.ends_with(".index.optimized")) {
    marker = base::TrimSuffix(path, ".optimized") + ".opened";
  } else if (IsSegment(path)) {
    marker = path + ".index.opened";
  } else {
    return false;
  }
  // A marker its writer no longer holds (the writer died) keeps nothing;
  // the writer's lock on the index keeps its files also once the marker
  // was removed by hand.
  return indexer::IndexHeld(base::TrimSuffix(marker, ".opened"));
}

// Deletes matching files in the name order of WalkTree until the amount is reached. Days sort by
// name, so the oldest go first. The file that crosses the amount is deleted whole: with 100 bytes
// wanted and files of 60, two go and 120 are reported.
Removal Janitor::removeFilesFromDir(int64_t bytesToRemove, const std::string& directory,
                                    const std::vector<std::string>& skip,
                                    const std::vector<std::string>& prefixes,
                                    const std::vector<std::string>& suffixes, int64_t limit) {
  Removal r;
  if (bytesToRemove <= 0 || !base::Exists(directory)) return r;
  std::optional<base::Error> failed;
  base::Status walk = WalkTree(directory, [&](const std::string& path, const std::string& name,
                                              const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return contains(skip, name) ? WalkAction::SkipDir : WalkAction::Continue;
    if (!IsPrefixOrSuffixIn(name, prefixes, suffixes)) return WalkAction::Continue;
    if (inUse(path, st)) return WalkAction::Continue;
    int64_t size = st.st_size;
    // Past the limit the walk ends, so what stays is still the newest.
    if (limit >= 0 && r.bytes + size > limit) return WalkAction::Stop;
    // A file that cannot be deleted is not counted, so the walk goes on and makes up the amount
    // from later files.
    if (::unlink(path.c_str()) != 0) {
      logger.Error().Err(base::SysError("remove " + path, errno)).Str("filename", path).Msg(
          "failed to remove the file");
      return WalkAction::Continue;
    }
    // Called after the unlink, so that only files really gone are counted; it needs the path and
    // the size, not the file.
    if (osMode) checkPcapDeletedWithoutUpload(path, size);
    r.bytes += size;
    r.files += 1;
    return r.bytes >= bytesToRemove ? WalkAction::Stop : WalkAction::Continue;
  });
  if (!walk.ok()) {
    // Returns the error alone, without the counts of files already deleted before the walk failed.
    Removal f;
    f.err = base::Wrap(walk.error(), "failed to remove files");
    return f;
  }
  return r;
}

// Takes the uploader's local UID copy below the root as the sign that a segment was uploaded, and
// counts the deletion if there is none. It only feeds metrics: the file is gone by now, and the
// result has no influence on the passes.
void Janitor::checkPcapDeletedWithoutUpload(const std::string& path, int64_t size) const {
  bool segment = IsSegment(path);
  if (!segment && !IsIndex(path)) return;
  std::string segmentPath = path;
  // Trimmed from the outside in: "a.pcap.index.optimized" becomes "a.pcap.index" and then
  // "a.pcap". On a plain index the first trim changes nothing.
  if (!segment) segmentPath = base::TrimSuffix(base::TrimSuffix(path, ".optimized"), ".index");
  auto name = tier::archiveNameOf(base::BasePath(segmentPath));
  if (!name) return;
  std::string day = base::BasePath(base::DirPath(segmentPath));
  std::string copy = tier::localUidFilePath(root, base::JoinPaths(osPath, day, *name));
  if (base::Exists(copy)) return;
  const auto& c = metric::Collectors();
  // Counts files, so an index raises it like a segment; the bytes are kept apart by kind.
  c.IncrementCounters("pcaps_deleted_not_uploaded_count", 1);
  c.IncrementCounters(segment ? "pcaps_deleted_not_uploaded_size" : "indexes_deleted_not_uploaded_size",
                      static_cast<double>(size));
}

// ---- index maintenance

base::Status Janitor::CreateMissingIndexes(const std::string& mountPoint) {
  // The paths are first gathered over all days and sorted afterwards. A day that cannot be listed
  // ends the method before the first index is sorted.
  auto days = listDaysSingle(mountPoint);
  if (!days.ok()) return base::Wrap(days.error(), "refresh failed");
  std::vector<std::string> missing, partial;
  std::set<std::string> seen;
  for (const auto& day : *days) {
    auto entries = base::ListDirWithStats(day);
    if (!entries.ok()) return base::Wrap(entries.error(), "readdir failed");
    for (const auto& e : *entries) {
      // Sorted copies and ".opened" markers end differently and drop out here. Names with "daily"
      // are left out too; isOrphaned gives up those containing "daily.index".
      if (!e.name.ends_with(".index") || e.name.find("daily") != std::string::npos) continue;
      std::string path = base::JoinPaths(day, e.name);
      std::string marker = path + ".opened";
      indexer::MarkerState ms = indexer::GetMarkerState(marker);
      // Still being written, whatever became of its marker.
      if (ms == indexer::MarkerState::Live || indexer::IndexLocked(path)) continue;
      // Left by a writer that died: its index is as finished as it will be,
      // and what its segment holds past what the index names goes, as the
      // receiver's start does with it.
      if (ms == indexer::MarkerState::Stale) {
        indexer::FinishLeftOpen(base::TrimSuffix(path, ".index"), logger);
        // Finishing a dead writer's files may leave no index at all, and then there is nothing to
        // sort.
        if (!base::Exists(path)) continue;
      }
      // A marker that is still there keeps the index out of this round; the next one looks again.
      if (base::Exists(marker)) continue;
      if (!base::Exists(path + ".optimized")) {
        missing.push_back(std::move(path));
        continue;
      }
      // Noted whether or not the copy proves complete. An index without a copy is not noted, so
      // forgetCopiesBut drops what was remembered of its former copy.
      seen.insert(path);
      if (!copyHoldsAll(path)) partial.push_back(std::move(path));
    }
  }
  forgetCopiesBut(mountPoint, seen);
  if (!missing.empty()) {
    logger.Debug().Int("count", static_cast<int64_t>(missing.size())).Msg("Found missing index files");
  }
  for (const auto& path : partial) {
    logger.Warn().Str("file", path + ".optimized")
        .Msg("Sorted index holds less than its index; it is sorted again");
  }
  // Indexes with no sorted copy come first, those with an incomplete one after them.
  missing.insert(missing.end(), partial.begin(), partial.end());
  for (const auto& path : missing) {
    // A failure concerns this index alone. Its copy is still missing or incomplete, so a later
    // round finds it again.
    if (base::Status s = OptimizeIndex(path); !s.ok()) {
      logger.Error().Err(s.error()).Str("file", path).Msg("Failed to optimize index");
    }
  }
  return base::Ok();
}

// Device, inode, size and modification time together identify a file's content without reading it.
// The time is joined into nanoseconds: 5 s and 7 ns give 5000000007. A copy put in place by rename
// has another inode and is noticed even at equal size.
std::optional<Janitor::FileState> Janitor::StateOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileState{st.st_dev, st.st_ino, st.st_size,
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// False means that the copy must be made again. True also covers the cases where nothing can be
// said: a file that is gone, or a comparison that failed, so an unreadable file does not cause a
// new sort in each round.
bool Janitor::copyHoldsAll(const std::string& index) {
  const std::string copy = index + ".optimized";
  auto is = StateOf(index);
  auto cs = StateOf(copy);
  if (!is || !cs) return true;  // gone meanwhile: nothing to sort again
  {
    std::lock_guard<std::mutex> lock(checkedMu_);
    auto it = checked_.find(index);
    // Both files must be unchanged since they were compared; if the index has grown or the copy
    // was replaced, they are compared anew.
    if (it != checked_.end() && it->second.index == *is && it->second.copy == *cs) return true;
  }
  // Compared without holding the lock, so the tasks of other mount points do not wait for the
  // files to be read.
  auto whole = indexer::SortedCopyHoldsAll(index, copy);
  if (!whole.ok()) {
    logger.Debug().Err(whole.error()).Str("file", copy).Msg("Sorted index could not be checked");
    return true;
  }
  if (!*whole) return false;
  std::lock_guard<std::mutex> lock(checkedMu_);
  // Stores the states taken before the comparison. If a file changed while it was read, its next
  // state differs from the stored one and it is checked again.
  checked_[index] = CheckedCopy{*is, *cs};
  return true;
}

// Keeps checked_ from growing with indexes long deleted. `seen` covers one mount point, while the
// map holds entries of the others too, so only entries below this prefix may go.
void Janitor::forgetCopiesBut(const std::string& mountPoint, const std::set<std::string>& seen) {
  const std::string prefix = base::JoinPaths(mountPoint, "");
  std::lock_guard<std::mutex> lock(checkedMu_);
  for (auto it = checked_.begin(); it != checked_.end();) {
    bool here = it->first.rfind(prefix, 0) == 0;
    it = here && !seen.count(it->first) ? checked_.erase(it) : std::next(it);
  }
}

// The copy is written under a temporary name and renamed into place, so a reader finds the old
// copy or the finished new one, not a half-written file. A temporary file left by a failure fits
// no suffix isOrphaned keeps, so the orphan pass deletes it once it is minAge_ old.
base::Status Janitor::OptimizeIndex(const std::string& indexPath) {
  logger.Debug().Str("file", indexPath).Msg("Optimizing index");
  indexer::BinaryIndexFactory factory;
  auto reader = factory.GetReader(indexPath);
  if (!reader.ok()) {
    return base::Wrapf(reader.error(), "failed to open index {} {}", indexPath, reader.error().Message());
  }
  // Declared after `reader` and so destroyed before it: the index is closed on every way out while
  // the reader still exists.
  struct Closer {
    indexer::Reader* r;
    ~Closer() { (void)r->Close(); }
  } closer{reader->get()};
  std::string tmp = indexPath + ".optimized.tmp";
  std::string done = indexPath + ".optimized";
  if (base::Status s = (*reader)->Optimize(tmp); !s.ok()) {
    return base::Wrapf(s.error(), "failed to write optimized index: {} {}", tmp, s.error().Message());
  }
  if (::rename(tmp.c_str(), done.c_str()) != 0) {
    base::Error e = base::SysError("rename " + tmp, errno);
    return base::Wrapf(e, "failed to write optimized index: {} {}", tmp, e.Message());
  }
  // Announced after the rename, when the name already leads to the finished copy.
  if (base::Status s = notifier_->Add(done); !s.ok()) {
    return base::Wrapf(s.error(), "failed to notify about new optimized index: {} {}", done,
                       s.error().Message());
  }
  return base::Ok();
}

// ---- orphans

Removal Janitor::removeOrphanedDbAndIndexes(const std::string& mountPoint) {
  Removal total;
  auto days = listDaysSingle(mountPoint);
  if (!days.ok()) {
    total.err = base::Wrap(days.error(), "list failed");
    return total;
  }
  for (const auto& day : *days) {
    Removal r = removeOrphanedFilesDir(mountPoint, day);
    // Added before the error is looked at, so that what a failing day had already removed still
    // reaches the total.
    total.files += r.files;
    total.bytes += r.bytes;
    if (r.err) {
      total.err = r.err;
      return total;
    }
  }
  return total;
}

Removal Janitor::removeOrphanedFilesDir(const std::string& mountPoint, const std::string& day) {
  Removal r;
  auto entries = base::ListDirWithStats(day);
  if (!entries.ok()) {
    r.err = base::Wrap(entries.error(), "readdir failed");
    return r;
  }
  struct stat dst {};
  // A day directory the writer has just made may not hold its first
  // segment yet.
  bool young = ::lstat(day.c_str(), &dst) == 0 &&
               std::chrono::system_clock::now() - ModTime(dst) < minAge_;
  if (entries->empty()) {
    if (young) return r;
    // rmdir refuses a directory that is not empty, so a file created since the listing is not
    // lost. A directory already gone counts as done.
    if (::rmdir(day.c_str()) != 0 && errno != ENOENT) {
      r.err = base::Wrap(base::SysError("remove " + day, errno), "remove failed");
    }
    return r;
  }
  // Measured before the day may be removed, because the result reports this size. Without a
  // database the size is 0.
  DirInfo db = getDirInfo(base::JoinPaths(day, "day.index.pdb"));
  metric::Collectors().SetGaugesWithLabels(
      "stored_files_size_mb", {{"file_type", "uidstore"}, {"disk_mountpoint", mountPoint}},
      static_cast<double>(db.Bytes) / static_cast<double>(kMiB));
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  if (!young && isOnlyDbLeft(base::BasePath(day), names)) {
    if (base::Status s = base::RemoveAll(day); !s.ok()) {
      r.err = base::Wrap(s.error(), "remove failed");
      return r;
    }
    logger.Debug().Str("dir", day).Msg("Removing empty directory");
    // Stands for the day as a whole, however many database files it held.
    r.files = 1;
    r.bytes = db.Bytes;
    return r;
  }
  for (const auto& e : *entries) {
    // A segment is what the other files depend on, so it is no orphan itself; only the removal
    // passes delete segments.
    if (IsSegment(e.name)) continue;
    std::string path = base::JoinPaths(day, e.name);
    if (!isOrphaned(path)) continue;
    // An index or marker may be created shortly before the file it belongs to, so a fresh one gets
    // time until it is minAge_ old.
    if (std::chrono::system_clock::now() - ModTime(e.st) < minAge_) continue;
    logger.Info().Str("file", path).Msg("Removing orphan file");
    // Directories go with their content. For a file, ENOENT counts as success, since the aim is
    // reached if something else removed it first.
    base::Status s = S_ISDIR(e.st.st_mode) ? base::RemoveAll(path)
                     : ::unlink(path.c_str()) == 0 || errno == ENOENT
                         ? base::Ok()
                         : base::Status(base::SysError("remove " + path, errno));
    if (!s.ok()) {
      r.err = base::Wrap(s.error(), "remove failed");
      return r;
    }
    r.files += 1;
    r.bytes += e.st.st_size;
  }
  return r;
}

// The order of the tests matters: the day database is kept before anything else is asked, and a
// "daily.index" goes even if its base file exists. Otherwise "a.pcap.index" stays while "a.pcap"
// exists, and "a.pcap.index.opened" while "a.pcap.index" does. A name with no known suffix counts
// as orphaned, so a new kind of file in a day directory needs a rule here, or it is deleted once
// old enough.
bool Janitor::isOrphaned(const std::string& path) const {
  if (path.find("/day.index") != std::string::npos) return false;
  if (path.find("daily.index") != std::string::npos) return true;
  for (std::string_view suffix : {".opened", ".index", ".index.optimized"}) {
    if (path.ends_with(suffix) && base::Exists(base::TrimSuffix(path, suffix))) return false;
  }
  return true;
}

bool Janitor::isOnlyDbLeft(const std::string& dayName, const std::vector<std::string>& entries) const {
  // The database, and one the store set aside as damaged beside it.
  if (entries.empty()) return false;
  for (const auto& e : entries) {
    if (e != "day.index.pdb" && e != "day.index.pdb.damaged" && e != "day.index.pdb.rebuild") return false;
  }
  // The day's copies are kept below the root, as the uploader keeps them.
  std::string dir = tier::localUidDayDir(root, osPath, dayName);
  // Without local copies for this day nothing else needs it, and the day may go. If copies remain,
  // or their directory cannot be read, the day stays.
  if (!base::Exists(dir)) return true;
  auto list = base::ListDirWithStats(dir);
  if (!list.ok()) {
    logger.Error().Err(list.error()).Str("path", dir).Msg("Failed to read dir");
    return false;
  }
  return list->empty();
}

}  // namespace janitor
