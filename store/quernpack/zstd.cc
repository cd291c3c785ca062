/*
 * Compresses and decompresses zstd data behind the base stream interfaces. ZstdEncoder owns one
 * context and one output buffer and lends both to the ZstdWriter of the current stream, so its
 * streams must run one after another. ZstdFrameEncoder turns pieces already in memory into one
 * complete frame and also gives the CRC-32 of the raw bytes. ZstdReader pulls compressed input as
 * needed and tells a clean end from a truncated frame.
 */
#include "quernpack/zstd.h"

#include <zstd.h>

#include <vector>

namespace quernpack {

// Kept across frames so the context and buffer are not allocated anew. ZstdFrameEncoder leaves out
// empty, since it writes into its caller's vector.
struct ZstdEncoder::Ctx {
  ZSTD_CCtx* cctx = nullptr;
  std::vector<uint8_t> out;
  ~Ctx() { ZSTD_freeCCtx(cctx); }
};

namespace {

base::Error ZstdError(const char* op, size_t rc) {
  return base::Errorf("zstd {}: {}", op, ZSTD_getErrorName(rc));
}

// Borrows the context and buffer, so the encoder must outlive it. Destroying it without Close
// leaves the frame unfinished.
class ZstdWriter : public base::WriteCloser {
 public:
  ZstdWriter(base::Writer* w, ZstdEncoder::Ctx* c) : w_(w), c_(c) {}
  base::IOResult Write(base::Bytes data) override {
    if (closed_) return {0, base::Error("zstd: write after close")};
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    // A step may take just part of the input, and taken input may stay inside the context without
    // output until later. On error, in.pos tells how much was consumed.
    while (in.pos < in.size) {
      base::Status s = Step(&in, ZSTD_e_continue);
      if (!s.ok()) return {in.pos, s.error()};
    }
    return {data.size(), std::nullopt};
  }
  base::Status Close() override {
    if (closed_) return base::Ok();
    closed_ = true;
    ZSTD_inBuffer in{nullptr, 0, 0};
    // ZSTD_e_end returns how much is still to be flushed, so a frame tail larger than the buffer
    // takes several steps; 0 means the frame is complete.
    for (;;) {
      size_t remaining = 0;
      base::Status s = Step(&in, ZSTD_e_end, &remaining);
      if (!s.ok()) return s;
      if (remaining == 0) return base::Ok();
    }
  }

 private:
  base::Status Step(ZSTD_inBuffer* in, ZSTD_EndDirective mode, size_t* remaining = nullptr) {
    // Starts at position 0 each time: the previous step has already passed its output on, so one
    // buffer serves the whole stream.
    ZSTD_outBuffer out{c_->out.data(), c_->out.size(), 0};
    size_t rc = ZSTD_compressStream2(c_->cctx, &out, in, mode);
    if (ZSTD_isError(rc)) return ZstdError("compress", rc);
    if (remaining) *remaining = rc;
    if (out.pos > 0) {
      base::IOResult r = w_->Write(base::Bytes(c_->out.data(), out.pos));
      if (!r.ok()) return *r.err;
    }
    return base::Ok();
  }

  base::Writer* w_;
  ZstdEncoder::Ctx* c_;
  bool closed_ = false;
};

class ZstdReader : public base::ReadCloser {
 public:
  explicit ZstdReader(base::Reader* r) : r_(r), in_(ZSTD_DStreamInSize()) {
    d_ = ZSTD_createDStream();
  }
  ~ZstdReader() override { ZSTD_freeDStream(d_); }
  base::IOResult Read(base::MutableBytes buf) override {
    if (!d_) return {0, base::Error("zstd: read after close")};
    if (buf.empty()) return {0, std::nullopt};
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    for (;;) {
      // Refills just when the last chunk is used up. The end of the stream is remembered, not
      // reported at once, because the decoder may still have output to give.
      if (inb_.pos == inb_.size && !eof_) {
        base::IOResult rr = r_->Read(base::MutableBytes(in_.data(), in_.size()));
        if (!rr.ok()) {
          if (!rr.err->Is(base::ErrorKind::EndOfStream)) return {0, rr.err};
          eof_ = true;
        }
        inb_ = ZSTD_inBuffer{in_.data(), rr.n, 0};
        // Tells an empty stream from one that ended between frames, as last_ is 0 in both cases.
        if (rr.n > 0) seen_ = true;
      }
      // Called with empty input too: the decoder may still hold output.
      size_t in_before = inb_.pos;
      size_t rc = ZSTD_decompressStream(d_, &out, &inb_);
      if (ZSTD_isError(rc)) return {out.pos, ZstdError("decompress", rc)};
      // A call that moved nothing only hints at the next frame's header;
      // whether a frame is still open is what the last real step said.
      if (inb_.pos != in_before || out.pos > 0) last_ = rc;
      // Returns as soon as there is some output, so a read may give less than the buffer holds.
      if (out.pos > 0) break;
      if (inb_.pos == inb_.size && eof_) {
        // Input ended: cleanly only between frames.
        if (last_ != 0 || !seen_) return {0, base::UnexpectedEnd()};
        return {0, base::EndOfStream()};
      }
    }
    return {out.pos, std::nullopt};
  }
  base::Status Close() override {
    if (d_) {
      ZSTD_freeDStream(d_);
      // Makes later reads fail and the destructor's free harmless, since freeing null does
      // nothing.
      d_ = nullptr;
    }
    return base::Ok();
  }

