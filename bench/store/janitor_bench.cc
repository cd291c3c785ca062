// One janitor cycle over 20,000 segments in 30 day directories (each with
// its index and sorted copy): wall time and the memory the cycle adds,
// beside a bare recursive walk that stats every file (the baseline no
// cycle can beat, since the cycle must look at every file at least once).
//
//   store_janitor_bench [DIR]   (default: a fresh directory in /dev/shm, so that the file
// system is not what is measured)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/config.h"
#include "base/log.h"
#include "janitor/janitor.h"
#include "tests/config.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

long PeakKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void Touch(const std::string& path, size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : (fs::path(fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path()) / ("janitor-bench-" + std::to_string(::getpid()))).string();
  constexpr int kDays = 30, kSegments = 20000;
  fs::create_directories(root);
  for (int d = 0; d < kDays; ++d) {
    char day[32];
    std::snprintf(day, sizeof day, "2024-01-%02d", d + 1);
    fs::create_directories(root + "/" + day);
    for (int i = d; i < kSegments; i += kDays) {
      char name[96];
      std::snprintf(name, sizeof name, "%s/%s/rull.%s_%02d:%02d:%02d.000_00.pcap", root.c_str(), day, day,
                    i / 3600 % 24, i / 60 % 60, i % 60);
      Touch(name, 1024);
      Touch(std::string(name) + ".index", 40);
      Touch(std::string(name) + ".index.optimized", 40);
    }
  }
  base::SetLogLevel(base::Level::Info);
  base::Configuration cfg = storetest::Defaults();
  cfg.Root = root;
  cfg.Mountpoints = {root};
  cfg.FlushInterval = std::chrono::seconds(0);

  auto t0 = Clock::now();
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    ++files;
  }
  double walk = std::chrono::duration<double>(Clock::now() - t0).count();

  janitor::Janitor j(cfg);
  long rss0 = RssKiB(), peak0 = PeakKiB();
  // No water-mark exceeded: measurement, gauges, orphan pass and index
  // maintenance over every file.
  t0 = Clock::now();
  j.RunOnce();
  double idle = std::chrono::duration<double>(Clock::now() - t0).count();
  long peak1 = PeakKiB();
  // Under pressure: 1 % of the segment data to free, oldest first.
  cfg.DiskHighWaterMarkMegabytes = 20;
  janitor::Janitor pressed(cfg);
  t0 = Clock::now();
  pressed.RunOnce();
  double busy = std::chrono::duration<double>(Clock::now() - t0).count();
  long peak2 = PeakKiB();

  std::printf("files: %zu in %d day directories (%d segments)\n", files, kDays, kSegments);
  std::printf("baseline walk with lstat:     %8.3f s\n", walk);
  std::printf("janitor cycle, no pressure:   %8.3f s  (%.2fx the walk)\n", idle, idle / walk);
  std::printf("janitor cycle, under pressure:%8.3f s\n", busy);
  std::printf("memory: RSS before %ld KiB, peak growth %ld KiB (%.1f bytes per file)\n", rss0,
              std::max(peak1, peak2) - std::max(peak0, rss0),
              static_cast<double>(std::max(peak1, peak2) - std::max(peak0, rss0)) * 1024.0 / static_cast<double>(files));
  if (argc <= 1) fs::remove_all(root);
  return 0;
}
