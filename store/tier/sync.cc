/*
 * Copies sensors' markers and ".uids" indexes from an object store to local disk, and runs the
 * archive uploader, as a retrying task or as a command. Sync calls Discover once, which stores the
 * markers and puts their paths into fetch_; the full pass and the quick passes after it work
 * through that list. A pass lists keys and hands them to MaybeDownload, which gives the indexes
 * not yet on disk to Download. A marker, index or sensor that fails is logged and passed by, so
 * the others are still copied.
 */
#include "tier/sync.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/delay.h"
#include "base/dirlist.h"
#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/plainlog.h"
#include "base/timefmt.h"
#include "base/valuefmt.h"
#include "objectstore/localfs.h"
#include "tier/archivenames.h"

namespace tier {

namespace {

// One background context shared by all the syncer's store calls, none of which is therefore ended
// by a cancellation from here.
const base::Context& Never() {
  static const base::Context c = base::Context::Background();
  return c;
}

// Reads until the end of the stream, which is the one error that counts as success. The bytes of a
// result are kept before its error is looked at, so a last piece that comes together with the end
// is not lost.
base::Result<std::string> ReadAllOf(base::Reader& r) {
  std::string out;
  uint8_t buf[32 * 1024];
  for (;;) {
    base::IOResult res = r.Read(base::MutableBytes(buf, sizeof buf));
    out.append(reinterpret_cast<char*>(buf), res.n);
    if (!res.ok()) {
      if (res.err->Is(base::ErrorKind::EndOfStream)) return out;
      return *res.err;
    }
  }
}

base::PrintValue MarkerValue(const Marker& m) {
  return base::PrintValue::Record({{"Implementation", base::ToPrintValue(m.Implementation)},
                                   {"Bucket", base::ToPrintValue(m.Bucket)},
                                   {"Region", base::ToPrintValue(m.Region)},
                                   {"Path", base::ToPrintValue(m.Path)},
                                   {"LastUpload", base::ToPrintValue(m.LastUpload)},
                                   {"Endpoint", base::ToPrintValue(m.Endpoint)}});
}

}  // namespace

// Refuses "sensors/a/b.json", since a slash follows the prefix, and "sensors/a.txt" for its
// ending. fetchMetadata relies on the prefix having been checked when it cuts it off by length.
base::Status CheckMarkerKey(std::string_view key) {
  BASE_RETURN_IF_ERROR(objectstore::CheckKey(key));
  constexpr std::string_view kPrefix = "sensors/";
  std::string_view name = key;
  if (name.substr(0, kPrefix.size()) != kPrefix || !name.ends_with(".json") ||
      name.substr(kPrefix.size()).find('/') != std::string_view::npos) {
    return base::KindErrorf(base::ErrorKind::InvalidArgument,
                            "invalid marker key \"{}\": expected sensors/<name>.json", key);
  }
  return base::Ok();
}

// Ends with an error only when Discover fails; a sensor that fails is logged and tried again on
// the next pass, if there is one. Without SyncFull the loop below has no way out, so the call does
// not return after a successful Discover.
base::Status Syncer::Sync() {
  if (base::Status s = Discover(); !s.ok()) return base::Wrap(s.error(), "Discover failed");
  for (const std::string& p : fetch_) {
    if (base::Status s = FullSyncSensor(p); !s.ok()) {
      base::PlainPrintf("Failed to sync sensor: {}: {}", p, s.error());
    }
  }
  if (cfg_.SyncFull) return base::Ok();
  base::PlainPrint("Looping...");
  for (;;) {
    // The wait comes first, because the full pass has only just gone through the same sensors.
    std::this_thread::sleep_for(cfg_.Segments.MaxAge);
    for (const std::string& p : fetch_) {
      if (base::Status s = QuickSyncSensor(p); !s.ok()) {
        base::PlainPrintf("Failed to sync sensor: {}: {}", p, s.error());
      }
    }
  }
}

// Appends to fetch_ without clearing it, so a second call on the same Syncer would list each
// sensor twice.
base::Status Syncer::Discover() {
  BASE_RETURN_IF_ERROR(base::MkdirAll(base::JoinPaths(cfg_.Root, "sensors"), 0777));
  auto keys = os_->ReadDir(Never(), "sensors");
  if (!keys.ok()) return keys.error();
  base::PlainPrintf("Have the following sensors: {}", base::FormatPlusV(*keys));
  if (keys->empty()) {
    // The local store lists a missing directory as empty: say which it is.
    if (cfg_.OS.Implementation == "local" && !base::Exists(cfg_.OS.Bucket)) {
      base::PlainPrintf("No sensors to sync: the bucket directory {} does not exist", cfg_.OS.Bucket);
    } else {
      base::PlainPrintf("No sensors to sync: no marker under sensors/ in {}", os_->String());
    }
  }
  for (const std::string& key : *keys) {
    auto m = fetchMetadata(key);
    if (!m.ok()) {
      base::PlainPrintf("Failed to fetch metadata for {}: {}", key, m.error());
      // Without its marker a sensor's path is unknown, so it stays out of fetch_ and no pass of
      // this run visits it.
      continue;
    }
    base::PlainPrintf("got marker: {}", base::FormatV(MarkerValue(*m)));
    base::PlainPrintf("Adding {} to fetch list", m->Path);
    fetch_.push_back(m->Path);
  }
  return base::Ok();
}

// The order matters: the key is checked before it is used, and the marker is decoded before
// anything is written, so one that does not decode leaves an earlier local copy as it was.
base::Result<Marker> Syncer::fetchMetadata(const std::string& key) {
  BASE_RETURN_IF_ERROR(CheckMarkerKey(key));
  auto r = os_->Read(Never(), key);
  if (!r.ok()) return r.error();
  auto data = ReadAllOf(**r);
  (void)(*r)->Close();
  if (!data.ok()) return data.error();
  auto m = DecodeMarker(*data);
  if (!m.ok()) return m.error();
  // The 8 is the length of "sensors/": "sensors/a.json" becomes a.json below <root>/sensors.
  auto local = objectstore::PathBelow(base::JoinPaths(cfg_.Root, "sensors"), key.substr(8));
  if (!local.ok()) return local.error();
  // Stores the bytes as they were fetched, not the decoded marker written out again.
  BASE_RETURN_IF_ERROR(objectstore::WriteFileReplacing(*local, *data, 0666));
  return m;
}

base::Status Syncer::FullSyncSensor(const std::string& path) {
  auto keys = os_->ReadDir(Never(), path);
  if (!keys.ok()) return base::Wrap(keys.error(), "readdir");
  // The local store lists one level deep, so a sensor's listing names its
  // day directories rather than the indexes in them: list those too, or a
  // full pass over a local bucket would fetch nothing. Cloud listings hold
  // full object keys, whose last element is never a bare day name.
  std::vector<std::string> all;
  // A key such as s/2024-01-02 ends in a day name and is listed in turn, while
  // s/2024-01-02/x.pcap.zip.uids goes straight to `all`. Downloads start only after every listing
  // has succeeded.
  for (const std::string& key : *keys) {
    if (!base::IsDayName(base::BasePath(key))) {
      all.push_back(key);
      continue;
    }
    auto day = os_->ReadDir(Never(), key);
    if (!day.ok()) return base::Wrap(day.error(), "readdir");
    all.insert(all.end(), day->begin(), day->end());
  }
  return MaybeDownload(all);
}

// Looks at two days only, which keeps the repeated pass cheap; older days are left to
// FullSyncSensor.
base::Status Syncer::QuickSyncSensor(const std::string& path) {
  auto now = std::chrono::system_clock::now();
  std::optional<base::Error> failed;
  // Days are named in UTC. At 00:10 on 2024-01-02 this lists 2024-01-01 and then 2024-01-02, so an
  // index that arrived shortly before midnight is still found.
  for (auto t : {now - std::chrono::hours(24), now}) {
    auto keys = os_->ReadDir(Never(), base::JoinPaths(path, base::FormatUTC("%Y-%m-%d", t)));
    // A failed listing returns at once, unlike a failed copy, which is held in `failed` until both
    // days are done.
    if (!keys.ok()) return base::Wrap(keys.error(), "readdir");
    // The day before failing to copy one index keeps today's from nobody.
    if (base::Status s = MaybeDownload(*keys); !s.ok() && !failed) failed = s.error();
  }
  if (failed) return *failed;
  return base::Ok();
}

// Tries every key and then sums up: the result carries the first failure and, if there were more,
// their number. Keys refused by PathBelow are logged but not counted as failures.
base::Status Syncer::MaybeDownload(const std::vector<std::string>& keys) {
  std::string indexes = localUidRoot(cfg_.Root);
  int64_t failures = 0;
  std::optional<base::Error> first;
  for (const std::string& key : keys) {
    if (!std::string_view(key).ends_with(".uids")) continue;
    auto local = objectstore::PathBelow(indexes, key);
    if (!local.ok()) {
      // A listing entry that would land outside <root>/indexes is skipped;
      // the rest of the sensor's indexes still come.
      base::PlainPrintf("Skipping object: {}", local.error());
      continue;
    }
    // A file that exists is taken to be complete and is not fetched again. This holds only as long
    // as Download puts nothing but whole files under the final name.
    if (base::Exists(*local)) continue;
    // An object that cannot be read (a directory where an index should be,
    // say) leaves no local copy, so every pass would stop at it again: it
    // is skipped, and the indexes after it are copied.
    if (base::Status s = Download(key, *local); !s.ok()) {
      base::PlainPrintf("Skipping object: {}: {}", key, s.error());
      if (failures++ == 0) first = base::Wrapf(s.error(), "{}: {}", key, s.error());
    }
  }
  if (failures == 1) return base::Wrapf(*first, "an index could not be copied: {}", *first);
  if (failures > 1) return base::Wrapf(*first, "{} indexes could not be copied, the first {}", failures, *first);
  return base::Ok();
}

// Nothing appears at `local` before Commit, so each early return leaves the name free and
// MaybeDownload tries the key again on a later pass.
base::Status Syncer::Download(const std::string& key, const std::string& local) {
  base::PlainPrintf("Download file to {}", local);
  // The parent must exist first, as the temporary file is created for a path inside it.
  if (base::Status s = base::MkdirAll(base::DirPath(local), 0755); !s.ok()) {
    return base::Wrap(s.error(), "Failed to create parent dir");
  }
  auto f = objectstore::TempFile::Create(local, 0666);
  if (!f.ok()) return base::Wrap(f.error(), "Create");
  auto r = os_->Read(Never(), key);
  if (!r.ok()) return base::Wrap(r.error(), "ObjectStore.Read");
  base::IOResult c = base::Copy(**f, **r);
  (void)(*r)->Close();
  if (!c.ok()) return base::Wrap(*c.err, "Copy");
  // Must stay after the check of the copy, or a transfer that broke off would be renamed into
  // place as a whole index.
  if (base::Status s = (*f)->Commit(); !s.ok()) return base::Wrap(s.error(), "Copy");
  base::PlainPrintf("Downloaded {} bytes", c.n);
  return base::Ok();
}

base::Status SyncMain(base::Configuration cfg, std::vector<std::string>) {
  base::PlainPrintf("Sync from: {}", base::FormatPlusV(cfg));
  BASE_RETURN_IF_ERROR(CheckBucketGiven(cfg.OS, "sync from"));
  auto os = objectstore::New(cfg.OS);
  if (!os.ok()) return base::Wrap(os.error(), "objectstore");
  Syncer s(cfg, *os);
  if (base::Status st = s.Sync(); !st.ok()) return base::Wrap(st.error(), "sync");
  // Reached only with SyncFull set, since otherwise Sync returns only on an error.
  base::PlainPrint("done");
  return base::Ok();
}

base::Status RunUploaderTask(const base::Configuration& cfg, const base::Context& ctx) {
  auto u = ZIPUploader::NewUploader(cfg);
  if (!u.ok()) {
    base::Log().Error().Err(u.error()).Msg("Uploader");
    return base::Wrap(u.error(), "sync");
  }
  for (;;) {
    base::Status s = (*u)->Upload(ctx);
    // The context is asked before the status, so a stop during an upload is reported as a
    // cancellation and not as a failed upload to retry.
    if (ctx.Done()) {
      base::Log().Error().Msg("Uploader interrupted.");
      return ctx.Err().value_or(base::Cancelled());
    }
    base::Log().Error().Err(s).Msg("Upload failed. Sleeping 5 minutes before retry.");
    // The wait takes the context too, so a stop need not sit out the five minutes.
    if (!base::Delay(ctx, std::chrono::minutes(5)).ok()) return ctx.Err().value_or(base::Cancelled());
  }
}

// Calls Upload once, under a context that nothing cancels, and returns its error where
// RunUploaderTask would wait and try again.
base::Status UploadMain(base::Configuration cfg, std::vector<std::string>) {
  auto u = ZIPUploader::NewUploader(cfg);
  if (!u.ok()) return base::Wrap(u.error(), "sync");
  if (base::Status s = (*u)->Upload(base::Context::Background()); !s.ok()) {
    return base::Wrap(s.error(), "sync");
  }
  base::PlainPrint("done");
  return base::Ok();
}

}  // namespace tier
