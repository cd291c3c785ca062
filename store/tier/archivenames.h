// Names shared by everything that ships segments to the object store and by
// everything that looks at what was shipped: the archive name of a segment,
// its object key, and where the local copy of an archive's ".uids" index
// lives. The uploader writes that copy; the janitor takes its existence as
// the sign that a segment was uploaded. Both must form these names the same
// way, so they are formed only here.
//
// Local copies always live below the configured root (not below a mount
// point), by object-store path first and day second:
//   <Root>/indexes/<os path>/<day>/<segment>.pcap.zip.uids
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/plainlog.h"

namespace tier {

// The archive name of a segment name, or nothing for a name that is no
// segment. Plain and S2-compressed segments of one name share one archive
// name; an archive name is returned unchanged.
inline std::optional<std::string> archiveNameOf(std::string_view name) {
  if (name.ends_with(".zip")) return std::string(name);
  if (name.ends_with(".pcap")) return std::string(name) + ".zip";
  if (name.ends_with(".pcap.s2")) {
    return std::string(name.substr(0, name.size() - 3)) + ".zip";
  }
  return std::nullopt;
}

// The same, for callers that only ever pass segment names: anything else is
// a programming error and ends the process.
inline std::string zipName(std::string_view name) {
  auto z = archiveNameOf(name);
  if (!z) base::PlainFatalf("Unexpected pcap filename: {}", name);
  return *z;
}

// The object key of a segment's archive: the object-store path, the day
// directory's name and the archive name.
inline std::string archiveKey(std::string_view osPath, std::string_view day,
                              std::string_view segmentName) {
  return base::JoinPaths(osPath, day, zipName(base::BasePath(segmentName)));
}

// The directory of every local ".uids" copy.
inline std::string localUidRoot(std::string_view root) {
  return base::JoinPaths(root, "indexes");
}

// The local copy of the ".uids" index uploaded beside the archive `key`, for
// keys the store forms itself; checkedLocalUidFilePath (archive.h) also
// makes sure that a key stays below the root.
inline std::string localUidFilePath(std::string_view root, std::string_view key) {
  return base::JoinPaths(localUidRoot(root), std::string(key) + ".uids");
}

// The directory holding the local ".uids" copies of one day's archives.
inline std::string localUidDayDir(std::string_view root, std::string_view osPath,
                                  std::string_view day) {
  return base::JoinPaths(localUidRoot(root), osPath, day);
}

}  // namespace tier
