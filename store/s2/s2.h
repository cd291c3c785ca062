// S2 stream compressor and decompressor.
//
// The writer emits the S2 framing ("S2sTwO" stream identifier, one chunk per
// block, masked CRC-32C of each block's bytes) and appends the S2 seek index
// when it is closed. Blocks are compressed on a process-wide pool of worker
// threads and reach the sink in input order, always from the thread that
// calls Write, Flush or Close.
//
// The reader accepts every S2 block (including repeat copies), seeks by
// uncompressed offset through the index when the stream has one, and reads
// an indexless stream (one still being written) from the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "s2/io.h"
#include "s2/status.h"

namespace s2 {

inline constexpr size_t kBlockSize = 64 << 10;         // page-cache segments
inline constexpr size_t kDirectBlockSize = 512 << 10;  // direct-I/O segments
inline constexpr size_t kMinBlockSize = 4 << 10;
inline constexpr size_t kMaxBlockSize = 4 << 20;

struct WriterOptions {
  size_t block_size = kBlockSize;  // kMinBlockSize .. kMaxBlockSize
  // Blocks of this writer with the pool at once (at most the pool's size);
  // 0 takes one per pool thread. With 1 the calling thread compresses
  // itself; otherwise it also compresses waiting blocks while it waits.
  unsigned concurrency = 0;
  bool add_index = true;  // append the seek index at Close
};

// A writer belongs to one thread at a time, like the segment it writes.
class Writer {
 public:
  // `sink` must outlive the writer; the writer never closes it.
  explicit Writer(Sink* sink, WriterOptions options = {});
  ~Writer();  // waits for blocks in flight; writes nothing more
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Takes all of `data`; full blocks go to the workers, finished ones to the sink.
  Status Write(const void* data, size_t n);
  // Emits the pending partial block, writes every outstanding block, then
  // calls the sink's Flush. Afterwards everything written so far is readable.
  Status Flush();
  // Flush, then the index chunk (when enabled), then the sink's Flush.
  // Later calls fail with kClosed.
  Status Close();
  // Writes every whole block to the sink (the stream identifier first), and
  // gives in `chunk` the chunk that the partial block would make, without
  // taking it out of the stream: the stream goes on as if this had not
  // been asked, so the next block still begins where the partial one does.
  // Empty when no partial block waits. Written after what the sink holds,
  // `chunk` keeps the stream readable up to here until the block that
  // holds its bytes reaches the sink (`emitted_uncompressed`).
  Status Provisional(std::vector<uint8_t>* chunk);

  // The most bytes a writer with these options can have taken and not yet
  // handed to its sink, counting what its Close adds (the index of a
  // stream below 4 GiB).
  static size_t MostPending(const WriterOptions& options);

  uint64_t uncompressed_size() const;  // bytes accepted by Write
  uint64_t compressed_size() const;    // bytes handed to the sink
  uint64_t emitted_uncompressed() const;  // bytes of the blocks handed to the sink
  size_t memory_held() const;          // bytes of block buffers it holds

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fills `n` bytes (at least 4) with one padding chunk, which readers skip.
void FillPadding(uint8_t* p, size_t n);

// Where in `source` the chunk ends that holds uncompressed byte `end` - 1
// of the stream: a stream cut there still holds its first `end` bytes. Reads
// the chunks' headers only; fails when the stream breaks off or is not S2
// before that.
Result<uint64_t> ChunkEndCovering(Source* source, uint64_t end);

struct ReaderOptions {
  size_t max_block_size = kMaxBlockSize;  // larger blocks are "too large"
  bool verify_crc = true;
};

enum class Whence { kStart, kCurrent, kEnd };

class Reader {
 public:
  // `source` must outlive the reader.
  explicit Reader(Source* source, ReaderOptions options = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Looks for the seek index at the end of the source. kNoIndex when the
  // stream has none (normal for a stream still being written); any other
  // error means an index trailer is there but the index is unusable. Either
  // way the reader keeps working without an index.
  Status LoadIndex();
  bool has_index() const;
  // From the index; -1 without one.
  int64_t total_uncompressed() const;

  // Up to `n` uncompressed bytes; 0 with kEndOfStream at the clean end.
  Result<size_t> Read(void* data, size_t n);
  // Returns the new absolute position. Without an index only forward moves
  // are possible; a backward one, or any from the end, is kUnsupported.
  Result<uint64_t> Seek(int64_t offset, Whence whence);
  uint64_t Tell() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace s2
