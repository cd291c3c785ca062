// The store's one settings record, filled once from the command line and
// handed by value to every subcommand and component, plus the declaration
// of its command-line options and the settings derived after parsing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/valuefmt.h"

namespace dashopt {
class FlagSet;
}

namespace base {

using Duration = std::chrono::nanoseconds;

// The object store that finished segments are shipped to.
struct ObjectStoreConfiguration {
  std::string Implementation;  // "s3", "gcs", "azure" or "local"
  std::string Bucket;          // empty: no uploader runs
  std::string Region;
  std::string Path;
  std::string Endpoint;
};

// Segment rotation limits.
struct SegmentConfiguration {
  int64_t MaxSizeBytes = 0;
  Duration MaxAge{0};  // also the default retrieval SLA and the sync period
};

// Settings of the per-day UID database's key-value store.
struct UIDStoreConfiguration {
  int64_t BytesPerSync = 0;
  int64_t MemTableSize = 0;
  // No option: a process that only reads (search) sets it, so that it opens
  // every day database read-only, changes none and creates none.
  bool ReadOnly = false;
};

struct Configuration {
  std::string Root;
  std::string PKTBind;
  std::string HTTPBind;  // empty disables the HTTP API
  int64_t DiskHighWaterMarkPercent = 0;
  int64_t DiskHighWaterMarkMegabytes = 0;
  int64_t DiskMaxPCAPKeepMegabytes = 0;
  std::string FS;  // "direct" or "s2"
  std::string IO;  // "direct" selects O_DIRECT; anything else is buffered
  std::string Finder;
  ObjectStoreConfiguration OS;
  SegmentConfiguration Segments;
  UIDStoreConfiguration UIDStore;
  bool AutoShard = false;
  std::vector<std::string> Mountpoints;  // filled after parsing
  std::string IndexerStrategy;
  Duration FlushInterval{0};  // no option; 30s after parsing
  bool SyncFull = false;
  Duration CleanupInterval{0};
  bool PrometheusEnable = false;
  std::string PrometheusBind;
  bool TryoutModeEnable = false;  // accepted; nothing depends on it
  int64_t NumWriters = 0;         // writer tasks per mount point, at least 1
  Duration RetrievalSla{0};
  int64_t RecvBufferSize = 0;
  int64_t WriterBufferSize = 0;
  // Access to the packet socket: its permission bits and the group that owns
  // it (empty: the process's group). Only that user and group may write
  // records, since anyone who can write can fill the disks.
  int64_t PKTSocketMode = 0;
  std::string PKTSocketGroup;
};

// Declares the program's options over `cfg` (setting the defaults) and the
// option "debug" over `debug`. The packet-socket mode option is kept as its
// text in `socket_mode_text` and read as octal by DeriveSettings.
void DeclareOptions(dashopt::FlagSet& fs, Configuration* cfg, bool* debug,
                    std::string* socket_mode_text);

// A start-up check that failed: the fatal log line's message and, when the
// failure has one, the error behind it.
struct StartupFailure {
  std::string message;
  std::optional<Error> cause;
};

// The settings that depend on others, in order: the retrieval SLA (0 takes
// the segment age), the flush interval (30s), the SLA check, the writer
// count, the packet-socket mode, and the mount points (auto-shard or Root).
std::optional<StartupFailure> DeriveSettings(Configuration* cfg,
                                             const std::string& socket_mode_text);

// The group id that PKTSocketGroup names: a group name or a decimal id;
// empty gives the process's effective group.
Result<gid_t> LookupSocketGroup(const std::string& group);

// "%+v" form: every field by name, nested records in braces.
PrintValue ToPrintValue(const ObjectStoreConfiguration& c);
PrintValue ToPrintValue(const SegmentConfiguration& c);
PrintValue ToPrintValue(const UIDStoreConfiguration& c);
PrintValue ToPrintValue(const Configuration& c);

}  // namespace base
