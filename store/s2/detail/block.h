// Block-level encoding and decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "s2/status.h"

namespace s2::detail {

// Room an encoded chunk of an `n`-byte block needs (header included).
size_t MaxChunkLen(size_t n);

// Encodes one block as a whole chunk (header, masked CRC, body) into `out`,
// which holds MaxChunkLen(n) bytes; returns the chunk's length. Stores the
// block uncompressed when it is short or does not shrink. With `stored` set,
// a stored block's bytes are not copied: the result is then only the 8-byte
// header, *stored becomes true and the block itself follows it.
size_t EncodeChunk(const uint8_t* in, size_t n, uint8_t* out, bool* stored = nullptr);

// Reads the block's uncompressed length from its varint preamble; returns
// the preamble's length, 0 when malformed.
size_t DecodedLenHeader(const uint8_t* src, size_t n, uint64_t* len);

// Decodes the block body (after the preamble) into `dst`, which must end up
// holding exactly `dst_len` bytes. `dst_cap` >= dst_len is how far the
// decoder may scribble past the end for speed. False on corrupt input.
bool DecodeBlockBody(const uint8_t* src, size_t n, uint8_t* dst, size_t dst_len, size_t dst_cap);

// Whole block (preamble + body); for tests and tools.
Status DecodeBlock(const uint8_t* src, size_t n, std::vector<uint8_t>* out,
                   size_t max_len = size_t{4} << 20);

}  // namespace s2::detail
