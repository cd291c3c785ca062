// Index files: where each run of a UID's bytes lies in a segment.
//
// `Writer` produces an index, `Reader` queries one, `IndexerFactory` is one
// kind of index file. Kinds are registered by name from the start-up
// registration call (RegisterIndexKinds, called by registerstorage.h) and
// only read afterwards. `GetReader` picks the kind by file name;
// `GetStrategy` builds the writer the packet writers feed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace indexer {

inline constexpr size_t kUIDSize = 32;

// One contiguous run of one UID's bytes in a segment's uncompressed PCAP
// stream (the 24-byte global header counted).
struct Location {
  std::string Filename;
  int64_t Offset = 0;
  int64_t Length = 0;
  bool operator==(const Location&) const = default;
};

using UIDField = std::array<uint8_t, kUIDSize>;

// One decoded index record.
struct IndexLocation {
  UIDField UID{};  // the UID's bytes, NUL-padded to 32
  uint16_t Segment = 0;
  int64_t Offset = 0;
  int64_t Length = 0;

  // The UID without its NUL padding.
  std::string_view UIDText() const;
};

// The UID padded with NUL bytes to the 32-byte field (cut at 32).
UIDField PadUID(std::string_view uid);

using LocationFunc = std::function<base::Status(const Location&)>;
using IndexLocationFunc = std::function<base::Status(const IndexLocation&)>;

// Runs before buffered index records go to the file, so that the bytes they
// name can reach the segment first.
using BeforeWriteFunc = std::function<base::Status()>;

class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status AddUID(std::string_view uid, const Location& location) = 0;
  virtual base::Status Close() = 0;
  virtual base::Status Flush() = 0;
  // Called before a buffer of records spills to the file on its own (Flush
  // and Close are the caller's to order). Kinds without a buffer ignore it.
  virtual void SetBeforeWrite(BeforeWriteFunc) {}
  // AddUID for a run that holds `records` of the caller's records, so that
  // a writer can tell how many lie in runs that never reached its file.
  virtual base::Status AddRun(std::string_view uid, const Location& location, uint64_t records) {
    (void)records;
    return AddUID(uid, location);
  }
  // The records of runs whose index was closed without them reaching its
  // file (a write that failed), since the last call; with `segments`, also
  // the segments whose index lost runs so.
  virtual uint64_t TakeUnwritten(std::vector<std::string>* segments = nullptr) {
    (void)segments;
    return 0;
  }
  // The segment whose index is open; empty when none is.
  virtual std::string OpenSegment() const { return {}; }
  // Closes the open index leaving out the runs still buffered (when the
  // segment's own buffered bytes were lost, they would name bytes it lacks);
  // those count as unwritten.
  virtual base::Status CloseWithoutBuffered() { return Close(); }
  // Makes sure the index of `segment` can take `runs` more runs without
  // finding the disk full (its file made and its blocks allocated); fails
  // when the disk is full now, before any of them is taken.
  virtual base::Status Reserve(const std::string& segment, uint64_t runs) {
    (void)segment;
    (void)runs;
    return base::Ok();
  }
};

// The locations found and, when a read error cut the search short, that error.
struct FindResult {
  std::vector<Location> locations;
  std::optional<base::Error> err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Status Close() = 0;
  // One line "<uid> <offset> <length>" per record.
  virtual base::Status Dump(base::Writer& out) = 0;
  // Every record whose 32-byte UID field lies in [start, end] (the bounds
  // compared as bare texts).
  virtual base::Status FindRange(std::string_view start, std::string_view end,
                                 const LocationFunc& fn) = 0;
  virtual FindResult FindUID(std::string_view uid) = 0;
  virtual base::Status ForEach(const IndexLocationFunc& fn) = 0;
  // Writes the sorted, merged copy to `path`.
  virtual base::Status Optimize(const std::string& path) = 0;
  virtual std::string String() const = 0;
};

class IndexerFactory {
 public:
  virtual ~IndexerFactory() = default;
  virtual bool CanRead(const std::string& path) const = 0;
  virtual std::string Extension() const = 0;
  virtual base::Result<std::unique_ptr<Reader>> GetReader(const std::string& path) = 0;
  // Creates the file (never replacing an existing one).
  virtual base::Result<std::unique_ptr<Writer>> GetWriter(const std::string& path) = 0;
  virtual void SetWriterBufSize(int64_t size) = 0;
};

// The registry of index kinds. Register only during start-up.
void Register(const std::string& name, std::shared_ptr<IndexerFactory> factory);
std::shared_ptr<IndexerFactory> Get(const std::string& name);

// "binary", "dio_binary" and "noop".
void RegisterIndexKinds();

