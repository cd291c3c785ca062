/*
 * Turns the command line into the settings record and prints that record. DeclareOptions ties each
 * option to a field, DeriveSettings then runs on the parsed values to fill in what depends on them
 * and to refuse what cannot work, and the ToPrintValue overloads render the result. The socket's
 * mode takes a detour as text, because its digits are octal. LookupSocketGroup stands apart from
 * the record: it turns the group setting into an id when called and stores nothing.
 */
#include "base/config.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "base/dirlist.h"
#include "base/path.h"
#include "dashopt/dashopt.h"
#include "valuetext/valuetext.h"

namespace base {

using std::chrono::minutes;
using std::chrono::seconds;

// The option set is handed the addresses of these fields, so the record, the flag and the mode
// text must stay where they are until parsing is over.
void DeclareOptions(dashopt::FlagSet& fs, Configuration* c, bool* debug,
                    std::string* socket_mode_text) {
  fs.BoolVar(&c->AutoShard, "autoshard", false, "autoshard based on /tidehoard/DATA- directories");
  fs.StringVar(&c->Root, "root", "data/", "root data directory");
  fs.StringVar(&c->FS, "fs", "direct",
               "either direct or s2, direct uses no compression and s2 uses snappy compression");
  fs.StringVar(&c->PKTBind, "pkt-bind", "/run/skerry-ulk", "bind to this unix socket");
  fs.StringVar(socket_mode_text, "pkt-socket-mode", "0660",
               "permission bits (octal) of the unix socket; only its owner and group can send "
               "packets");
  fs.StringVar(&c->PKTSocketGroup, "pkt-socket-group", "",
               "group (name or number) owning the unix socket; empty means the process's group");
  fs.StringVar(&c->HTTPBind, "http-bind", ":8080", "bind to address");
  fs.Int64Var(&c->DiskHighWaterMarkPercent, "disk-percent", 0, "Disk High water-mark percent");
  fs.Int64Var(&c->DiskHighWaterMarkMegabytes, "disk-megabytes", 0,
              "Disk High water-mark megabytes");
  fs.Int64Var(&c->DiskMaxPCAPKeepMegabytes, "disk-keep-maximum-pcap-megabytes", 0,
              "Maximum pcap files we should keep in megabytes");
  fs.StringVar(&c->Finder, "finder", "fs", "Finder Implementation");
  fs.StringVar(&c->OS.Implementation, "os-impl", "s3", "Object Storage Implementation");
  fs.StringVar(&c->OS.Region, "os-region", "us-east-2", "Object Storage Region");
  fs.StringVar(&c->OS.Bucket, "os-bucket", "", "Object Storage Bucket");
  fs.StringVar(&c->OS.Path, "os-path", "sensor", "Object Storage Path");
  fs.StringVar(&c->OS.Endpoint, "os-endpoint", "", "Object Storage Endpoint");
  // 1 << 30 is 1073741824 bytes, or 1 GiB.
  fs.Int64Var(&c->Segments.MaxSizeBytes, "segment-bytes", int64_t{1} << 30,
              "Max size of segment file in bytes");
  fs.DurationVar(&c->Segments.MaxAge, "segment-age", minutes(30), "Max age of segment file");
  fs.StringVar(&c->IndexerStrategy, "indexer-strategy", "segmented",
               "Indexer Strategy. segmented or daily.");
  fs.BoolVar(&c->SyncFull, "sync-full", false, "Sync indexes from object store and exit");
  fs.DurationVar(&c->CleanupInterval, "cleanup-interval", seconds(11),
                 "cleanup interval is the time between each cleanup run");
  fs.StringVar(&c->IO, "io", "buffered",
               "IO Implementation, buffered or direct. Direct uses O_DIRECT and bypasses the "
               "kernel page cache");
  fs.Int64Var(&c->RecvBufferSize, "recv-buffer-size", 4096, "Receive buffer size in bytes");
  fs.Int64Var(&c->NumWriters, "num-writers", 1, "Number of writers per mountpoint");
  fs.Int64Var(&c->WriterBufferSize, "writer-buffer-size", 655360, "Writer buffer size in bytes");
  // 64 << 20 is 67108864 bytes, or 64 MiB; the memory table below gets 2 MiB the same way.
  fs.Int64Var(&c->UIDStore.BytesPerSync, "uidstore-bytes-per-sync", int64_t{64} << 20,
              "UID database: bytes written between syncs of its files");
  fs.Int64Var(&c->UIDStore.MemTableSize, "uidstore-memtable-size", int64_t{2} << 20,
              "UID database: memory table size in bytes");
  fs.DurationVar(&c->RetrievalSla, "retrieval-sla", minutes(1),
                 "retrieval sla is the maximum time we wait for a packet to become retrievable");
  fs.BoolVar(&c->PrometheusEnable, "prometheus-enable", false,
             "enable prometheus metrics collection");
  fs.StringVar(&c->PrometheusBind, "prometheus-bind", ":3000", "bind to address for prometheus");
  fs.BoolVar(&c->TryoutModeEnable, "tryout", false, "enable tryout mode");
  fs.BoolVar(debug, "debug", false, "sets log level to debug");
}

// Stops at the first failure and leaves in the record what was set up to then. The mount points
// are touched only after the other checks have passed.
std::optional<StartupFailure> DeriveSettings(Configuration* cfg,
                                             const std::string& socket_mode_text) {
  // Has to come before the comparison with the flush interval. An explicit 0 with the default
  // segment age gives 30 minutes; without the option the value is one minute and stays.
  if (cfg->RetrievalSla.count() == 0) cfg->RetrievalSla = cfg->Segments.MaxAge;
  if (cfg->FlushInterval.count() == 0) cfg->FlushInterval = seconds(30);
  // Equal values pass: with a 30s flush interval an SLA of 30s is accepted and one of 29s is
  // refused.
  if (cfg->RetrievalSla < cfg->FlushInterval) {
    return StartupFailure{"Flush interval must be less than retrieval sla", std::nullopt};
  }
  // Records are spread over the writers by a modulo of their count.
  if (cfg->NumWriters < 1) {
    return StartupFailure{
        "Number of writers per mountpoint (num-writers) must be at least 1, got " +
            std::to_string(cfg->NumWriters),
        std::nullopt};
  }
  uint64_t mode = 0;
  // The empty text has no digit outside 0 to 7 either, so it needs a test of its own.
  bool octal = !socket_mode_text.empty() &&
               socket_mode_text.find_first_not_of("01234567") == std::string::npos;
  if (octal) {
    for (char ch : socket_mode_text) {
      // "0660" goes through 0, 6, 54 and 432, which is 0660 in octal. Leading zeros add nothing,
      // so "660" gives the same.
      mode = mode * 8 + static_cast<uint64_t>(ch - '0');
      // Leaves as soon as the value is out of range, so that a long run of digits cannot overflow
      // and wrap round to a small, acceptable mode.
      if (mode > 07777) break;
    }
  }
  // Refuses the set-id and sticky bits as well: "1777" is good octal but exceeds 0777.
  if (!octal || mode > 0777) {
    return StartupFailure{"pkt-socket-mode must be octal permission bits from 0 to 0777, got " +
                              valuetext::Quote(socket_mode_text),
                          std::nullopt};
  }
  cfg->PKTSocketMode = static_cast<int64_t>(mode);

  // Emptied first, so a second call on the same record does not add the mount points twice.
  cfg->Mountpoints.clear();
  if (!cfg->AutoShard) {
    cfg->Mountpoints.push_back(cfg->Root);
    return std::nullopt;
  }
  auto names = ListDirSorted(cfg->Root);
  if (!names.ok()) return StartupFailure{"Failed to discover data dirs", names.error()};
  for (const auto& name : *names) {
    // rfind with position 0 can match only at the start, which makes it a prefix test: "DATA-1" is
    // taken, "OLD-DATA-1" is not.
    if (name.rfind("DATA-", 0) == 0) cfg->Mountpoints.push_back(JoinPaths(cfg->Root, name, "skerrow"));
  }
  // With auto-shard on there is no falling back to Root; finding no shard ends the start-up.
  if (cfg->Mountpoints.empty()) {
    return StartupFailure{"Failed to discover any mountpoints.", std::nullopt};
  }
  return std::nullopt;
}

// The name is looked up before the text is tried as a number, so a group whose name is all digits
// wins over the id of that value.
Result<gid_t> LookupSocketGroup(const std::string& group) {
  if (group.empty()) return ::getegid();
  // Holds the strings that the entry points to, so it must outlive the use of the entry; only the
  // numeric id leaves this function.
  std::vector<char> buf(16384);
  struct group g {};
  struct group* found = nullptr;
  // The error comes back as the return value, not in errno. A group that does not exist is
  // normally 0 with a null result, so both have to be checked.
  int rc = ::getgrnam_r(group.c_str(), &g, buf.data(), buf.size(), &found);
  if (rc == 0 && found != nullptr) return found->gr_gid;
  if (group.find_first_not_of("0123456789") == std::string::npos) {
    // The largest id is one below the all-ones value, which chown takes for
    // "leave the group as it is".
    constexpr uint64_t kMaxGroupID = static_cast<gid_t>(-1) - 1;
    // Wider than gid_t, so that 4294967295 is compared as it is and refused where gid_t has 32
    // bits, while 4294967294 still passes. Digits that overflow even 64 bits make from_chars
    // report an error and end in the same refusal.
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), id);
    if (ec == std::errc() && end == group.data() + group.size() && id <= kMaxGroupID) {
      return static_cast<gid_t>(id);
    }
    return KindErrorf(ErrorKind::InvalidArgument, "pkt-socket-group {}: no such group, and above {}, the largest group id",
                      valuetext::Quote(group), kMaxGroupID);
  }
  // A lookup that failed is kept apart from a group that is not there. A numeric setting never
  // gets here, so it works even when the group database cannot be read.
  if (rc != 0) return Wrap(SysError("getgrnam", rc), "pkt-socket-group " + valuetext::Quote(group));
  return KindErrorf(ErrorKind::NotFound, "pkt-socket-group {}: no such group", valuetext::Quote(group));
}

