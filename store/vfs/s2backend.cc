#include "vfs/s2backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/plainlog.h"
#include "metric/metrics.h"
#include "s2/s2.h"

namespace vfs {

namespace {

base::ErrorKind KindOf(s2::Code code) {
  using s2::Code;
  switch (code) {
    case Code::kEndOfStream: return base::ErrorKind::EndOfStream;
    case Code::kUnexpectedEof: return base::ErrorKind::UnexpectedEnd;
    case Code::kInvalidArgument: return base::ErrorKind::InvalidArgument;
    case Code::kClosed: return base::ErrorKind::Closed;
    case Code::kIo: return base::ErrorKind::IO;
    default: return base::ErrorKind::Other;
  }
}

// The codec's status as the store's error. The end-of-stream errors are the
// shared values, so ReadFull, Copy and callers testing for them work alike
// on plain and compressed segments.
base::Error ToError(const s2::Status& st) {
  if (st.code() == s2::Code::kEndOfStream) return base::EndOfStream();
  if (st.code() == s2::Code::kUnexpectedEof) return base::UnexpectedEnd();
  base::Error e(st.message(), KindOf(st.code()));
  return st.sys_errno() != 0 ? e.WithErrno(st.sys_errno()) : e;
}

// Hands the compressor's chunks to the next writer. It keeps the writer's
// own error, so a failure at the file (disk full, say) reaches the caller
// whole instead of as the codec's flattened text.
class ChunkSink : public s2::Sink {
 public:
  explicit ChunkSink(base::Writer* out) : out_(out) {}
  s2::Status Write(const uint8_t* data, size_t n) override {
    base::IOResult r = out_->Write(base::Bytes(data, n));
    if (r.err) {
      err_ = r.err;
      return {s2::Code::kIo, r.err->Message(), r.err->Errno()};
    }
    return {};
  }
  base::Error ErrorOf(const s2::Status& st) const {
    if (st.code() == s2::Code::kIo && err_) return *err_;
    return ToError(st);
  }

 private:
  base::Writer* out_;
  std::optional<base::Error> err_;
};

// The compressor as the writer behind the front buffer.
class CompressorWriter : public base::Writer {
 public:
  CompressorWriter(s2::Writer* w, const ChunkSink* sink) : w_(w), sink_(sink) {}
  base::IOResult Write(base::Bytes data) override {
    s2::Status st = w_->Write(data.data(), data.size());
    if (!st.ok()) return {0, sink_->ErrorOf(st)};
    return {data.size(), std::nullopt};
  }

 private:
  s2::Writer* w_;
  const ChunkSink* sink_;
};

constexpr uint64_t kPreallocStep = 4 << 20;

s2::WriterOptions Options(bool dio) {
  return s2::WriterOptions{.block_size = dio ? s2::kDirectBlockSize : s2::kBlockSize,
                                  .concurrency = 0,
                                  .add_index = true};
}

// A flush under direct I/O pads the file's last block with a padding chunk,
// so that the stream stays readable to its end (a chunk needs 4 bytes).
size_t PadWithChunk(uint8_t* buf, size_t n, size_t block) {
  size_t end = (n + block - 1) / block * block;
  if (end == n) return n;
  if (end - n < 4) end += block;
  s2::FillPadding(buf + n, end - n);
  return end;
}

// One open S2 segment: front buffer -> compressor -> byte counter -> file;
// under direct I/O the compressor writes into a DirectIOWriter instead.
//
// A flush under direct I/O must not cut the compressor's block (the stream
// of a closed segment stays as it would be without it): it writes what the
// compressor has finished, then the chunk its partial block would make,
// provisionally, and holds the file's bytes from being written over until
// the block with those bytes has reached it.
class S2SegmentWriter : public WriteFlushCloser {
 public:
  S2SegmentWriter(int fd, const std::string& name, int64_t bufferSize, bool dio)
      : dio_(dio),
        out_(std::make_unique<FdWriteCloser>(fd, name), std::vector<std::string>{"pcap.s2"}),
        counted_({"pcap.s2"}),
        df_(dio ? std::make_unique<DirectIOWriter>(fd, name, bufferSize, PadWithChunk,
                                               [this](size_t n) { counted_.Add(n); })
                : nullptr),
        sink_(df_ ? static_cast<base::Writer*>(df_.get()) : &out_),
        compressor_(&sink_, Options(dio)),
        front_(&compressor_, &sink_),
        bw_(&front_, bufferSize),
        lastFlush_(std::chrono::system_clock::now()),
        pending_(s2::Writer::MostPending(Options(dio))),
        prealloc_(fd, name, kPreallocStep) {}

