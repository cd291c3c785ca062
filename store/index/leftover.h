// What stays of a segment that its writer could not finish (the writer
// died, or its files failed): what the segment's index names of it, since
// nothing can find the rest.
#pragma once

#include <string>

#include "base/log.h"

namespace indexer {

enum class Leftover {
  Kept,     // nothing to cut
  Cut,      // cut back to what its index names
  Removed,  // its index names nothing: segment and index are gone
};

// Cuts `segment` back to what its index "<segment>.index" names. The index
// loses what follows its last whole record (a partial record, the padding
// of a direct-I/O flush); a plain segment is cut at the end of the last run
// named, a compressed one at the end of the chunk that holds that run's
// last byte; a segment whose index holds no record, or that has none, goes
// with its index. Runs are in the order they were written, so the last one
// ends furthest into the segment.
Leftover CutSegmentToIndex(const std::string& segment);

// The same for a segment that a writer which died left open, as the
// segment's stale marker "<segment>.index.opened" shows: under the marker's
// lock, so that no one else takes the index meanwhile, it cuts the segment
// back, gives back the blocks the writer allocated ahead to it and its
// index, and removes the marker, logging "Removed stale index marker" and
// what became of the segment ("Cut segment back to what its index names",
// "Removed segment that no index names anything of"). Nothing when the
// marker is not stale (a running writer holds it, or it is gone).
bool FinishLeftOpen(const std::string& segment, const base::Logger& log);

// What the writers of a run that died (killed, crashed) left open under
// `mountPoint`, as their stale index markers in its day directories show:
// FinishLeftOpen for each such segment, so that each is cut back to what
// its index names (a segment whose index names nothing goes), the blocks
// allocated ahead to it and its index are given back, and the marker goes
// (the index is then finished, and the janitor and the finder take it as
// such). Segments without a marker are left as they are; a mount point
// that does not exist yet holds nothing to finish.
void FinishAllLeftOpen(const std::string& mountPoint, const base::Logger& log);

}  // namespace indexer
