// The day directories on the mount points and the sorted indexes in them.
#include <cstdio>

#include "base/dirlist.h"
#include "base/path.h"
#include "retrieval/detail/fsfinder.h"

namespace retrieval {

namespace detail {

bool IsDayName(const std::string& name) {
  int y, m, d;
  return std::sscanf(name.c_str(), "%d-%d-%d", &y, &m, &d) == 3;
}

bool IsSortedSegmentIndex(const std::string& name) {
  return name.ends_with(".index.optimized") && name != "daily.index.optimized";
}

// The sorted segment indexes of the day whose database is `dbPath`.
base::Result<std::vector<std::string>> SortedIndexesBeside(const std::string& dbPath) {
  const std::string day = base::DirPath(dbPath);
  auto names = base::ListDirSorted(day);
  if (!names.ok()) {
    return base::Wrapf(names.error(), "the sorted indexes of {} cannot be listed: {}", day, names.error());
  }
  std::vector<std::string> out;
  for (const auto& n : *names) {
    if (IsSortedSegmentIndex(n)) out.push_back(base::JoinPaths(day, n));
  }
  return out;
}

}  // namespace detail

base::Result<std::vector<std::string>> ListDays(const std::vector<std::string>& mountpoints) {
  std::vector<std::string> days;
  for (const auto& mp : mountpoints) {
    // A name like a day's that is no directory (a stray file) holds nothing
    // to serve; listing it would end the full indexing pass.
    auto names = base::ListSubdirsSorted(mp);
    if (!names.ok()) return base::Wrap(names.error(), "listDays failed");
    for (const auto& n : *names) {
      if (detail::IsDayName(n)) days.push_back(base::JoinPaths(mp, n));
    }
  }
  return days;
}

}  // namespace retrieval
