/*
 * Turns a chunked stream back into its uncompressed bytes, in order or from a chosen offset. Read
 * and SkipTo walk the stream with NextDataChunk, which checks framing through Fetch, and then
 * decode into the caller's memory or into the block kept in blk. Between successful calls pos lies
 * inside or at the end of that block, cpos_u equals its end, and cpos is where the next chunk
 * starts. With an index, Seek can jump to a recorded block start and skip forward from there;
 * without one it only moves forward. ChunkEndCovering stands apart and walks chunk headers on its
 * own.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "s2/detail/block.h"
#include "s2/detail/crc32c.h"
#include "s2/detail/format.h"
#include "s2/detail/index.h"
#include "s2/s2.h"

namespace s2 {

namespace {
// Each ReadAt made by Fetch asks for at least this much, so walking small chunks does not cost a
// system call per header.
constexpr size_t kReadAhead = 256 << 10;
// Slack behind a decoded block that lets the decoder copy in whole words.
constexpr size_t kDecodeSlack = 16;
}  // namespace

struct Reader::Impl {
  Source* src;
  ReaderOptions opt;
  size_t max_chunk;

  detail::Index index;
  bool has_index = false;

  std::vector<uint8_t> rbuf;  // bytes of the source at [rbuf_pos, rbuf_pos + rbuf_len)
  uint64_t rbuf_pos = 0;
  size_t rbuf_len = 0;

  uint64_t cpos = 0;    // source offset of the next chunk
  int64_t cpos_u = 0;   // uncompressed offset at which that chunk's data starts
  std::unique_ptr<uint8_t[]> blk;
  size_t blk_cap = 0;
  int64_t blk_start = 0;  // the last decoded block, ending at cpos_u
  size_t blk_len = 0;
  int64_t pos = 0;  // next byte Read returns
  Status err;       // corrupt input sticks until a seek through the index

  struct Chunk {
    uint8_t type;
    const uint8_t* body;  // masked CRC, then the block data
    size_t len;
    uint64_t ulen;
    size_t pre;  // varint preamble of a compressed block
  };

  // A chunk longer than the largest accepted block could encode to is refused before its body is
  // fetched.
  Impl(Source* s, const ReaderOptions& o)
      : src(s), opt(o), max_chunk(std::min(detail::kMaxChunkLen, detail::kChecksumLen + detail::MaxEncodedLen(o.max_block_size))) {}

  // *p points into the source's memory or into rbuf and holds only until the next Fetch, which may
  // overwrite or move rbuf. *got falls below n only at the end of the data.
  Status Fetch(uint64_t off, size_t n, const uint8_t** p, size_t* got) {
    if (const uint8_t* v = src->View(off, n)) {
      *p = v;
      *got = n;
      return {};
    }
    if (off >= rbuf_pos && off - rbuf_pos + n <= rbuf_len) {
      *p = rbuf.data() + (off - rbuf_pos);
      *got = n;
      return {};
    }
    size_t want = std::max(n, kReadAhead);
    if (rbuf.size() < want) rbuf.resize(want);
    size_t g = 0;
    // ReadAt may overwrite rbuf even when it fails, so the old range is dropped first.
    rbuf_len = 0;
    Status st = src->ReadAt(off, rbuf.data(), want, &g);
    if (!st.ok()) return st;
    rbuf_pos = off;
    rbuf_len = g;
    *p = rbuf.data();
    *got = std::min(n, g);
    return {};
  }

  // Advances to the next data chunk, checking framing and sizes on the way.
  Status NextDataChunk(Chunk* c) {
    for (;;) {
      const uint8_t* h;
      size_t got;
      Status st = Fetch(cpos, detail::kChunkHeaderLen, &h, &got);
      if (!st.ok()) return st;
      // No bytes at a chunk boundary is a proper end; one to three bytes are a cut header.
      if (got == 0) return EndOfStream();
      if (got < detail::kChunkHeaderLen) return UnexpectedEofError();
      const uint8_t type = h[0];
      const size_t len = detail::Load24(h + 1);
      // Only the first chunk must be a stream identifier; later ones are checked and passed over,
      // so joined streams read as one.
      if (cpos == 0 && type != detail::kChunkStreamId) return CorruptError();
      if (type == detail::kChunkStreamId) {
        if (len != detail::kMagicLen) return CorruptError();
        st = Fetch(cpos, detail::kChunkHeaderLen + len, &h, &got);
        if (!st.ok()) return st;
        if (got < detail::kChunkHeaderLen + len) return UnexpectedEofError();
        // Snappy streams are S2 streams that happen to use no S2 extension.
        if (std::memcmp(h + 4, detail::kS2Magic, len) != 0 && std::memcmp(h + 4, detail::kSnappyMagic, len) != 0) {
          return CorruptError();
        }
        cpos += detail::kChunkHeaderLen + len;
        continue;
      }
      if (type == detail::kChunkCompressed || type == detail::kChunkUncompressed) {
        if (len < detail::kChecksumLen) return CorruptError();
        if (len > max_chunk) return TooLargeError();
        // The header is fetched again with the body, since the two must lie together in memory and
        // the earlier pointer may go stale.
        st = Fetch(cpos, detail::kChunkHeaderLen + len, &h, &got);
        if (!st.ok()) return st;
        if (got < detail::kChunkHeaderLen + len) return UnexpectedEofError();
        c->type = type;
        c->body = h + detail::kChunkHeaderLen;
        c->len = len;
        const uint8_t* data = c->body + detail::kChecksumLen;
        const size_t dlen = len - detail::kChecksumLen;
        if (type == detail::kChunkCompressed) {
          c->pre = detail::DecodedLenHeader(data, dlen, &c->ulen);
          if (c->pre == 0) return CorruptError();
        } else {
          c->pre = 0;
          c->ulen = dlen;
        }
        // The declared length is checked before DecodeToBlock sizes a buffer by it.
        if (c->ulen > opt.max_block_size) return TooLargeError();
        cpos += detail::kChunkHeaderLen + len;
        return {};
      }
      if (type < 0x80) return UnsupportedError();  // reserved, must not be skipped
      // Skippable (padding, the index, future extensions): it must still be whole.
      auto size = src->Size();
      if (!size.ok()) return size.status();
      // The body is not read, so its presence is checked against the size; otherwise a cut chunk
      // would pass for a proper end of stream.
      if (cpos + detail::kChunkHeaderLen + len > *size) return UnexpectedEofError();
      cpos += detail::kChunkHeaderLen + len;
    }
  }

  Status DecodeInto(const Chunk& c, uint8_t* dst, size_t cap) {
    const uint8_t* data = c.body + detail::kChecksumLen;
    const size_t dlen = c.len - detail::kChecksumLen;
    if (c.type == detail::kChunkCompressed) {
      if (!detail::DecodeBlockBody(data + c.pre, dlen - c.pre, dst, c.ulen, cap)) return CorruptError();
    } else {
      std::memcpy(dst, data, dlen);
    }
    // The checksum covers the uncompressed bytes, so it can be compared only after decoding, when
    // dst is already written.
    if (opt.verify_crc && detail::MaskedCrc32c(dst, c.ulen) != detail::Load32(c.body)) return CrcError();
    return {};
  }

  Status DecodeToBlock(const Chunk& c) {
    // Emptied first: a failed decode must not leave its bytes readable through the old length.
    blk_len = 0;
    blk_start = cpos_u;
    if (blk_cap < c.ulen + kDecodeSlack) {
      blk_cap = std::max<size_t>(c.ulen + kDecodeSlack, std::min(opt.max_block_size, kBlockSize) + kDecodeSlack);
      blk.reset(new uint8_t[blk_cap]);
    }
    Status st = DecodeInto(c, blk.get(), blk_cap);
    if (!st.ok()) return st;
    blk_len = c.ulen;
    cpos_u += static_cast<int64_t>(c.ulen);
    return {};
  }

  int64_t BlockEnd() const { return blk_start + static_cast<int64_t>(blk_len); }

  // Read errors and early ends are not kept: cpos still points at the chunk that failed, so a
  // later call tries it again, which suits a file that is still growing. After a decoding error
  // cpos has passed the chunk but cpos_u has not, so reading on would give wrong offsets.
  Status Stick(Status st) {
    if (st.code() == Code::kCorrupt || st.code() == Code::kCrcMismatch || st.code() == Code::kTooLarge ||
        st.code() == Code::kUnsupported) {
      err = st;
    }
    return st;
  }

  Result<size_t> Read(uint8_t* out, size_t n) {
    if (!err.ok()) return err;
    size_t got = 0;
    while (got < n) {
      if (pos < BlockEnd()) {
        size_t k = std::min(n - got, static_cast<size_t>(BlockEnd() - pos));
        std::memcpy(out + got, blk.get() + (pos - blk_start), k);
        pos += static_cast<int64_t>(k);
        got += k;
        continue;
      }
      Chunk c;
      Status st = NextDataChunk(&c);
      if (st.ok()) {
        // For n = 100000 and blocks of 65536 bytes, the first is decoded in place; the second
        // exceeds the 34464 bytes left, so it goes to blk, which fills the request and keeps 31072
        // bytes for the next call.
        if (c.ulen <= n - got) {
          // A whole block fits: decode straight into the caller's buffer.
          blk_len = 0;
          st = DecodeInto(c, out + got, n - got);
          if (st.ok()) {
            cpos_u += static_cast<int64_t>(c.ulen);
            pos = blk_start = cpos_u;
            got += c.ulen;
            continue;
          }
        } else {
          st = DecodeToBlock(c);
          if (st.ok()) continue;
        }
      }
      // Bytes already delivered stay delivered; the error comes with the next call.
      if (got > 0) {
        (void)Stick(st);
        break;
      }
      return Stick(st);
    }
    return got;
  }

  // Moves only forward; a target at or before pos changes nothing. Blocks skipped whole are
  // neither decoded nor checksummed.
  Status SkipTo(int64_t target) {
    while (pos < target) {
      if (pos < BlockEnd()) {
        pos = std::min(target, BlockEnd());
        continue;
      }
      Chunk c;
      Status st = NextDataChunk(&c);
      if (st.code() == Code::kEndOfStream) return UnexpectedEofError();
      if (!st.ok()) return Stick(st);
      if (cpos_u + static_cast<int64_t>(c.ulen) <= target) {
        // Nothing of this block is wanted: its length is enough.
        blk_len = 0;
        cpos_u += static_cast<int64_t>(c.ulen);
        pos = blk_start = cpos_u;
        continue;
      }
      st = DecodeToBlock(c);
      if (!st.ok()) return Stick(st);
    }
    return {};
  }

  Result<uint64_t> Seek(int64_t offset, Whence whence) {
    // Answers even while err is set, as it moves nothing.
    if (offset == 0 && whence == Whence::kCurrent) return static_cast<uint64_t>(pos);
    int64_t target;
    switch (whence) {
      case Whence::kStart:
        target = offset;
        break;
      case Whence::kCurrent:
        if (__builtin_add_overflow(pos, offset, &target)) return Status{Code::kInvalidArgument, "s2: seek offset overflows"};
        break;
      default:
        if (!has_index) return UnsupportedError();
        if (offset > 0) return Status{Code::kInvalidArgument, "s2: seek after end of stream"};
        target = index.total_uncompressed + offset;
        break;
    }
    if (!has_index) {
      // pos is never negative, so this also turns down negative targets.
      if (target < pos) return UnsupportedError();
      if (!err.ok()) return err;
      Status st = SkipTo(target);
      if (!st.ok()) return st;
      return static_cast<uint64_t>(pos);
    }
    if (target < 0) return Status{Code::kInvalidArgument, "s2: seek before start of stream"};
    if (target > index.total_uncompressed) return UnexpectedEofError();
    // target may equal BlockEnd(): the next chunk starts exactly there, so no jump is needed.
    if (err.ok() && blk_len > 0 && target >= blk_start && target <= BlockEnd()) {
      pos = target;
      return static_cast<uint64_t>(pos);
    }
    const detail::IndexEntry e = index.Find(target);
    // Jumps after a stuck error, when going back, or when the entry lies ahead of pos; otherwise
    // reading on is shorter. With entries at 0, 1000 and 2000 and pos 1200, target 1800 reads on
    // from 1200, while 2500 jumps to 2000.
    if (!err.ok() || target < pos || e.uncompressed > pos) {
      err = {};
      cpos = static_cast<uint64_t>(e.compressed);
      cpos_u = e.uncompressed;
      pos = blk_start = cpos_u;
      blk_len = 0;
    }
    Status st = SkipTo(target);
    if (!st.ok()) return st;
    return static_cast<uint64_t>(pos);
  }

  Status LoadIndex() {
    auto size = src->Size();
    if (!size.ok()) return size.status();
    if (*size < detail::kIndexTailLen) return UnexpectedEofError();
    uint8_t tail[detail::kIndexTailLen];
    size_t got = 0;
    Status st = src->ReadAt(*size - detail::kIndexTailLen, tail, sizeof tail, &got);
    if (!st.ok()) return st;
    if (got != sizeof tail) return UnexpectedEofError();
    if (std::memcmp(tail + 4, detail::kIndexTrailer, detail::kIndexTrailerLen) != 0) {
      return {Code::kNoIndex, "s2: no index"};
    }
    const uint32_t isz = detail::Load32(tail);
    // Both limits are checked before the size is used to allocate; a size too small for an index
    // is left to Load.
    if (isz > detail::kMaxIndexChunkLen) return {Code::kTooLarge, "s2: index too large"};
    if (isz > *size) return {Code::kCorrupt, "s2: index larger than the stream"};
    std::vector<uint8_t> buf(isz);
    st = src->ReadAt(*size - isz, buf.data(), isz, &got);
    if (!st.ok()) return st;
    if (got != isz) return UnexpectedEofError();
    detail::Index idx;
    st = idx.Load(buf.data(), buf.size());
    if (!st.ok()) return st;
    // Every entry must point into the data in front of the index.
    const int64_t data_end = static_cast<int64_t>(*size - isz);
    if (idx.total_compressed > data_end) return {Code::kCorrupt, "s2: index points past the end of the stream"};
    for (const auto& e : idx.entries) {
      if (e.compressed >= data_end) return {Code::kCorrupt, "s2: index points past the end of the stream"};
    }
    // Replaced only after the checks have passed, so a failure keeps an index loaded earlier.
    index = std::move(idx);
    has_index = true;
    return {};
  }
};

Reader::Reader(Source* source, ReaderOptions options) : impl_(std::make_unique<Impl>(source, options)) {}
Reader::~Reader() = default;

Status Reader::LoadIndex() { return impl_->LoadIndex(); }
bool Reader::has_index() const { return impl_->has_index; }
int64_t Reader::total_uncompressed() const { return impl_->has_index ? impl_->index.total_uncompressed : -1; }
Result<size_t> Reader::Read(void* data, size_t n) {
  if (n == 0) return size_t{0};
  auto r = impl_->Read(static_cast<uint8_t*>(data), n);
  if (r.ok() && *r == 0) return EndOfStream();
  return r;
}
Result<uint64_t> Reader::Seek(int64_t offset, Whence whence) { return impl_->Seek(offset, whence); }
uint64_t Reader::Tell() const { return static_cast<uint64_t>(impl_->pos); }

// Returns the source offset just past the chunk at which the uncompressed count reaches end, or 0
// when end is 0. With 65536-byte blocks and end 100000 that is the end of the second data chunk.
// Blocks are not decoded, so their contents stay unchecked.
Result<uint64_t> ChunkEndCovering(Source* source, uint64_t end) {
  Result<uint64_t> size = source->Size();
  if (!size.ok()) return size.status();
  uint64_t pos = 0;
  uint64_t upos = 0;
  // A chunk's type and length, its checksum and the varint of a compressed
  // block's length.
  uint8_t h[detail::kChunkHeaderLen + detail::kChecksumLen + 10];
  while (upos < end) {
    size_t got = 0;
    Status st = source->ReadAt(pos, h, sizeof h, &got);
    if (!st.ok()) return st;
    if (got < detail::kChunkHeaderLen) return UnexpectedEofError();
    const uint8_t type = h[0];
    const size_t len = detail::Load24(h + 1);
    if (pos + detail::kChunkHeaderLen + len > *size) return UnexpectedEofError();
    // The stream identifier must stand at position 0 and nowhere else; unlike Read, this takes a
    // single stream.
    if ((pos == 0) != (type == detail::kChunkStreamId)) return CorruptError();
    if (type == detail::kChunkCompressed || type == detail::kChunkUncompressed) {
      if (len < detail::kChecksumLen) return CorruptError();
      uint64_t ulen = len - detail::kChecksumLen;
      if (type == detail::kChunkCompressed) {
        const size_t at = detail::kChunkHeaderLen + detail::kChecksumLen;
        // ulen still holds the data length here, so the varint can run past neither the chunk nor
        // the bytes read.
        if (got <= at || detail::GetUvarint(h + at, std::min(got - at, ulen), &ulen) == 0) return CorruptError();
      }
      upos += ulen;
    } else if (type < 0x80) {
      return UnsupportedError();
    }
    pos += detail::kChunkHeaderLen + len;
  }
  return pos;
}

}  // namespace s2