 private:
  base::Reader* r_;
  ZSTD_DStream* d_;
  std::vector<uint8_t> in_;
  ZSTD_inBuffer inb_{nullptr, 0, 0};
  bool eof_ = false;
  bool seen_ = false;
  size_t last_ = 0;
};

}  // namespace

namespace {
void Configure(ZSTD_CCtx* c, const ZstdOptions& opts) {
  // Level 0 keeps the library's default. These parameters survive the session-only resets made
  // before each frame, so setting them once is enough.
  if (opts.level != 0) ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, opts.level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, opts.windowLog);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, opts.checksum ? 1 : 0);
}
}  // namespace

ZstdEncoder::ZstdEncoder(ZstdOptions opts) : ctx_(std::make_unique<Ctx>()) {
  ctx_->cctx = ZSTD_createCCtx();
  Configure(ctx_->cctx, opts);
  ctx_->out.resize(ZSTD_CStreamOutSize());
}

ZstdFrameEncoder::ZstdFrameEncoder(ZstdOptions opts) : ctx_(std::make_unique<ZstdEncoder::Ctx>()) {
  ctx_->cctx = ZSTD_createCCtx();
  Configure(ctx_->cctx, opts);
}

ZstdFrameEncoder::~ZstdFrameEncoder() = default;

base::Status ZstdFrameEncoder::Compress(std::span<const base::Bytes> pieces, std::vector<uint8_t>* out,
                                        uint32_t* crc) {
  uint64_t size = 0;
  uint32_t sum = 0;
  for (base::Bytes p : pieces) {
    // The size must be known before compression starts, so a first pass sums it and chains the CRC
    // across the pieces, as if they were one block.
    size += p.size();
    sum = Crc32(sum, p);
  }
  *crc = sum;
  // Drops whatever an earlier failed frame left behind but keeps the parameters.
  ZSTD_CCtx_reset(ctx_->cctx, ZSTD_reset_session_only);
  // The pledge lets the frame header record the content size; the library reports an error if the
  // input does not match it.
  size_t rc = ZSTD_CCtx_setPledgedSrcSize(ctx_->cctx, size);
  if (ZSTD_isError(rc)) return ZstdError("pledge", rc);
  // Room for the worst case, so the frame is written straight into `out`.
  out->resize(ZSTD_compressBound(static_cast<size_t>(size)) + 64);
  ZSTD_outBuffer ob{out->data(), out->size(), 0};
  for (base::Bytes p : pieces) {
    ZSTD_inBuffer in{p.data(), p.size(), 0};
    while (in.pos < in.size) {
      if (ob.pos == ob.size) {
        out->resize(out->size() * 2);
        // Resizing may move the storage, so the pointer must be set again; ob.pos still marks the
        // bytes already written.
        ob.dst = out->data();
        ob.size = out->size();
      }
      rc = ZSTD_compressStream2(ctx_->cctx, &ob, &in, ZSTD_e_continue);
      if (ZSTD_isError(rc)) return ZstdError("compress", rc);
    }
  }
  ZSTD_inBuffer none{nullptr, 0, 0};
  for (;;) {
    rc = ZSTD_compressStream2(ctx_->cctx, &ob, &none, ZSTD_e_end);
    if (ZSTD_isError(rc)) return ZstdError("compress", rc);
    if (rc == 0) break;
    // A nonzero result means the end did not fit, so make room and go on with the same frame.
    out->resize(out->size() * 2);
    ob.dst = out->data();
    ob.size = out->size();
  }
  // Cuts the spare room off, leaving exactly the frame.
  out->resize(ob.pos);
  return base::Ok();
}

ZstdEncoder::~ZstdEncoder() = default;

Compressor ZstdEncoder::compressor() {
  // Captures this, so the encoder must outlive the compressor and stay in place. Starting a stream
  // resets the shared context, which would abandon one still open.
  return [this](base::Writer* w) -> base::Result<std::unique_ptr<base::WriteCloser>> {
    ZSTD_CCtx_reset(ctx_->cctx, ZSTD_reset_session_only);
    size_t rc = ZSTD_CCtx_setPledgedSrcSize(ctx_->cctx, pledged_ ? *pledged_ : ZSTD_CONTENTSIZE_UNKNOWN);
    // A pledge holds for one stream; the next without its own is compressed with its size unknown.
    pledged_.reset();
    if (ZSTD_isError(rc)) return ZstdError("pledge", rc);
    return std::unique_ptr<base::WriteCloser>(new ZstdWriter(w, ctx_.get()));
  };
}

std::unique_ptr<base::ReadCloser> NewZstdReader(base::Reader* in) {
  return std::make_unique<ZstdReader>(in);
}

}  // namespace quernpack
