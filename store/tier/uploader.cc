/*
 * Ships finished capture segments to an object store as zip archives with a .uids index beside
 * each, and keeps a marker describing the store both in the bucket and below the root. Upload
 * writes the marker, walks all days once and then loops over yesterday and today; both walks go
 * through UploadDir, which picks the segments and has them converted. uploadedFiles_ remembers
 * finished keys and fileCache_ holds bucket listings; the methods take no lock around either. A
 * segment that fails is logged and tried again on a later pass, while a directory that cannot be
 * listed ends the walk.
 */
#include "tier/uploader.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/delay.h"
#include "base/dirlist.h"
#include "base/files.h"
#include "base/path.h"
#include "base/plainlog.h"
#include "base/timefmt.h"
#include "base/valuefmt.h"
#include "metric/metrics.h"
#include "objectstore/localfs.h"
#include "tier/archive.h"
#include "tier/archivenames.h"

namespace tier {

namespace {

// stat follows symbolic links, so a link to a directory counts as one. Any failure, a missing path
// included, gives false.
bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Matching the end of the name keeps out the files beside a segment, such as x.pcap.index and
// x.pcap.index.optimized.
bool isSegmentName(std::string_view name) {
  return name.ends_with(".pcap") || name.ends_with(".pcap.s2");
}

// A segment is left alone until its sorted index exists: a.pcap is active as long as
// a.pcap.index.optimized is missing.
bool isActive(const std::string& segmentPath) { return !base::Exists(segmentPath + ".index.optimized"); }

// A JSON string with the escapes the marker format uses (<, > and & as
// \u003c, \u003e, \u0026).
std::string JSONString(std::string_view s) {
  std::string out = "\"";
  // The bytes must be unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative,
  // fall below 0x20 and be escaped as control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace

// Gives UTC with as many fraction digits as needed: none for a whole second, .12 for 120 ms.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t frac = ns % 1000000000;
  // The remainder takes the sign of the dividend, so a time before 1970 gives a negative one. One
  // nanosecond before the epoch has frac -1, which becomes 999999999; taking that off lands on the
  // whole second 23:59:59.
  if (frac < 0) frac += 1000000000;
  std::string s = base::FormatUTC("%Y-%m-%dT%H:%M:%S", t - std::chrono::nanoseconds(frac));
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 7 ns is 000000007. Since frac is not zero,
    // the trimming below leaves at least one digit.
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "Z";
}

// Put together by hand, which fixes the order of the fields. The spelling implemenation is part of
// the stored format and must match DecodeMarker, or the field is lost on reading.
std::string EncodeMarker(const Marker& m) {
  return "{\"implemenation\":" + JSONString(m.Implementation) + ",\"bucket\":" + JSONString(m.Bucket) +
         ",\"region\":" + JSONString(m.Region) + ",\"path\":" + JSONString(m.Path) +
         ",\"last_upload\":" + JSONString(m.LastUpload) + ",\"endpoint\":" + JSONString(m.Endpoint) +
         "}";
}

base::Result<Marker> DecodeMarker(std::string_view json) {
  // With exceptions switched off, bad input gives a discarded value instead of a throw, so that
  // case has to be tested next.
  nlohmann::json j = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Error("sensor marker is not a JSON object", base::ErrorKind::InvalidArgument);
  Marker m;
  // A missing or null field leaves the string empty and is no error, so {} decodes to an empty
  // marker. Any other type is refused, and unknown keys are ignored.
  auto get = [&](const char* k, std::string* out) -> base::Status {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return base::Ok();
    if (!it->is_string()) return base::KindErrorf(base::ErrorKind::InvalidArgument, "sensor marker field {} holds a {}, not a string", k, it->type_name());
    *out = it->get<std::string>();
    return base::Ok();
  };
  BASE_RETURN_IF_ERROR(get("implemenation", &m.Implementation));
  BASE_RETURN_IF_ERROR(get("bucket", &m.Bucket));
  BASE_RETURN_IF_ERROR(get("region", &m.Region));
  BASE_RETURN_IF_ERROR(get("path", &m.Path));
  BASE_RETURN_IF_ERROR(get("last_upload", &m.LastUpload));
  BASE_RETURN_IF_ERROR(get("endpoint", &m.Endpoint));
  return m;
}

// Slashes become underscores, so a/b gives sensors/a_b.json, a file directly below sensors/ and
// not one in a subdirectory.
std::string MarkerKey(const std::string& osPath) {
  std::string p = osPath;
  std::replace(p.begin(), p.end(), '/', '_');
  return "sensors/" + p + ".json";
}

// Expects a key as MarkerKey makes it. The 8 is the length of sensors/, and substr throws on a key
// shorter than that.
base::Status cacheMarkerFile(const std::string& key, const std::string& root, std::string_view data) {
  auto p = objectstore::PathBelow(base::JoinPaths(root, "sensors"), std::string_view(key).substr(8));
  // The first eight characters were cut off unseen, so the prefix is checked here, before anything
  // is written.
  if (!p.ok() || key.rfind("sensors/", 0) != 0) {
    return base::Wrap(p.ok() ? base::Error("not a marker key: " + key) : p.error(),
                      "Failed to create local dir for marker data");
  }
  if (base::Status s = base::MkdirAll(base::DirPath(*p), 0755); !s.ok()) {
    return base::Wrap(s.error(), "Failed to create local dir for marker data");
  }
  if (base::Status s = objectstore::WriteFileReplacing(*p, data, 0644); !s.ok()) {
    return base::Wrap(s.error(), "Failed to write local uid file");
  }
  return base::Ok();
}

// The purpose completes the sentence of the error: "upload to" reads as no bucket to upload to.
base::Status CheckBucketGiven(const objectstore::Configuration& os, std::string_view purpose) {
  // An empty bucket would make the local store the working directory and a
  // cloud store a request for no bucket at all.
  if (os.Bucket.empty()) {
    return base::Errorf("objectstore: no bucket to {}: give -os-bucket (for -os-impl local the directory)",
                        purpose);
  }
  return base::Ok();
}

base::Result<std::unique_ptr<ZIPUploader>> ZIPUploader::NewUploader(const base::Configuration& cfg) {
  base::PlainPrintf("Uploading to: {}", base::FormatPlusV(cfg.OS));
  BASE_RETURN_IF_ERROR(CheckBucketGiven(cfg.OS, "upload to"));
  auto os = objectstore::New(cfg.OS);
  if (!os.ok()) return base::Wrap(os.error(), "objectstore");
  base::Configuration c = cfg;
  // The cleaned copy makes data/ and data the same root for the walks and for the paths of the
  // local copies.
  c.Root = base::CleanPath(cfg.Root);
  return std::unique_ptr<ZIPUploader>(new ZIPUploader(std::move(c), std::move(*os)));
}

// With autoshard the segments lie below every mount point, not below the
// root: walk each of them. The local copies stay below the root.
std::vector<std::string> ZIPUploader::mounts() const {
  std::vector<std::string> m;
  if (cfg_.AutoShard) {
    for (const auto& mp : cfg_.Mountpoints) m.push_back(base::CleanPath(mp));
  }
  // The root is walked when autoshard is off, and also when it is on with no mount points given.
  if (m.empty()) m.push_back(cfg_.Root);
  return m;
}

// Runs until something fails or the context is cancelled; there is no successful return. An error
// in the marker or in the first full walk ends it, while later errors are logged and the loop goes
// on.
base::Status ZIPUploader::Upload(const base::Context& ctx) {
  // Drops old listings, so that the first walk asks the bucket afresh.
  fileCache_.clear();
  if (base::Status s = UploadAndCacheMarker(); !s.ok()) return base::Wrap(s.error(), "upload");
  Count c = UploadAll(ctx);
  if (c.err) return base::Wrap(*c.err, "upload");
  int64_t n = c.n;
  MaybeUploadMarker(n);
  for (;;) {
    // The pace follows the last pass: two or more uploads wait 1 second, one waits 10 and none
    // waits 60.
    auto wait = n >= 2 ? std::chrono::seconds(1) : n == 1 ? std::chrono::seconds(10) : std::chrono::seconds(60);
    // This is the way out of the loop: Delay returns an error once the context is cancelled.
    BASE_RETURN_IF_ERROR(base::Delay(ctx, wait));
    Count r = UploadRecent(ctx);
    if (r.err) base::PlainPrintf("Failed to upload: {}", *r.err);
    // The count is kept even after an error, so segments shipped before it still shorten the wait
    // and renew the marker.
    n = r.n;
    MaybeUploadMarker(n);
  }
}

Count ZIPUploader::UploadAll(const base::Context& ctx) {
  Count total;
  for (const std::string& mount : mounts()) {
    // Only the day directories hold segments; the packet socket, the
    // "indexes" and "sensors" copies and anything else an operator keeps
    // in the root are not the uploader's.
    auto names = base::ListSubdirsSorted(mount);
    // Errors carry the count so far, since the segments of earlier directories are already in the
    // bucket.
    if (!names.ok()) return {total.n, base::Wrap(names.error(), "upload")};
    for (const std::string& name : *names) {
      if (!base::IsDayName(name)) continue;
      Count c = UploadDir(base::JoinPaths(mount, name), ctx);
      total.n += c.n;
      if (c.err) return {total.n, c.err};
    }
  }
  return total;
}

// Takes yesterday as well as today, both in UTC, because a segment begun before midnight may be
// finished after it. At 00:05 on 2024-01-03 the pass covers 2024-01-02 and 2024-01-03.
Count ZIPUploader::UploadRecent(const base::Context& ctx) {
  auto now = std::chrono::system_clock::now();
  std::string days[2] = {base::FormatUTC("%Y-%m-%d", now - std::chrono::hours(24)),
                         base::FormatUTC("%Y-%m-%d", now)};
  Count total;
  for (const std::string& mount : mounts()) {
    for (const std::string& day : days) {
      std::string dir = base::JoinPaths(mount, day);
      // A day without a directory is normal, for example right after midnight, and must not end
      // the pass.
      if (!isDir(dir)) continue;
      Count c = UploadDir(dir, ctx);
      total.n += c.n;
      if (c.err) return {total.n, base::Wrap(*c.err, "upload")};
    }
  }
  return total;
}

Count ZIPUploader::UploadDir(const std::string& dir, const base::Context& ctx) {
  // The day is the directory's own name, however the root is spelt (".",
  // "./x", "x/" or absolute), as the finders and the janitor take it.
  std::string rel = "/" + base::BasePath(dir);
  // With the path sensor and the directory data/2024-01-02, rel is /2024-01-02 and remote is
  // sensor/2024-01-02.
  std::string remote = base::JoinPaths(cfg_.OS.Path, rel);
  auto names = base::ListDirSorted(dir);
  if (!names.ok()) return {0, base::Wrap(names.error(), "Failed to read dir")};
  auto listing = cachedReadDir(remote);
  if (!listing.ok()) return {0, base::Wrap(listing.error(), "Failed to read remote dir")};
  Count c;
  for (const std::string& name : *names) {
    std::string seg = base::JoinPaths(dir, name);
    if (!isSegmentName(name) || isActive(seg)) continue;
    // Joining gives sensor//2024-01-02/ and the file name; CleanPath folds the double slash, so
    // the key can match the listed ones.
    std::string key = base::CleanPath(cfg_.OS.Path + "/" + rel + "/" + zipName(name));
    // Memory and the local copy are asked before the listing, so a segment with a local index is
    // skipped whatever the bucket holds.
    if (alreadyUploaded(key)) continue;
    // cachedReadDir has just filled this entry, so the lookup finds it and does not create an
    // empty one.
    const std::set<std::string>& listed = fileCache_[remote];
    if (listed.count(key)) {
      // An archive whose index never arrived was cut short between the two
      // uploads (a stop, a failed index upload): nothing can serve it, so it
      // is made again rather than taken for one whose local copy is gone.
      if (listed.count(key + ".uids")) {
        // The key is not added to uploadedFiles_, so the counter rises again on each pass that
        // meets this segment.
        metric::Collectors().IncrementCounters("uploaded_pcaps_deleted_zip_indexes_count", 1);
        continue;
      }
      base::PlainPrintf("Archive without its index, uploading again: {}", key);
    }
    base::PlainPrintf("Converting and uploading {} to {}", seg, key);
    UploadResult r = sortAndUploadPCAP(*ostore_, seg, key, cfg_.Root, ctx);
    // Comes before the error check, so that failed uploads are counted as well.
    emitUploadMetrics(r.segmentBytes, r.indexBytes, r.archiveBytes, r.uidsBytes, r.archiveSeconds,
                      r.uidsSeconds);
    if (r.err) {
      base::PlainPrintf("Failed to upload: {} to {}: {}", seg, ostore_->String(), *r.err);
      // Nothing is recorded and c.err stays unset: the other segments go on, and a later pass over
      // this day tries the failed one again.
      continue;
    }
    // Keeps the cached listing in step with the bucket, as it is not read again while it stays
    // cached.
    fileCache_[remote].insert(key);
    fileCache_[remote].insert(key + ".uids");
    uploadedFiles_.insert(key);
    c.n++;
  }
  return c;
}

// A local .uids copy is taken as proof of an earlier upload, which is how a restarted uploader
// knows its work. Once remembered, a key stays known to this object even if the copy is deleted.
bool ZIPUploader::alreadyUploaded(const std::string& key) {
  if (uploadedFiles_.count(key)) return true;
  auto local = checkedLocalUidFilePath(cfg_.Root, key);
  if (local.ok() && base::Exists(*local)) {
    uploadedFiles_.insert(key);
    return true;
  }
  return false;
}

// The pointer leads into fileCache_ and holds until the cache is cleared, by a later miss or by
// the start of Upload.
base::Result<const std::set<std::string>*> ZIPUploader::cachedReadDir(const std::string& remote) {
  auto it = fileCache_.find(remote);
  if (it != fileCache_.end()) return &it->second;
  // Two entries are enough for the loop over yesterday and today. A third directory empties the
  // cache first, so a long walk holds two listings at most, and a new day forces fresh ones.
  if (fileCache_.size() >= 2) fileCache_.clear();
  auto keys = ostore_->ReadDir(base::Context::Background(), remote);
  // A failed listing stores nothing, so the next call asks the store again.
  if (!keys.ok()) return base::Wrap(keys.error(), "Failed to read dir from OS");
  auto& set = fileCache_[remote];
  set.insert(keys->begin(), keys->end());
  return &set;
}

void ZIPUploader::emitUploadMetrics(int64_t segmentBytes, int64_t indexBytes, int64_t archiveBytes,
                                    int64_t uidsBytes, int64_t archiveSeconds, int64_t uidsSeconds) {
  const auto& m = metric::Collectors();
  const std::string impl = cfg_.OS.Implementation;
  metric::Labels l{{"os_impl", impl}};
  // Success is judged by the sizes and not by an error: 5000 archive bytes with 0 index bytes
  // count as a failed upload.
  m.IncrementCountersWithLabels(archiveBytes >= 1 && uidsBytes >= 1 ? "successful_upload_count"
                                                                    : "failed_upload_count",
                                l, 1);
  auto ft = [&](const char* t) { return metric::Labels{{"os_impl", impl}, {"file_type", t}}; };
  m.IncrementCountersWithLabels("uploaded_size", ft("uploaded_index"), static_cast<double>(uidsBytes));
  m.IncrementCountersWithLabels("uploaded_size", ft("original_index"), static_cast<double>(indexBytes));
  m.IncrementCountersWithLabels("uploaded_size", ft("uploaded_pcap"), static_cast<double>(archiveBytes));
  m.IncrementCountersWithLabels("uploaded_size", ft("original_pcap"), static_cast<double>(segmentBytes));
  m.UpdateHistogramsWithLabels("upload_duration", ft("index"), static_cast<double>(uidsSeconds));
  m.UpdateHistogramsWithLabels("upload_duration", ft("pcap"), static_cast<double>(archiveSeconds));
}

// The bucket comes first: if that upload fails, the local marker keeps its old content. Both get
// the same bytes.
base::Status ZIPUploader::UploadAndCacheMarker() {
  std::string key = MarkerKey(cfg_.OS.Path);
  Marker m{cfg_.OS.Implementation, cfg_.OS.Bucket, cfg_.OS.Region, cfg_.OS.Path,
           FormatRFC3339Nano(std::chrono::system_clock::now()), cfg_.OS.Endpoint};
  std::string data = EncodeMarker(m);
  base::StringReader r(data);
  BASE_RETURN_IF_ERROR(ostore_->UploadReader(base::Context::Background(), r, key));
  return cacheMarkerFile(key, cfg_.Root, data);
}

void ZIPUploader::MaybeUploadMarker(int64_t n) {
  // Without new segments the marker stays as it is, so last_upload does not move on idle passes.
  if (n <= 0) return;
  // A failure is logged and not returned; the next pass that ships a segment writes the marker
  // again.
  if (base::Status s = UploadAndCacheMarker(); !s.ok()) {
    base::PlainPrintf("Failed to upload marker: {}", s.error());
  }
}

}  // namespace tier