// The reader of the one kind that reads `path`.
base::Result<std::unique_ptr<Reader>> GetReader(const std::string& path);

// "segmented", "daily" or "noop"; see the strategy writers below.
base::Result<std::unique_ptr<Writer>> GetStrategy(const std::string& name, bool directIO,
                                                  int64_t bufferSize);

// What an index's marker "<index>.opened" says. Its writer holds an
// exclusive advisory lock on the marker for as long as it writes the index,
// and the lock goes with the process: a marker whose lock is free was left
// by a writer that died, and its index will never grow again.
enum class MarkerState {
  Absent,
  Live,   // held by a running writer (or the lock cannot be tested here)
  Stale,  // nobody holds it
};
MarkerState GetMarkerState(const std::string& marker);
// Whether a running writer holds the index at `index`. Its writer holds a
// write lock (an open file description lock) on the index file itself for
// as long as it has the file open, beside the lock on its marker, so an
// index whose marker was removed by hand is still known to be held; the
// lock is only looked at, never taken. Where the file system keeps no such
// locks, the marker alone tells (GetMarkerState).
bool IndexHeld(const std::string& index);
// The lock on the index file alone.
bool IndexLocked(const std::string& index);

// Removes `marker` if it is stale; true when it was removed. `first` runs
// before, while this process holds the marker's lock.
bool RemoveStaleMarker(const std::string& marker, const std::function<void()>& first = {});

// One index per segment, with the marker "<index>.opened" beside it, locked,
// while it is written. The marker is made before the index file and removed
// after it is closed, so an index without marker is always complete. The
// index of the segment that follows can be made ahead (Reserve) while the
// previous one is still open; it takes over with the first run for it, and
// goes again, file and marker, if none comes.
class SegmentedIndexWriter : public Writer {
 public:
  explicit SegmentedIndexWriter(std::shared_ptr<IndexerFactory> factory)
      : factory_(std::move(factory)) {}
  ~SegmentedIndexWriter() override;
  base::Status AddUID(std::string_view uid, const Location& location) override;
  base::Status AddRun(std::string_view uid, const Location& location, uint64_t records) override;
  base::Status Close() override;
  base::Status Flush() override;
  void SetBeforeWrite(BeforeWriteFunc fn) override;
  uint64_t TakeUnwritten(std::vector<std::string>* segments = nullptr) override;
  std::string OpenSegment() const override { return w_ ? cur_ : std::string(); }
  base::Status CloseWithoutBuffered() override;
  base::Status Reserve(const std::string& segment, uint64_t runs) override;

 private:
  base::Status CloseIndex(bool buffered);
  // The index made ahead, never used: its file and marker go.
  void DropNext();
  std::string IndexPath(const std::string& segment) const { return segment + "." + factory_->Extension(); }
  std::string IndexPath() const { return IndexPath(cur_); }
  // Makes the marker and the index of `segment`.
  base::Status Open(const std::string& segment, std::unique_ptr<Writer>* w, int* marker);

  std::shared_ptr<IndexerFactory> factory_;
  std::string cur_;
  std::unique_ptr<Writer> w_;
  int marker_ = -1;  // the locked marker of the open index
  std::string nextCur_;  // the segment of the index made ahead
  std::unique_ptr<Writer> next_;
  int nextMarker_ = -1;
  BeforeWriteFunc beforeWrite_;
  uint64_t unwritten_ = 0;
  std::vector<std::string> cutShort_;  // segments whose index lost runs
};

// One index per day directory.
class DailyIndexWriter : public Writer {
 public:
  explicit DailyIndexWriter(std::shared_ptr<IndexerFactory> factory)
      : factory_(std::move(factory)) {}
  ~DailyIndexWriter() override;
  base::Status AddUID(std::string_view uid, const Location& location) override;
  base::Status Close() override;
  base::Status Flush() override;

 private:
  std::shared_ptr<IndexerFactory> factory_;
  std::string cur_;
  std::unique_ptr<Writer> w_;
};

class NOOPIndexer : public Writer {
 public:
  base::Status AddUID(std::string_view, const Location&) override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
  base::Status Flush() override { return base::Ok(); }
  FindResult FindUID(std::string_view) { return {}; }
};

class NOOPIndexFactory : public IndexerFactory {
 public:
  bool CanRead(const std::string&) const override { return false; }
  std::string Extension() const override { return "noop"; }
  base::Result<std::unique_ptr<Reader>> GetReader(const std::string&) override {
    return base::Error("Not Implemented");
  }
  base::Result<std::unique_ptr<Writer>> GetWriter(const std::string&) override {
    return std::unique_ptr<Writer>(new NOOPIndexer());
  }
  void SetWriterBufSize(int64_t) override {}
};

}  // namespace indexer
