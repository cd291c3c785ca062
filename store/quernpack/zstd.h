// Zstandard streams for archive members: an encoder whose compressor can be
// bound to a writer's method numbers, and a decoder over any byte stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "quernpack/zip.h"

namespace quernpack {

inline constexpr uint16_t kZstd = 93;
inline constexpr uint16_t kZstdOld = 20;  // the number early writers used

struct ZstdOptions {
  int level = 0;            // 0: the library's default level
  int windowLog = 20;       // 1 MiB
  bool checksum = false;
};

// One compression context, reused by every entry of one writer (entries
// follow one another, so it is never used by two at once).
class ZstdEncoder {
 public:
  explicit ZstdEncoder(ZstdOptions opts = {});
  ~ZstdEncoder();
  ZstdEncoder(const ZstdEncoder&) = delete;
  ZstdEncoder& operator=(const ZstdEncoder&) = delete;

  // The compressor to register with Writer::RegisterCompressor. The encoder
  // must outlive the writer's use of it.
  Compressor compressor();

  // The exact uncompressed size of the next entry, when the caller knows it:
  // the frame then carries it and the encoder sizes its tables to it.
  void PledgeNextSize(uint64_t size) { pledged_ = size; }

  struct Ctx;

 private:
  std::unique_ptr<Ctx> ctx_;
  std::optional<uint64_t> pledged_;
};

// Compresses one whole entry held in memory (in pieces) into one frame, for
// CreatePrecompressed. It feeds the pieces through the same streaming calls
// as ZstdEncoder's compressor with the exact size pledged, so with the same
// options the frame is byte for byte the one ZstdEncoder writes; one
// encoder per thread lets several entries compress at once.
class ZstdFrameEncoder {
 public:
  explicit ZstdFrameEncoder(ZstdOptions opts = {});
  ~ZstdFrameEncoder();
  ZstdFrameEncoder(const ZstdFrameEncoder&) = delete;
  ZstdFrameEncoder& operator=(const ZstdFrameEncoder&) = delete;

  // Replaces `out` with the frame of the pieces' concatenation and gives
  // their CRC-32 in `crc`.
  base::Status Compress(std::span<const base::Bytes> pieces, std::vector<uint8_t>* out, uint32_t* crc);

 private:
  std::unique_ptr<ZstdEncoder::Ctx> ctx_;
};

// Decodes a Zstandard stream (one or more frames) read from `in`, which must
// outlive the decoder.
std::unique_ptr<base::ReadCloser> NewZstdReader(base::Reader* in);

}  // namespace quernpack
