// The sweep at a receiver's start over what the writers of a run that died
// left open.
#include <string>
#include <string_view>

#include "base/dirlist.h"
#include "base/path.h"
#include "index/leftover.h"

namespace indexer {

void FinishAllLeftOpen(const std::string& mountPoint, const base::Logger& log) {
  auto days = base::ListDirSorted(mountPoint);
  if (!days.ok()) return;  // a new mount point; nothing left behind
  constexpr std::string_view kMarker = ".index.opened";
  for (const auto& day : *days) {
    if (day.empty() || day[0] < '0' || day[0] > '9') continue;
    std::string dir = base::JoinPaths(mountPoint, day);
    auto names = base::ListDirSorted(dir);
    if (!names.ok()) continue;
    for (const auto& n : *names) {
      if (!n.ends_with(kMarker)) continue;
      FinishLeftOpen(base::JoinPaths(dir, n.substr(0, n.size() - kMarker.size())), log);
    }
  }
}

}  // namespace indexer
