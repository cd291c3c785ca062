// libFuzzer target: the stream reader (framing, blocks, index) on any bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "s2/detail/block.h"
#include "s2/s2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace s2;
  // Both decoders are limited to 1 MiB blocks, so a few input bytes cannot claim a large output.
  std::vector<uint8_t> out;
  (void)detail::DecodeBlock(data, size, &out, 1 << 20);

  MemorySource src(data, size);
  Reader r(&src, {.max_block_size = 1 << 20});
  (void)r.LoadIndex();
  std::vector<uint8_t> buf(7000);
  // Bounds the work for one input to 10000 reads, about 70 MB.
  for (int i = 0; i < 10000; i++) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n.ok()) break;
  }
  if (r.has_index()) {
    // Start, middle and, through kEnd, the last byte.
    for (int64_t off : {int64_t{0}, r.total_uncompressed() / 2, int64_t{-1}}) {
      if (!r.Seek(off, off < 0 ? Whence::kEnd : Whence::kStart).ok()) continue;
      (void)r.Read(buf.data(), buf.size());
    }
  }
  return 0;
}
