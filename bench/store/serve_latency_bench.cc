// Serving one UID from the archives on the local object store (the
// object-store finder) beside serving it from the segment on local disk (the
// local-disk finder): p50 and p99 of GetFile plus reading the whole stream,
// and their ratio. The same segment feeds both: written with its index and
// the day's UID database, then converted and shipped as the uploader does.
//   store_serve_latency_bench [segment MiB (64)] [UIDs (10000)] [requests (2000)] [dir (/tmp)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "index/index.h"
#include "index/registerstorage.h"
#include "objectstore/objectstore.h"
#include "retrieval/finder.h"
#include "retrieval/fsfinder.h"
#include "retrieval/osfinder.h"
#include "tier/archive.h"
#include "uidindex/uidindex.h"
#include "vfs/pcapformat.h"

namespace {

// Builds one segment with its index, sorted index and UID database, turns it into an archive in a
// local object store, and times how long each of two finders takes to hand out whole UIDs. main
// works in strict order, since each stage reads files that the stage before has closed. Serve
// copies one UID's stream into a Sink, and Measure times that over a list of UIDs. Before any
// timing, both finders must return identical bytes for three UIDs.
class Sink : public base::Writer {
 public:
  base::IOResult Write(base::Bytes d) override {
    if (keep) s.append(reinterpret_cast<const char*>(d.data()), d.size());
    n += d.size();
    return {d.size(), std::nullopt};
  }
  // Off while timing, when bytes are only counted; switched on where the two streams are compared.
  bool keep = false;
  std::string s;
  size_t n = 0;
};

// The large base keeps the number at ten digits, so UIDs have equal length and sort in numeric
// order: 5 gives C1000000005srvlat.
std::string UID(uint64_t u) { return "C" + std::to_string(1000000000 + u) + "srvlat"; }

struct Figures {
  double p50, p99;
};

template <typename F>
Figures Measure(const std::vector<uint64_t>& picks, F&& serve) {
  std::vector<double> us;
  us.reserve(picks.size());
  for (uint64_t u : picks) {
    auto t0 = std::chrono::steady_clock::now();
    // A failed request ends the whole process, so the percentiles never include one. Building the
    // UID string falls inside the timed span for both finders alike.
    if (!serve(UID(u))) {
      std::fprintf(stderr, "serving %s failed\n", UID(u).c_str());
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // With 2000 requests p50 reads element 1000 of the sorted times and p99 element 1980.
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  return {at(0.50), at(0.99)};
}

bool Serve(retrieval::Finder& f, const std::string& uid, Sink* sink) {
  auto s = f.GetFile(uid);
  if (!s.ok()) return false;
  base::IOResult r = base::Copy(*sink, **s);
  (void)(*s)->Close();
  // 24 bytes is the pcap header alone, so a stream without packets counts as a failure.
  return r.ok() && r.n > 24;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  uint64_t nuids = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  size_t requests = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2000;
  std::string base = argc > 4 ? argv[4] : "/tmp";
  indexer::RegisterStorage();
  retrieval::RegisterReadKinds();
  std::string dir = base + "/serve-latency-bench-" + std::to_string(::getpid());
  std::string root = dir + "/root";
  std::string day = root + "/2024-03-01";
  std::filesystem::create_directories(day);
  std::string seg = day + "/rull.bench_00.pcap";

  // Every UID gets runs at random places in the segment, as interleaved
  // connections do.
  std::mt19937_64 rng(11);
  const uint64_t target = uint64_t{mib} << 20;
  std::ofstream out(seg, std::ios::binary);
  out << vfs::PCAPGlobalHeader();
  auto idx = indexer::Get("binary")->GetWriter(seg + ".index");
  if (!idx.ok()) return 1;
  // The header is already in the file, so the first record starts right behind it.
  uint64_t pos = vfs::kPCAPHeaderSize;
  std::string rec;
  for (uint64_t i = 0; pos < target; i++) {
    // The first nuids records give each UID one packet, and later ones go to random UIDs. This
    // needs room in the segment: 10,000 records of at most 1530 bytes take 15.3 MB of the default
    // 64 MiB.
    uint64_t u = i < nuids ? i : rng() % nuids;
    size_t len = 60 + rng() % 1455;
    rec.clear();
    // The pcap record header: seconds, microseconds, captured length and original length. Using
    // the record number as seconds makes the timestamps rise through the file.
    uint32_t v[4] = {static_cast<uint32_t>(i), 0, static_cast<uint32_t>(len), static_cast<uint32_t>(len)};
    rec.append(reinterpret_cast<const char*>(v), 16);
    // The first 54 bytes depend only on the UID and the position, so they repeat in all packets of
    // a UID; the rest is drawn at random from 40 values.
    for (size_t b = 0; b < len; b++) rec.push_back(static_cast<char>(b < 54 ? (u * 131 + b) : rng() % 40 + 'a'));
    out.write(rec.data(), static_cast<std::streamsize>(rec.size()));
    // The location covers the 16-byte record header as well as the packet, and pos moves on only
    // after it has been noted.
    if (!(*idx)->AddUID(UID(u), indexer::Location{seg, static_cast<int64_t>(pos), static_cast<int64_t>(rec.size())}).ok()) return 1;
    pos += rec.size();
  }
  // Closed before the conversion reads the segment, so that no buffered records are missing from
  // it.
  out.close();
  if (!(*idx)->Close().ok()) return 1;
  {
    auto r = indexer::GetReader(seg + ".index");
    // The sorted copy is made from the finished index and is in turn what the UID database takes
    // in below.
    if (!r.ok() || !(*r)->Optimize(seg + ".index.optimized").ok()) return 1;
    (void)(*r)->Close();
  }
  {
    auto db = uidindex::New(day + "/day.index.pdb", {64 << 20, 2 << 20});
    if (!db.ok() || !(*db)->IndexIndex(seg + ".index.optimized").ok()) return 1;
    (void)(*db)->Finalize();
  }

  base::Configuration cfg;
  cfg.Root = root;
  cfg.Mountpoints = {root};
  cfg.OS = {"local", dir + "/bucket", "", "sensor", ""};
  cfg.HTTPBind = "";
  objectstore::Local os(cfg.OS.Bucket);
  // The key starts with the same "sensor" prefix that cfg.OS and the JSON file below carry; change
  // them together.
  tier::UploadResult up = tier::sortAndUploadPCAP(os, seg, "sensor/2024-03-01/rull.bench_00.pcap.zip", root,
                                                      base::Context::Background());
  if (up.err) {
    std::fprintf(stderr, "conversion failed: %s\n", up.err->Message().c_str());
    return 1;
  }
  std::filesystem::create_directories(root + "/sensors");
  std::ofstream(root + "/sensors/sensor.json")
      << "{\"implemenation\":\"local\",\"bucket\":\"" << cfg.OS.Bucket << "\",\"path\":\"sensor\"}";

  auto fs = retrieval::NewFSFinder(cfg);
  retrieval::OSFinder osf(cfg);
  if (!fs->Refresh().ok() || !osf.Refresh().ok()) {
    std::fprintf(stderr, "refresh failed\n");
    return 1;
  }
  // Both must hand out the same capture.
  for (uint64_t u : {uint64_t{0}, nuids / 2, nuids - 1}) {
    Sink a, b;
    a.keep = b.keep = true;
    if (!Serve(*fs, UID(u), &a) || !Serve(osf, UID(u), &b) || a.s != b.s) {
      std::fprintf(stderr, "the finders disagree on %s\n", UID(u).c_str());
      return 1;
    }
  }
  std::vector<uint64_t> picks(requests);
  // Drawn once, so that both finders serve the same UIDs in the same order, in the warm-up and in
  // the measured pass.
  for (uint64_t& p : picks) p = rng() % nuids;
  Sink sink;
  // One warm-up pass each, so both read from the page cache.
  Measure(picks, [&](const std::string& u) { return Serve(*fs, u, &sink); });
  Measure(picks, [&](const std::string& u) { return Serve(osf, u, &sink); });
  Figures local = Measure(picks, [&](const std::string& u) { return Serve(*fs, u, &sink); });
  Figures arch = Measure(picks, [&](const std::string& u) { return Serve(osf, u, &sink); });
  // Decimal units: a 64 MiB segment prints as about 67.1 MB, and with 10,000 UIDs as 6.7 KB each.
  std::printf("segment %.1f MB, %llu UIDs, %zu requests, %.1f KB per UID\n", static_cast<double>(pos) / 1e6,
              static_cast<unsigned long long>(nuids), requests, static_cast<double>(pos) / 1e3 / static_cast<double>(nuids));
  std::printf("local disk   p50 %8.1f us   p99 %8.1f us\n", local.p50, local.p99);
  std::printf("archive      p50 %8.1f us   p99 %8.1f us\n", arch.p50, arch.p99);
  // Archive time over local time, so above 1 the archive is slower: 300 us against 200 us prints
  // 1.50.
  std::printf("ratio        p50 %8.2f      p99 %8.2f\n", arch.p50 / local.p50, arch.p99 / local.p99);
  // Removes only the directory named after this process, not the base directory given on the
  // command line.
  std::filesystem::remove_all(dir);
  return 0;
}
