// The 40-byte segment index: a plain sequence of records
//   UID (32 bytes, NUL-padded) | Offset (u32 LE) | Length (u32 LE)
// written in arrival order to "<segment>.index", and its sorted, merged copy
// "<segment>.index.optimized", searched through a read-only memory mapping.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "index/index.h"
#include "metric/metrics.h"
#include "vfs/file.h"

namespace indexer {

inline constexpr size_t kRecordSize = 40;

class BinaryIndexFactory : public IndexerFactory {
 public:
  bool CanRead(const std::string& path) const override;
  std::string Extension() const override { return "index"; }
  base::Result<std::unique_ptr<Reader>> GetReader(const std::string& path) override;
  base::Result<std::unique_ptr<Writer>> GetWriter(const std::string& path) override;
  void SetWriterBufSize(int64_t size) override { writerBufSize_.store(size); }

 private:
  std::atomic<int64_t> writerBufSize_{0};
};

class DioBinaryIndexFactory : public IndexerFactory {
 public:
  bool CanRead(const std::string&) const override { return false; }
  std::string Extension() const override { return "index"; }
  base::Result<std::unique_ptr<Reader>> GetReader(const std::string&) override {
    return base::Error("DioBinaryIndexFactory does not support reading");
  }
  base::Result<std::unique_ptr<Writer>> GetWriter(const std::string& path) override;
  void SetWriterBufSize(int64_t size) override { writerBufSize_.store(size); }

 private:
  std::atomic<int64_t> writerBufSize_{0};
};

// Buffered writer; with `directIO` the file is opened with O_DIRECT and
// written through a DirectIOWriter: a flush pads the file's last block with
// zeros (which readers take for the index's end) and Close() sets its
// length.
class BinaryIndexWriter : public Writer {
 public:
  static base::Result<std::unique_ptr<BinaryIndexWriter>> Create(const std::string& path,
                                                                 int64_t bufferSize,
                                                                 bool directIO = false);
  ~BinaryIndexWriter() override;
  base::Status AddUID(std::string_view uid, const Location& location) override;
  base::Status AddRun(std::string_view uid, const Location& location, uint64_t records) override;
  base::Status Close() override;
  base::Status Flush() override;
  void SetBeforeWrite(BeforeWriteFunc fn) override { beforeWrite_ = std::move(fn); }
  // After a close: the records of the runs that did not reach the file.
  uint64_t TakeUnwritten(std::vector<std::string>* segments = nullptr) override;
  base::Status CloseWithoutBuffered() override;
  base::Status Reserve(const std::string& segment, uint64_t runs) override;

 private:
  BinaryIndexWriter(int fd, const std::string& path, int64_t bufferSize, bool directIO);
  // Forgets the record counts of the runs that have reached the file.
  void Settle();
  // The buffer's size, its room, and what it holds that is not yet in the file.
  size_t BufferSize() const { return df_ ? df_->Size() : bw_->Size(); }
  size_t Available() const { return df_ ? df_->Available() : bw_->Available(); }
  size_t Unwritten() const { return df_ ? df_->Pending() : bw_->Buffered(); }
  base::Status FlushBuffer() { return df_ ? df_->Flush() : bw_->Flush(); }

  int fd_;
  BeforeWriteFunc beforeWrite_;
  metric::CountingWriteCloser out_;
  metric::BytesWritten bytesWritten_;
  std::optional<vfs::BufferedWriter> bw_;
  std::unique_ptr<vfs::DirectIOWriter> df_;
  vfs::Preallocation prealloc_;
  bool closed_ = false;
  uint8_t buf_[kRecordSize];
  // Bytes taken into the buffer, and the record counts of the index
  // records not yet known to be in the file, the first being index record
  // number `counted_`: at most a buffer's worth, in a ring made once.
  uint64_t taken_ = 0;
  uint64_t counted_ = 0;
  std::vector<uint64_t> counts_;
  size_t countsHead_ = 0, countsSize_ = 0;
};

base::Result<std::unique_ptr<BinaryIndexWriter>> NewBinaryIndexWriter(const std::string& path,
                                                                      int64_t bufferSize);
base::Result<std::unique_ptr<BinaryIndexWriter>> NewDioBinaryIndexWriter(const std::string& path,
                                                                         int64_t bufferSize);

// Reads an index in file order; opens the file afresh for every call, so it
// sees what the writer has appended since.
class BinaryIndexReader : public Reader {
 public:
  static base::Result<std::unique_ptr<BinaryIndexReader>> Open(const std::string& path);
  base::Status Close() override { return base::Ok(); }
  base::Status Dump(base::Writer& out) override;
  base::Status FindRange(std::string_view start, std::string_view end,
                         const LocationFunc& fn) override;
  FindResult FindUID(std::string_view uid) override;
  base::Status ForEach(const IndexLocationFunc& fn) override;
  base::Status Optimize(const std::string& path) override;
  std::string String() const override { return f_; }

 private:
  explicit BinaryIndexReader(std::string f);
  std::string f_;
  std::string pf_;
};

// Searches a sorted copy by binary search over a read-only mapping. Safe for
// concurrent calls; must not be closed while one runs.
class BinarySortedIndexReader : public Reader {
 public:
  static base::Result<std::unique_ptr<BinarySortedIndexReader>> Open(const std::string& path);
  ~BinarySortedIndexReader() override;
  base::Status Close() override;
  base::Status Dump(base::Writer& out) override;
  base::Status FindRange(std::string_view start, std::string_view end,
                         const LocationFunc& fn) override;
  FindResult FindUID(std::string_view uid) override;
  base::Status ForEach(const IndexLocationFunc& fn) override;
  base::Status Optimize(const std::string&) override { return base::Error("Already optimized"); }
  std::string String() const override { return f_; }

  // Records read by this thread's lookups so far (for measuring searches).
  static uint64_t RecordReads();

 private:
  BinarySortedIndexReader(std::string f, const uint8_t* data, size_t size);
  // Decodes record i: false at the end of the mapping.
  bool Next(size_t i, IndexLocation* loc) const;

  std::string f_;
  std::string pf_;
  const uint8_t* data_;
  size_t size_;
};

// Whether the sorted copy at `copy` holds every run that the index at
// `index` names now. The writer appends an index's records in the order of
// the segment's bytes, so a copy made from less of the index lacks the
// index's last record, and a copy made from all of it holds that record in
// one of its runs (runs of a UID that follow each other are merged). An
// index with no record is held by any copy; padding and a record not yet
// whole at its end are no records. A copy that ends inside a record was
// cut, and holds less.
base::Result<bool> SortedCopyHoldsAll(const std::string& index, const std::string& copy);

// Whether `n` bytes of an index are the zeros a direct-I/O flush pads the
// file's last block with: a record never begins so, since every UID has
// bytes.
bool IsPadding(const uint8_t* p, size_t n);

// Decodes one 40-byte record.
void DecodeRecord(const uint8_t* rec, IndexLocation* loc);
// Encodes one 40-byte record; false when offset or length do not fit 32 bits.
bool EncodeRecord(std::string_view uid, int64_t offset, int64_t length, uint8_t* rec);

}  // namespace indexer
