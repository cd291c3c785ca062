// The segment list beside a daily index ("<index>.segments"): one line per
// segment, "<number> <name>", the name relative to the list's directory.
// The daily index writer makes it and the daily index and the daily archive
// index (".uids") readers read it, through ReadSegmentList alone.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"

namespace indexer {

// Number to segment path. A number is one or more decimal digits (no sign)
// with a value from 0 to 65535; a line without a blank names nothing and is
// passed over; a line longer than 64 KiB fails the whole list.
base::Result<std::map<uint16_t, std::string>> ReadSegmentList(const std::string& listPath);

}  // namespace indexer