// This and the next two overloads are chosen by field type when the whole record is printed, and
// give the nested records.
PrintValue ToPrintValue(const ObjectStoreConfiguration& c) {
  return PrintValue::Record({{"Implementation", ToPrintValue(c.Implementation)},
                             {"Bucket", ToPrintValue(c.Bucket)},
                             {"Region", ToPrintValue(c.Region)},
                             {"Path", ToPrintValue(c.Path)},
                             {"Endpoint", ToPrintValue(c.Endpoint)}});
}

PrintValue ToPrintValue(const SegmentConfiguration& c) {
  return PrintValue::Record(
      {{"MaxSizeBytes", ToPrintValue(c.MaxSizeBytes)}, {"MaxAge", ToPrintValue(c.MaxAge)}});
}

PrintValue ToPrintValue(const UIDStoreConfiguration& c) {
  return PrintValue::Record(
      {{"BytesPerSync", ToPrintValue(c.BytesPerSync)},
       {"MemTableSize", ToPrintValue(c.MemTableSize)}});
}

// The fields are listed by hand, so a new setting shows up only once it is added here. The socket
// mode is formatted in octal to read like its option: 432 prints as 0660.
PrintValue ToPrintValue(const Configuration& c) {
  return PrintValue::Record({
      {"Root", ToPrintValue(c.Root)},
      {"PKTBind", ToPrintValue(c.PKTBind)},
      {"HTTPBind", ToPrintValue(c.HTTPBind)},
      {"DiskHighWaterMarkPercent", ToPrintValue(c.DiskHighWaterMarkPercent)},
      {"DiskHighWaterMarkMegabytes", ToPrintValue(c.DiskHighWaterMarkMegabytes)},
      {"DiskMaxPCAPKeepMegabytes", ToPrintValue(c.DiskMaxPCAPKeepMegabytes)},
      {"FS", ToPrintValue(c.FS)},
      {"IO", ToPrintValue(c.IO)},
      {"Finder", ToPrintValue(c.Finder)},
      {"OS", ToPrintValue(c.OS)},
      {"Segments", ToPrintValue(c.Segments)},
      {"UIDStore", ToPrintValue(c.UIDStore)},
      {"AutoShard", ToPrintValue(c.AutoShard)},
      {"Mountpoints", ToPrintValue(c.Mountpoints)},
      {"IndexerStrategy", ToPrintValue(c.IndexerStrategy)},
      {"FlushInterval", ToPrintValue(c.FlushInterval)},
      {"SyncFull", ToPrintValue(c.SyncFull)},
      {"CleanupInterval", ToPrintValue(c.CleanupInterval)},
      {"PrometheusEnable", ToPrintValue(c.PrometheusEnable)},
      {"PrometheusBind", ToPrintValue(c.PrometheusBind)},
      {"TryoutModeEnable", ToPrintValue(c.TryoutModeEnable)},
      {"NumWriters", ToPrintValue(c.NumWriters)},
      {"RetrievalSla", ToPrintValue(c.RetrievalSla)},
      {"RecvBufferSize", ToPrintValue(c.RecvBufferSize)},
      {"WriterBufferSize", ToPrintValue(c.WriterBufferSize)},
      {"PKTSocketMode", PrintValue::Scalar(fmt::format("{:#o}", c.PKTSocketMode))},
      {"PKTSocketGroup", ToPrintValue(c.PKTSocketGroup)},
  });
}

}  // namespace base
