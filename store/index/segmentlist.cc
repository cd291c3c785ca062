/*
 * Reads a segment list line by line into a map from number to path, and fails the whole list at
 * the first overlong line or malformed number rather than return part of it.
 */
#include "index/segmentlist.h"

#include <cerrno>
#include <fstream>
#include <string_view>

#include "base/path.h"

namespace indexer {

namespace {

constexpr size_t kLongestLine = 64 * 1024;

// The segment number of a line: digits only, at most 65535.
bool SegmentNumber(std::string_view text, uint16_t* out) {
  if (text.empty()) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so v stays below 65535 * 10 + 10 and cannot wrap, however many
    // digits follow.
    if (v > 0xFFFF) return false;
  }
  *out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

base::Result<std::map<uint16_t, std::string>> ReadSegmentList(const std::string& listPath) {
  std::ifstream in(listPath);
  if (!in) return base::SysError("open " + listPath, errno);
  const std::string dir = base::DirPath(listPath);
  std::map<uint16_t, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kLongestLine) {
      return base::Errorf("segment list {}: a line is longer than 64 KiB", listPath);
    }
    // The first blank alone splits the line: "3 c d.pcap" names "c d.pcap", and a line that starts
    // with a blank has an empty number and fails.
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string_view num = std::string_view(line).substr(0, blank);
    uint16_t n = 0;
    if (!SegmentNumber(num, &n)) {
      return base::Errorf("segment list {}: segment number \"{}\" is not a decimal number from 0 to 65535",
                          listPath, num);
    }
    // A number listed twice keeps its last name.
    out[n] = base::JoinPaths(dir, line.substr(blank + 1));
  }
  return out;
}

}  // namespace indexer