  ~S2SegmentWriter() override {
    if (!closed_) (void)out_.Close();
  }

  base::IOResult Write(base::Bytes data) override {
    if (closed_) return {0, base::Error("write on closed segment", base::ErrorKind::Closed)};
    if (bw_.Available() < data.size()) lastFlush_ = std::chrono::system_clock::now();
    base::IOResult r = bw_.Write(data);
    if (r.ok() && df_ && df_->Holding() && compressor_.emitted_uncompressed() >= holdUntil_) {
      // The block a flush wrote provisionally has reached the file whole.
      if (base::Status s = df_->Release(); !s.ok()) return {r.n, s.error()};
    }
    return r;
  }

  base::Status Reserve(uint64_t n) override {
    if (closed_) return base::Ok();
    // Compressed, the bytes not yet in the stream take at most their own
    // size and the chunk framing; the compressor may hold a few blocks, and
    // its close adds the seek index; under direct I/O a flush writes a
    // block's chunk ahead and pads the file's last block.
    uint64_t framing = (bw_.Buffered() + n) / s2::kMinBlockSize * 8 + 64;
    uint64_t direct = df_ ? df_->Size() + 2 * df_->Align() : 0;
    return prealloc_.Ensure(compressor_.compressed_size() + bw_.Buffered() + n + framing + pending_ + direct);
  }

  base::Status Flush() override {
    if (closed_) return base::Ok();
    if (base::Status s = bw_.Flush(); !s.ok()) return base::Wrap(s.error(), "Flush failed");
    if (df_) return FlushDirectIO();
    if (s2::Status st = compressor_.Flush(); !st.ok()) {
      return base::Wrap(sink_.ErrorOf(st), "Flush failed");
    }
    lastFlush_ = std::chrono::system_clock::now();
    return base::Ok();
  }

  Time GetLastFlush() const override { return lastFlush_; }
  size_t Held() const override { return bw_.Size() + (df_ ? df_->Memory() : 0) + compressor_.memory_held(); }

  base::Status Close() override {
    if (closed_) return base::Ok();
    closed_ = true;
    if (base::Status s = bw_.Flush(); !s.ok()) {
      if (!dio_) (void)compressor_.Close();
      prealloc_.Release();
      (void)out_.Close();
      return base::Wrap(s.error(), "Flush failed");
    }
    // Pending blocks, then the seek index.
    if (s2::Status st = compressor_.Close(); !st.ok()) {
      prealloc_.Release();
      (void)out_.Close();
      return base::Wrap(sink_.ErrorOf(st), "Close failed");
    }
    if (df_) {
      // The last buffer is partial, which O_DIRECT would refuse.
      if (int err = df_->ClearDirectIO(); err != 0) {
        (void)out_.Close();
        return base::Errorf("Error removing direct io from file status:{}", err);
      }
      if (base::Status s = df_->WriteRest(); !s.ok()) {
        (void)out_.Close();
        return base::Wrap(s.error(), "Flush failed");
      }
    }
    prealloc_.Release();
    return out_.Close();
  }

 private:
  base::Status FlushDirectIO() {
    if (s2::Status st = compressor_.Provisional(&provisional_); !st.ok()) {
      return base::Wrap(sink_.ErrorOf(st), "Flush failed");
    }
    base::Status s = df_->Flush(base::Bytes(provisional_.data(), provisional_.size()));
    if (!s.ok()) return base::Wrap(s.error(), "Flush failed");
    bool provisional = !provisional_.empty();
    std::vector<uint8_t>().swap(provisional_);
    if (provisional) {
      df_->Hold();
      holdUntil_ = compressor_.uncompressed_size();
    } else if (base::Status r = df_->Release(); !r.ok()) {
      return base::Wrap(r.error(), "Flush failed");
    }
    return base::Ok();
  }

  // Declared in data-path order from the file up: each part is built after
  // the one it writes to and destroyed before it (the compressor waits for
  // its blocks in flight while its sink still exists).
  bool dio_;
  metric::CountingWriteCloser out_;  // owns the descriptor
  metric::BytesWritten counted_;
  std::unique_ptr<DirectIOWriter> df_;
  ChunkSink sink_;
  s2::Writer compressor_;
  CompressorWriter front_;
  BufferedWriter bw_;
  bool closed_ = false;
  Time lastFlush_;
  uint64_t pending_;  // the most the compressor can hold, its close included
  Preallocation prealloc_;
  std::vector<uint8_t> provisional_;
  uint64_t holdUntil_ = 0;  // uncompressed end of what a flush wrote provisionally
};

// The uncompressed bytes of an S2 segment.
class S2Reader : public ReadSeekCloser {
 public:
  S2Reader(int fd, std::string path) : fd_(fd), path_(std::move(path)), src_(fd), r_(&src_) {}
  ~S2Reader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  S2Reader(const S2Reader&) = delete;
  S2Reader& operator=(const S2Reader&) = delete;

