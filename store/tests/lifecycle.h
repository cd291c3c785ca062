// Shared by the janitor's and the try-out receiver's tests: a metric collector
// that keeps what it is given (its one instance, Metrics(), is registered by
// lifecycle_main.cc), trees of real segments written through the write path,
// and file ages.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "index/registerstorage.h"
#include "ingest/packet.h"
#include "ingest/packetwriter.h"
#include "metric/metrics.h"
#include "tests/config.h"

namespace lifecycletest {

// Builds real input for tests and keeps the metrics they cause in memory. Values land in one
// mutex-guarded map: counters and histograms go through Add, gauges through Set, and tests read
// them back with Get or Has. On the disk side, WriteSegment runs MakeRecord's packets through a
// real packet writer, AgeTree then backdates the result, and Files and SizeOf inspect what
// remains. Nothing here clears the map, so values carry over between tests in one process, and a
// test should compare against a reading taken beforehand.
class RecordingCollector : public metric::metricsCollector {
 public:
  // Labels are appended in the order the container yields them: name "n" with a=1 and b=2 becomes
  // "n|a=1|b=2". Tests must build the same key to find a labelled value.
  static std::string Key(const std::string& name, const metric::Labels& l) {
    std::string k = name;
    for (const auto& [a, b] : l) k += "|" + a + "=" + b;
    return k;
  }
  void incrementCounter(const std::string& n, double v) override { Add(n, v); }
  void incrementCounterWithLabels(const std::string& n, const metric::Labels& l, double v) override {
    Add(Key(n, l), v);
  }
  void setGauge(const std::string& n, double v) override { Set(n, v); }
  void setGaugeWithLabels(const std::string& n, const metric::Labels& l, double v) override {
    Set(Key(n, l), v);
  }
  // The observed value is dropped; a histogram keeps only its number of updates, under the name
  // plus "#count".
  void updateHistogram(const std::string& n, double) override { Add(n + "#count", 1); }
  void updateHistogramWithLabels(const std::string& n, const metric::Labels& l, double) override {
    Add(Key(n, l) + "#count", 1);
  }
  double Get(const std::string& k) {
    std::lock_guard<std::mutex> lock(mu_);
    // Looks up with find, since operator[] would insert the key and make a later Has return true.
    // An absent key reads as 0, so only Has tells it from a stored 0.
    auto it = values_.find(k);
    return it == values_.end() ? 0 : it->second;
  }
  bool Has(const std::string& k) {
    std::lock_guard<std::mutex> lock(mu_);
    return values_.count(k) != 0;
  }

 private:
  void Add(const std::string& k, double v) {
    std::lock_guard<std::mutex> lock(mu_);
    values_[k] += v;
  }
  void Set(const std::string& k, double v) {
    std::lock_guard<std::mutex> lock(mu_);
    values_[k] = v;
  }
  std::mutex mu_;
  std::map<std::string, double> values_;
};

// The one collector of the test process, added before any test runs.
RecordingCollector& Metrics();

inline ingest::PacketPtr MakeRecord(const std::string& uid, size_t bytes, uint32_t sec = 1700000000) {
  auto p = ingest::NewPacket();
  p->UID = uid;
  p->Pkts = 1;
  // Room is reserved before data() is taken, because the bytes are written through the raw pointer
  // and SetSize declares them only at the end.
  p->Data.Reserve(24 + bytes);
  uint8_t* d = p->Data.data();
  std::memset(d, 0, 24 + bytes);
  uint32_t caplen = static_cast<uint32_t>(bytes);
  std::memcpy(d, &sec, 4);
  // Both length words get the same value, so the packet counts as captured whole. Bytes 4 to 15
  // stay zero from the memset.
  std::memcpy(d + 16, &caplen, 4);
  std::memcpy(d + 20, &caplen, 4);
  // A repeatable pattern, cut to 8 bits: with a 16-character UID byte 0 is 16, byte 1 is 23 and
  // byte 35 is 261 - 256 = 5. UIDs of equal length get equal payloads.
  for (size_t i = 0; i < bytes; ++i) d[24 + i] = static_cast<uint8_t>(i * 7 + uid.size());
  p->Data.SetSize(24 + bytes);
  p->receivedAt = std::chrono::steady_clock::now();
  return p;
}

// One finished segment below `mountPoint` named by time `t`, holding one
// record of `bytes` bytes per UID; returns the segment's path.
inline std::string WriteSegment(const std::string& mountPoint, std::chrono::system_clock::time_point t,
                                const std::vector<std::string>& uids, size_t bytes, bool close = true,
                                std::unique_ptr<ingest::PacketWriter>* keep = nullptr) {
  indexer::RegisterStorage();
  base::Configuration cfg = storetest::Defaults();
  cfg.Root = mountPoint;
  cfg.Mountpoints = {mountPoint};
  auto pw = ingest::NewPacketWriter(cfg, 0);
  if (!pw.ok()) throw std::runtime_error(pw.error().Message());
  (*pw)->now = [t] { return t; };
  for (const auto& u : uids) {
    auto rec = MakeRecord(u, bytes);
    base::Status s = (*pw)->WritePacketData(*rec);
    if (!s.ok()) throw std::runtime_error(s.error().Message());
  }
  // Taken while the writer is still held here; after the move into `keep` below, *pw is null.
  std::string name = (*pw)->segmentWriter().Name();
  if (close) {
    base::Status s = (*pw)->Close();
    if (!s.ok()) throw std::runtime_error(s.error().Message());
  } else {
    // An open segment is flushed so its records can be read while the writer lives on in `keep`.
    // Without `keep` the writer is destroyed on return.
    base::Status s = (*pw)->Flush();
    if (!s.ok()) throw std::runtime_error(s.error().Message());
    if (keep) *keep = std::move(*pw);
  }
  return name;
}

// Sets the modification time of everything below `dir` to `age` ago.
inline void AgeTree(const std::string& dir, std::chrono::seconds age) {
  auto t = std::chrono::system_clock::now() - age;
  timespec ts[2];
  // Fractions of a second are dropped, so files can come out up to a second older than `age`, not
  // younger.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  ts[0].tv_sec = ts[1].tv_sec = secs;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  // The iterator does not yield `dir` itself, hence the separate call after the loop. Links are
  // stamped themselves, not their targets.
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    ::utimensat(AT_FDCWD, e.path().c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  ::utimensat(AT_FDCWD, dir.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// Relative names of the regular files below `dir`, in name order.
inline std::vector<std::string> Files(const std::string& dir, const std::string& suffix = "") {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(e.path(), dir).string();
    // The length check comes first because the subtraction is unsigned and would wrap for a name
    // shorter than the suffix.
    if (suffix.empty() || (rel.size() >= suffix.size() && rel.compare(rel.size() - suffix.size(), suffix.size(), suffix) == 0)) {
      out.push_back(rel);
    }
  }
  // Directory iteration order is unspecified; sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

inline int64_t SizeOf(const std::string& dir, const std::vector<std::string>& suffixes) {
  int64_t n = 0;
  for (const auto& f : Files(dir)) {
    for (const auto& s : suffixes) {
      if (f.size() >= s.size() && f.compare(f.size() - s.size(), s.size(), s) == 0) {
        n += static_cast<int64_t>(std::filesystem::file_size(dir + "/" + f));
        // Stops at the first match, so a file that fits two suffixes is counted once.
        break;
      }
    }
  }
  return n;
}

}  // namespace lifecycletest
