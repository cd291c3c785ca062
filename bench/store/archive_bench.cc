// Conversion of one segment into its archive: archive MB/s and peak memory,
// beside plain Zstandard over the same bytes in one frame (the baseline).
//   store_archive_bench [segment MiB (1024)] [UIDs (100000)] [dir (/tmp)] [keep]
// With "keep" the work directory (segment, archive, .uids) stays for
// comparing archives between builds.
#include <sys/resource.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "index/index.h"
#include "index/registerstorage.h"
#include "objectstore/objectstore.h"
#include "tier/archive.h"
#include "vfs/pcapformat.h"

namespace {

// Builds a synthetic segment with its index on disk, times its conversion into an archive, then
// times a single Zstandard call over the same bytes held in memory. One running offset ties the
// segment to the index, so records must be written and indexed in the same order. Peak memory is a
// high-water mark of the process that never falls, so it is read once before the conversion and
// again before the baseline allocates its buffers.
long PeakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  size_t nuids = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  std::string base = argc > 3 ? argv[3] : "/tmp";
  bool keep = argc > 4 && std::string(argv[4]) == "keep";
  indexer::RegisterStorage();
  std::string dir = base + "/archive-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/root/2024-01-02");
  std::string seg = dir + "/root/2024-01-02/rull.bench.pcap";

  // Packets of 60 to 1514 bytes: headers that repeat per UID, payload that
  // is half text-like and half random, as captured traffic tends to be.
  std::mt19937_64 rng(42);
  // MiB to bytes: 1024 becomes 1073741824. The loop stops at the first batch that reaches this, so
  // the segment overshoots by less than one batch, at most 4 * (16 + 1514) = 6120 bytes.
  const uint64_t target = uint64_t{mib} << 20;
  std::ofstream out(seg, std::ios::binary);
  out << vfs::PCAPGlobalHeader();
  auto idx = indexer::Get("binary")->GetWriter(seg + ".index");
  if (!idx.ok()) return 1;
  // Index locations are offsets into the file, so counting starts behind the global header.
  uint64_t pos = vfs::kPCAPHeaderSize;
  std::string rec;
  const char* words = "GET /index.html HTTP/1.1\r\nHost: example.org\r\nAccept: */*\r\n";
  size_t nwords = std::strlen(words);
  for (uint64_t i = 0; pos < target; i++) {
    uint64_t u = rng() % nuids;
    // Adding 1000000000 keeps the number at ten digits: u = 7 gives C1000000007abcdefgh.
    std::string uid = "C" + std::to_string(1000000000 + u) + "abcdefgh";
    size_t pkts = 1 + rng() % 4;
    rec.clear();
    for (size_t k = 0; k < pkts; k++) {
      size_t len = 60 + rng() % 1455;
      // The 16-byte PCAP record header: seconds, microseconds, captured length, original length.
      // Packets of one batch share the timestamp i, which rises from batch to batch.
      uint32_t v[4] = {static_cast<uint32_t>(i), 0, static_cast<uint32_t>(len), static_cast<uint32_t>(len)};
      rec.append(reinterpret_cast<const char*>(v), 16);
      for (size_t b = 0; b < len; b++) {
        // The first 54 bytes depend only on u and b, so they repeat for a UID. After them, 64-byte
        // stripes alternate: bytes 54 to 63 are text, 64 to 127 random, 128 to 191 text again.
        if (b < 54) rec.push_back(static_cast<char>((u * 131 + b) & 0xff));
        else if ((b / 64) % 2 == 0) rec.push_back(words[b % nwords]);
        else rec.push_back(static_cast<char>(rng()));
      }
    }
    out.write(rec.data(), static_cast<std::streamsize>(rec.size()));
    // One entry covers the whole batch of 1 to 4 packets, and pos must still be the batch's start
    // here.
    if (!(*idx)->AddUID(uid, indexer::Location{seg, static_cast<int64_t>(pos), static_cast<int64_t>(rec.size())}).ok()) return 1;
    pos += rec.size();
  }
  out.close();
  if (!(*idx)->Close().ok()) return 1;
  std::ofstream(seg + ".index.optimized").close();
  long before = PeakRSSKiB();

  objectstore::Local os(dir + "/bucket");
  auto t0 = std::chrono::steady_clock::now();
  tier::UploadResult r = tier::sortAndUploadPCAP(os, seg, "s/2024-01-02/rull.bench.pcap.zip",
                                                     dir + "/root", base::Context::Background());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long peak = PeakRSSKiB();
  if (r.err) {
    std::fprintf(stderr, "conversion failed: %s\n", r.err->Message().c_str());
    return 1;
  }

  // Baseline: the same bytes through one Zstandard stream at the default level.
  std::vector<char> data(static_cast<size_t>(pos));
  // Loaded before the clock starts, so the baseline time holds compression alone, while the
  // conversion's time includes its file access.
  std::ifstream(seg, std::ios::binary).read(data.data(), static_cast<std::streamsize>(pos));
  std::vector<char> dst(ZSTD_compressBound(data.size()));
  auto b0 = std::chrono::steady_clock::now();
  size_t zn = ZSTD_compress(dst.data(), dst.size(), data.data(), data.size(), ZSTD_CLEVEL_DEFAULT);
  double bsecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - b0).count();

  double mb = static_cast<double>(r.segmentBytes) / 1e6;
  std::printf("segment: %.1f MB, %zu UIDs wanted, archive %.1f MB, .uids %lld B\n", mb, nuids,
              static_cast<double>(r.archiveBytes) / 1e6, static_cast<long long>(r.uidsBytes));
  std::printf("conversion: %.2f s, %.1f MB/s\n", secs, mb / secs);
  std::printf("peak RSS: %.1f MiB (before conversion %.1f MiB; segment %.1f MiB)\n", peak / 1024.0,
              before / 1024.0, static_cast<double>(r.segmentBytes) / (1 << 20));
  std::printf("baseline one-frame zstd: %.2f s, %.1f MB/s (%.1f MB)\n", bsecs, mb / bsecs,
              static_cast<double>(zn) / 1e6);
  if (keep) std::printf("kept: %s\n", dir.c_str());
  else std::filesystem::remove_all(dir);
  return 0;
}
