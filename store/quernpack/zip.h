// A streaming ZIP archive writer. Entries are written one after another
// without ever seeking back: every file entry carries the data-descriptor
// flag, so its CRC-32 and sizes follow its data, and ZIP64 records are added
// where sizes, offsets or the entry count need them. The archive can thus go
// straight through a pipe into an upload.
//
// Beyond an ordinary ZIP writer: after Close(), Dir() gives every entry's
// header with its local-header offset, from which a caller can work out
// where each entry's compressed data begins (offset + 30 + name length +
// extra length as written in the local header); and a writer can bind a
// compressor to a method number for itself alone (RegisterCompressor).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace quernpack {

inline constexpr uint16_t kStore = 0;
inline constexpr uint16_t kDeflate = 8;

// The data descriptor behind each entry's data: its signature, the CRC-32
// and the compressed and uncompressed sizes, 4 bytes each (16 in all), or 8
// each in an entry that needs ZIP64 (24 in all).
inline constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
inline constexpr size_t kDataDescriptorLen = 16;
inline constexpr size_t kDataDescriptor64Len = 24;

using Time = std::chrono::system_clock::time_point;

struct FileHeader {
  std::string Name;  // "/"-separated; a trailing "/" makes a directory
  std::string Comment;
  bool NonUTF8 = false;
  uint16_t CreatorVersion = 0;
  uint16_t ReaderVersion = 0;
  uint16_t Flags = 0;
  uint16_t Method = 0;
  // The modification time, unset unless the caller sets it, and the zone it
  // is given in (seconds east of UTC): the MS-DOS fields hold local fields.
  std::optional<Time> Modified;
  int32_t ModifiedZoneOffset = 0;
  uint16_t ModifiedTime = 0;
  uint16_t ModifiedDate = 0;
  uint32_t CRC32 = 0;
  uint32_t CompressedSize = 0;
  uint32_t UncompressedSize = 0;
  uint64_t CompressedSize64 = 0;
  uint64_t UncompressedSize64 = 0;
  std::string Extra;
  uint32_t ExternalAttrs = 0;

  // Modified in UTC and the MS-DOS fields from it.
  void SetModTime(Time t);
  // The MS-DOS fields read as a UTC time.
  Time ModTime() const;
  // Unix mode (st_mode form) into ExternalAttrs, creator system Unix.
  void SetMode(uint32_t mode);
  uint32_t Mode() const;
};

// Compressors take the stream compressed bytes go to and return the stream
// the entry's uncompressed bytes are written to; closing it writes out
// whatever remains.
using Compressor =
    std::function<base::Result<std::unique_ptr<base::WriteCloser>>(base::Writer* out)>;
// Decompressors wrap a stream of compressed bytes.
using Decompressor = std::function<std::unique_ptr<base::ReadCloser>(base::Reader* in)>;

// The methods every archive knows (0 stored, 8 deflate at level 5); an empty
// function for any other. Safe for concurrent use.
Compressor GlobalCompressor(uint16_t method);
Decompressor GlobalDecompressor(uint16_t method);

// One entry as the writer keeps it: the caller's header and the count of
// archive bytes written before its local header.
struct Header {
  std::shared_ptr<FileHeader> fh;
  uint64_t offset = 0;
  uint64_t Offset() const { return offset; }
  const FileHeader* operator->() const { return fh.get(); }
};

class Writer {
 public:
  // Writes an archive to `out`, which must outlive the writer. Close() does
  // not close `out`.
  explicit Writer(base::Writer* out);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Binds `c` to `method` for this writer only, ahead of the registry.
  void RegisterCompressor(uint16_t method, Compressor c);

  // Ends the entry in progress and starts a new one. The writer keeps `fh`
  // and updates some of its fields; the caller must not change it after.
  // The stream stays valid (and refuses writes) once the entry has ended.
  base::Result<std::shared_ptr<base::Writer>> CreateHeader(std::shared_ptr<FileHeader> fh);

  // As CreateHeader, but the stream takes the entry's data already
  // compressed by what fh->Method names (compressed elsewhere, e.g. on
  // another thread); the data descriptor then records `crc32` and
  // `uncompressedSize` as given. The bytes written are the same as if the
  // uncompressed data had gone through CreateHeader's stream.
  base::Result<std::shared_ptr<base::Writer>> CreatePrecompressed(std::shared_ptr<FileHeader> fh,
                                                                  uint32_t crc32,
                                                                  uint64_t uncompressedSize);

  // Ends the entry in progress, writes the central directory and the end
  // records and flushes.
  base::Status Close();

  // Every entry in write order; readable after Close().
  const std::vector<Header>& Dir() const { return dir_; }

  // Archive bytes written so far (buffered ones included).
  uint64_t Count() const;

  class Output;
  class FileWriter;

 private:
  base::Status CloseLast();
  struct Raw {
    uint32_t crc32;
    uint64_t size;
  };
  base::Result<std::shared_ptr<base::Writer>> Create(std::shared_ptr<FileHeader> fh,
                                                     std::optional<Raw> raw);

  std::unique_ptr<Output> cw_;
  std::vector<Header> dir_;
  std::shared_ptr<FileWriter> last_;
  bool closed_ = false;
  std::unique_ptr<std::map<uint16_t, Compressor>> compressors_;
};

// The ZIP CRC-32 (IEEE) of `data` continued from `crc` (0 to start).
uint32_t Crc32(uint32_t crc, base::Bytes data);

// The UTF-8 examination a name gets: (valid, needed).
std::pair<bool, bool> DetectUTF8(std::string_view s);

}  // namespace quernpack
