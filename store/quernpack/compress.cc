// The process-wide compressor and decompressor registries. Deflate streams
// are costly to set up, so they are pooled: one is taken when an entry
// starts and given back when its stream closes.
#include <zlib.h>

#include <map>
#include <mutex>
#include <vector>

#include "quernpack/zip.h"

namespace quernpack {

namespace {

// deflateReset keeps the level, so pooled deflaters are interchangeable.
constexpr int kDeflateLevel = 5;
constexpr size_t kChunk = 32 * 1024;

// Passes bytes through unchanged. Close leaves the borrowed `w_` alone, so the owner can go on
// writing to it.
class StoreWriter : public base::WriteCloser {
 public:
  explicit StoreWriter(base::Writer* w) : w_(w) {}
  base::IOResult Write(base::Bytes data) override { return w_->Write(data); }
  base::Status Close() override { return base::Ok(); }

 private:
  base::Writer* w_;
};

class StoreReader : public base::ReadCloser {
 public:
  explicit StoreReader(base::Reader* r) : r_(r) {}
  base::IOResult Read(base::MutableBytes buf) override { return r_->Read(buf); }
  base::Status Close() override { return base::Ok(); }

 private:
  base::Reader* r_;
};

// A locked stack of idle objects. Get returns null when it is empty and leaves construction to the
// caller, outside the lock. Put destroys what exceeds the cap, because `p` still owns it.
template <typename T>
class Pool {
 public:
  std::unique_ptr<T> Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return nullptr;
    auto p = std::move(free_.back());
    free_.pop_back();
    return p;
  }
  void Put(std::unique_ptr<T> p) {
    std::lock_guard lock(mu_);
    // A cap keeps a burst of parallel entries from pinning memory for ever.
    if (free_.size() < 64) free_.push_back(std::move(p));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;
};

// Negative window bits select raw deflate, without zlib's header and trailer, which is the form
// ZIP members use; 15 means a 32 KiB window. zlib's internal state points back at its z_stream, so
// the struct must keep its address: pass the unique_ptr around, never the struct.
struct Deflater {
  z_stream zs{};
  Deflater() {
    if (deflateInit2(&zs, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~Deflater() { deflateEnd(&zs); }
};

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe.
Pool<Deflater>& deflaters() {
  static Pool<Deflater> p;
  return p;
}

struct Inflater {
  z_stream zs{};
  Inflater() {
    if (inflateInit2(&zs, -15) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&zs); }
};

Pool<Inflater>& inflaters() {
  static Pool<Inflater> p;
  return p;
}

// zlib leaves `msg` null for some failures; zError then supplies a text for the code.
base::Error ZlibError(const char* op, int rc, const z_stream& zs) {
  return base::Errorf("{}: {}", op, zs.msg ? zs.msg : zError(rc));
}

// Raw deflate (RFC 1951) over a pooled deflater, guarded by its own lock so
// that a write and a close from different tasks cannot overlap.
class PooledDeflateWriter : public base::WriteCloser {
 public:
  // `w` is borrowed and must outlive this object, while the deflater is owned. A null `d_` is what
  // marks the stream as closed.
  PooledDeflateWriter(base::Writer* w, std::unique_ptr<Deflater> d) : w_(w), d_(std::move(d)) {}
  ~PooledDeflateWriter() override {
    if (d_) deflaters().Put(std::move(d_));
  }
  // Feeds the whole input through Pump. On failure the count is the input zlib has consumed, not
  // the compressed bytes written. Empty data skips the loop and succeeds with 0.
  base::IOResult Write(base::Bytes data) override {
    std::lock_guard lock(mu_);
    if (!d_) return {0, base::Error("Write after Close")};
    d_->zs.next_in = const_cast<Bytef*>(data.data());
    d_->zs.avail_in = static_cast<uInt>(data.size());
    while (d_->zs.avail_in > 0) {
      base::Status s = Pump(Z_NO_FLUSH);
      if (!s.ok()) return {data.size() - d_->zs.avail_in, s.error()};
    }
    return {data.size(), std::nullopt};
  }
  // Finishes the stream even if nothing was written. Moving `d_` out makes it null, so a second
  // Close or a later Write gets an error instead of touching a deflater that another entry may
  // hold.
  base::Status Close() override {
    std::lock_guard lock(mu_);
    if (!d_) return base::Error("Write after Close");
    d_->zs.next_in = nullptr;
    d_->zs.avail_in = 0;
    base::Status s = Pump(Z_FINISH);
    deflateReset(&d_->zs);
    deflaters().Put(std::move(d_));
    return s;
  }

 private:
  // Needs `mu_` held. Each round offers zlib an empty 32 KiB buffer and passes on what it
  // produced; a finish yielding 70000 bytes takes rounds of 32768, 32768 and 4464.
  base::Status Pump(int flush) {
    uint8_t out[kChunk];
    for (;;) {
      d_->zs.next_out = out;
      d_->zs.avail_out = sizeof out;
      int rc = deflate(&d_->zs, flush);
      // Z_BUF_ERROR is not a failure here: it only means no progress was possible, as when the
      // last round filled the buffer exactly and used up the input.
      if (rc == Z_STREAM_ERROR) return ZlibError("deflate", rc, d_->zs);
      size_t have = sizeof out - d_->zs.avail_out;
      if (have > 0) {
        base::IOResult r = w_->Write(base::Bytes(out, have));
        if (!r.ok()) return *r.err;
      }
      // When finishing, only Z_STREAM_END is enough. Otherwise, space left in the buffer shows
      // that zlib has nothing more to give for this input.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : d_->zs.avail_out != 0) return base::Ok();
    }
  }

  std::mutex mu_;
  base::Writer* w_;
  std::unique_ptr<Deflater> d_;
};

class PooledInflateReader : public base::ReadCloser {
 public:
  PooledInflateReader(base::Reader* r, std::unique_ptr<Inflater> i) : r_(r), i_(std::move(i)) {}
  ~PooledInflateReader() override {
    if (i_) {
      inflateReset(&i_->zs);
      inflaters().Put(std::move(i_));
    }
  }
  base::IOResult Read(base::MutableBytes buf) override {
    std::lock_guard lock(mu_);
    if (!i_) return {0, base::Error("Read after Close")};
    if (done_) return {0, base::EndOfStream()};
    // The loop below runs while no output has appeared, which for an empty buffer would stay true.
    if (buf.empty()) return {0, std::nullopt};
    i_->zs.next_out = buf.data();
    i_->zs.avail_out = static_cast<uInt>(buf.size());
    // Stops as soon as there is some output, so a short read is normal, but a non-empty buffer
    // does not come back with 0 bytes and no error.
    while (i_->zs.avail_out == buf.size()) {
      if (i_->zs.avail_in == 0 && !eof_) {
        base::IOResult rr = r_->Read(base::MutableBytes(in_, sizeof in_));
        if (!rr.ok()) {
          if (!rr.err->Is(base::ErrorKind::EndOfStream)) return {0, rr.err};
          // The end is only noted, since `rr.n` bytes may have arrived with it and must still be
          // inflated.
          eof_ = true;
        }
        i_->zs.next_in = in_;
        i_->zs.avail_in = static_cast<uInt>(rr.n);
      }
      int rc = inflate(&i_->zs, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        done_ = true;
        break;
      }
      // The source has ended and zlib can't go on without its end marker, so the stream is
      // truncated. Before the source's end the same code merely asks for more input.
      if (rc == Z_BUF_ERROR && eof_ && i_->zs.avail_in == 0) {
        return {buf.size() - i_->zs.avail_out, base::UnexpectedEnd()};
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return {buf.size() - i_->zs.avail_out, ZlibError("flate", rc, i_->zs)};
      }
    }
    size_t n = buf.size() - i_->zs.avail_out;
    // Bytes produced together with the end marker are returned first; `done_` makes the next call
    // report the end.
    if (n == 0 && done_) return {0, base::EndOfStream()};
    return {n, std::nullopt};
  }
  base::Status Close() override {
    std::lock_guard lock(mu_);
    if (!i_) return base::Error("Read after Close");
    inflateReset(&i_->zs);
    inflaters().Put(std::move(i_));
    return base::Ok();
  }

 private:
  std::mutex mu_;
  base::Reader* r_;
  std::unique_ptr<Inflater> i_;
  uint8_t in_[kChunk];
  bool eof_ = false;
  bool done_ = false;
};

// Filled once and only read afterwards, so any thread may look a method up.
struct Registries {
  std::map<uint16_t, Compressor> comp;
  std::map<uint16_t, Decompressor> decomp;
  Registries() {
    comp[kStore] = [](base::Writer* w) -> base::Result<std::unique_ptr<base::WriteCloser>> {
      return std::unique_ptr<base::WriteCloser>(new StoreWriter(w));
    };
    comp[kDeflate] = [](base::Writer* w) -> base::Result<std::unique_ptr<base::WriteCloser>> {
      // An empty pool yields null, so a new deflater is made and joins the pool when its writer
      // gives it back.
      auto d = deflaters().Get();
      if (!d) d = std::make_unique<Deflater>();
      return std::unique_ptr<base::WriteCloser>(new PooledDeflateWriter(w, std::move(d)));
    };
    decomp[kStore] = [](base::Reader* r) -> std::unique_ptr<base::ReadCloser> {
      return std::make_unique<StoreReader>(r);
    };
    decomp[kDeflate] = [](base::Reader* r) -> std::unique_ptr<base::ReadCloser> {
      auto i = inflaters().Get();
      if (!i) i = std::make_unique<Inflater>();
      return std::make_unique<PooledInflateReader>(r, std::move(i));
    };
  }
};

Registries& registries() {
  static Registries r;
  return r;
}

}  // namespace

// An unregistered method gives a default-constructed Compressor, which callers must test before
// calling. Only stored and deflate are known here.
Compressor GlobalCompressor(uint16_t method) {
  const Registries& r = registries();
  auto it = r.comp.find(method);
  return it == r.comp.end() ? Compressor() : it->second;
}

Decompressor GlobalDecompressor(uint16_t method) {
  const Registries& r = registries();
  auto it = r.decomp.find(method);
  return it == r.decomp.end() ? Decompressor() : it->second;
}

}  // namespace quernpack