  // Looks for the seek index; without a usable one the reader goes on
  // from the start.
  void LoadIndex() {
    s2::Status st = r_.LoadIndex();
    if (!st.ok() && st.code() != s2::Code::kNoIndex) {
      base::PlainPrintf("Falling back to S2ReaderNoIndex for {}", path_);
    }
  }

  base::IOResult Read(base::MutableBytes buf) override {
    if (fd_ < 0) return {0, Closed("read")};
    if (buf.empty()) return {0, std::nullopt};
    auto n = r_.Read(buf.data(), buf.size());
    if (!n.ok()) return {0, ToError(n.status())};
    return {*n, std::nullopt};
  }

  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (fd_ < 0) return Closed("seek");
    s2::Whence w;
    switch (whence) {
      case SEEK_SET: w = s2::Whence::kStart; break;
      case SEEK_CUR: w = s2::Whence::kCurrent; break;
      case SEEK_END: w = s2::Whence::kEnd; break;
      default:
        return base::KindErrorf(base::ErrorKind::InvalidArgument, "seek {}: invalid whence {}", path_, whence);
    }
    auto pos = r_.Seek(offset, w);
    if (!pos.ok()) return ToError(pos.status());
    return static_cast<int64_t>(*pos);
  }

  base::Status Close() override {
    if (fd_ < 0) return Closed("close");
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return base::SysError("close " + path_, errno);
    return base::Ok();
  }

 private:
  base::Error Closed(std::string_view op) const {
    return base::FileClosed(op, path_);
  }

  int fd_;
  std::string path_;
  s2::FdSource src_;  // reads by position; the fd is ours to close
  s2::Reader r_;
};

}  // namespace

base::Result<std::unique_ptr<WriteFlushCloser>> S2::Create(const std::string& name,
                                                           int64_t bufferSize) const {
  // Exclusive: an existing segment (same name after a clock step) is kept.
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return base::Wrap(base::SysError("open " + name, errno), "Create s2 failed");
  return std::unique_ptr<WriteFlushCloser>(new S2SegmentWriter(fd, name, bufferSize, false));
}

base::Result<std::unique_ptr<ReadSeekCloser>> S2::Open(const std::string& name) const {
  return OpenS2(name);
}



base::Result<std::unique_ptr<WriteFlushCloser>> DioS2::Create(const std::string& name,
                                                              int64_t bufferSize) const {
  auto fd = CreateDirectIOFile(name, bufferSize);
  if (!fd.ok()) return base::Wrap(fd.error(), "Create directio s2 failed");
  return std::unique_ptr<WriteFlushCloser>(new S2SegmentWriter(*fd, name, bufferSize, true));
}

base::Result<std::unique_ptr<ReadSeekCloser>> DioS2::Open(const std::string& name) const {
  return OpenS2(name);
}

base::Result<std::unique_ptr<ReadSeekCloser>> OpenS2(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Wrap(base::SysError("open " + path, errno), "Open failed");
  auto r = std::make_unique<S2Reader>(fd, path);
  r->LoadIndex();
  return std::unique_ptr<ReadSeekCloser>(std::move(r));
}

base::Result<uint64_t> S2LengthHolding(const std::string& path, uint64_t end) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::SysError("open " + path, errno);
  s2::FdSource src(fd, true);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::SysError("stat " + path, errno);
  // A closed stream ends with its seek index, which stays.
  if (s2::Reader(&src).LoadIndex().ok()) return static_cast<uint64_t>(st.st_size);
  auto n = s2::ChunkEndCovering(&src, end);
  if (!n.ok()) return ToError(n.status());
  return *n;
}

std::shared_ptr<const Filesystem> NewS2() { return std::make_shared<S2>(); }
std::shared_ptr<const Filesystem> NewDioS2() { return std::make_shared<DioS2>(); }

void RegisterS2Backends() {
  Register("s2", NewS2());
  Register("dio_s2", NewDioS2());
}

}  // namespace vfs
