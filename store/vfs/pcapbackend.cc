// The plain PCAP backends: uncompressed segments through the page cache
// ("direct") or with O_DIRECT ("dio_direct").
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "metric/metrics.h"
#include "vfs/vfs.h"

namespace vfs {

namespace {

constexpr uint64_t kPreallocStep = 4 << 20;

// One open segment through the page cache: a write buffer over the byte
// counter over the file.
class PageCacheWriter : public WriteFlushCloser {
 public:
  PageCacheWriter(int fd, const std::string& name, int64_t bufferSize)
      : out_(std::make_unique<FdWriteCloser>(fd, name), std::vector<std::string>{"pcap"}),
        bw_(&out_, bufferSize),
        prealloc_(fd, name, kPreallocStep) {}

  ~PageCacheWriter() override {
    if (!closed_) (void)out_.Close();
  }

  base::IOResult Write(base::Bytes data) override {
    if (closed_) return {0, base::Error("write on closed segment", base::ErrorKind::Closed)};
    // No flush is known until the first one, or until the buffer spills.
    if (bw_.Available() < data.size()) lastFlush_ = std::chrono::system_clock::now();
    base::IOResult r = bw_.Write(data);
    given_ += r.n;
    return r;
  }

  base::Status Reserve(uint64_t n) override {
    if (closed_) return base::Ok();
    return prealloc_.Ensure(given_ + n);
  }

  base::Status Flush() override {
    if (closed_) return base::Ok();
    lastFlush_ = std::chrono::system_clock::now();
    return bw_.Flush();
  }

  Time GetLastFlush() const override { return lastFlush_; }
  size_t Held() const override { return bw_.Size(); }

  base::Status Close() override {
    if (closed_) return base::Ok();
    closed_ = true;
    lastFlush_ = std::chrono::system_clock::now();
    base::Status f = bw_.Flush();
    prealloc_.Release();
    base::Status c = out_.Close();
    if (!f.ok()) return base::Wrap(f.error(), "flush failed");
    return c;
  }

 private:
  metric::CountingWriteCloser out_;
  BufferedWriter bw_;
  bool closed_ = false;
  Time lastFlush_{};
  uint64_t given_ = 0;  // bytes taken by Write
  Preallocation prealloc_;
};

// One open segment with O_DIRECT: whole buffers reach the file as they fill,
// and a flush writes the rest, its last block padded (see DirectIOWriter).
class DirectIOPcapWriter : public WriteFlushCloser {
 public:
  DirectIOPcapWriter(int fd, const std::string& name, int64_t bufferSize)
      : out_(fd, name),
        counted_({"pcap"}),
        df_(fd, name, bufferSize, DirectIOWriter::ZeroPad, [this](size_t n) { counted_.Add(n); }),
        prealloc_(fd, name, kPreallocStep),
        // The retrieval deadline starts with the segment: its last-flush time
        // moves only when a whole buffer goes out.
        lastFlush_(std::chrono::system_clock::now()) {}

  ~DirectIOPcapWriter() override {
    if (!closed_) (void)out_.Close();
  }

  base::IOResult Write(base::Bytes data) override {
    if (closed_) return {0, base::Error("write on closed segment", base::ErrorKind::Closed)};
    if (df_.Available() < data.size()) lastFlush_ = std::chrono::system_clock::now();
    base::IOResult r = df_.Write(data);
    given_ += r.n;
    return r;
  }

  base::Status Reserve(uint64_t n) override {
    if (closed_) return base::Ok();
    // Whole buffers are written, and a flush pads the last block.
    return prealloc_.Ensure(given_ + n + df_.Size());
  }

  base::Status Flush() override {
    if (closed_) return base::Ok();
    return df_.Flush();
  }

  Time GetLastFlush() const override { return lastFlush_; }
  size_t Held() const override { return df_.Memory(); }

  base::Status Close() override {
    if (closed_) return base::Ok();
    closed_ = true;
    // The last buffer is partial, which O_DIRECT would refuse.
    if (int err = df_.ClearDirectIO(); err != 0) {
      prealloc_.Release();
      (void)out_.Close();
      return base::Errorf("Error removing direct io from file status: {}", err);
    }
    base::Status f = df_.WriteRest();
    prealloc_.Release();
    base::Status c = out_.Close();
    if (!f.ok()) return base::Wrap(f.error(), "flush failed");
    return c;
  }

 private:
  FdWriteCloser out_;  // owns the descriptor
  metric::BytesWritten counted_;
  DirectIOWriter df_;
  Preallocation prealloc_;
  bool closed_ = false;
  Time lastFlush_;
  uint64_t given_ = 0;  // bytes taken by Write
};

}  // namespace

base::Result<std::unique_ptr<WriteFlushCloser>> Direct::Create(const std::string& name,
                                                               int64_t bufferSize) const {
  // Exclusive: an existing segment (same name from a clock step) is kept.
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return base::Wrap(base::SysError("open " + name, errno), "create pcap file failed");
  return std::unique_ptr<WriteFlushCloser>(new PageCacheWriter(fd, name, bufferSize));
}

base::Result<std::unique_ptr<ReadSeekCloser>> Direct::Open(const std::string& name) const {
  auto f = OpenReadOnly(name);
  if (!f.ok()) return f.error();
  return std::unique_ptr<ReadSeekCloser>(std::move(*f));
}

base::Result<std::unique_ptr<WriteFlushCloser>> DioDirect::Create(const std::string& name,
                                                                  int64_t bufferSize) const {
  auto fd = CreateDirectIOFile(name, bufferSize);
  if (!fd.ok()) return base::Wrap(fd.error(), "create direct pcapfile failed");
  return std::unique_ptr<WriteFlushCloser>(new DirectIOPcapWriter(*fd, name, bufferSize));
}

base::Result<std::unique_ptr<ReadSeekCloser>> DioDirect::Open(const std::string& name) const {
  auto f = OpenReadOnly(name);
  if (!f.ok()) return f.error();
  return std::unique_ptr<ReadSeekCloser>(std::move(*f));
}

std::shared_ptr<const Filesystem> NewDirect() { return std::make_shared<Direct>(); }
std::shared_ptr<const Filesystem> NewDioDirect() { return std::make_shared<DioDirect>(); }

base::Status CheckDirectIOBufferSize(const std::string& dir, int64_t bufferSize) {
  auto align = DirectIOAlignment(dir);
  if (!align.ok()) return align.error();
  size_t size = bufferSize > 0 ? static_cast<size_t>(bufferSize) : 4096;
  if (size % *align != 0) {
    return base::Errorf(
        "writer-buffer-size {} is not a multiple of the direct I/O block size {} of {}", size,
        *align, dir);
  }
  return base::Ok();
}

}  // namespace vfs
