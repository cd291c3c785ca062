// A writer slot's sequence of segment files behind one byte stream: a new
// segment is opened on the first write after none is open, and closed by
// size or age when asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/config.h"
#include "base/error.h"
#include "base/io.h"
#include "vfs/vfs.h"

namespace ingest {

class SegmentWriter {
 public:
  virtual ~SegmentWriter() = default;
  virtual base::Status Close() = 0;
  virtual base::Status CloseIfRequired() = 0;
  virtual base::Status Flush() = 0;
  virtual vfs::Time GetLastFlush() const = 0;
  virtual const std::string& Name() const = 0;
  virtual int64_t Offset() const = 0;
  virtual base::IOResult Write(base::Bytes data) = 0;
  // Lets go of the open segment even when it cannot be closed cleanly (its
  // buffered bytes may then be lost); the next write opens a new one.
  virtual void Discard() { (void)Close(); }
  // Bytes of memory the open segment's buffers hold.
  virtual size_t Held() const { return 0; }
  // Opens a segment when none is open, and makes sure it has its blocks on
  // disk for `n` more bytes (see vfs::WriteFlushCloser::Reserve).
  virtual base::Status Reserve(uint64_t n) {
    (void)n;
    return base::Ok();
  }
  // Counts the segments opened, so that a caller can tell a new one.
  virtual uint64_t Opened() const { return 0; }
  // Changes whenever a segment is opened or closed.
  virtual uint64_t Generation() const { return 0; }
};

using NameFunc = std::function<base::Result<std::string>()>;
using CreateFunc = std::function<base::Result<std::unique_ptr<vfs::WriteFlushCloser>>(const std::string&)>;
using HeaderWriterFunc = std::function<base::Result<int64_t>(vfs::WriteFlushCloser&)>;

inline base::Result<int64_t> NoopHeaderWriter(vfs::WriteFlushCloser&) { return int64_t{0}; }

class SegmentedWriter : public SegmentWriter {
 public:
  SegmentedWriter(NameFunc nameFunc, CreateFunc opener, const base::Configuration& cfg);
  ~SegmentedWriter() override;

  base::Status Close() override;
  base::Status CloseIfRequired() override;
  base::Status Flush() override;
  vfs::Time GetLastFlush() const override { return lastFlush_; }
  const std::string& Name() const override { return currentSegment_; }
  int64_t Offset() const override { return offset_; }
  base::IOResult Write(base::Bytes data) override;
  void Discard() override;
  size_t Held() const override { return w_ ? w_->Held() : 0; }
  base::Status Reserve(uint64_t n) override;
  uint64_t Opened() const override { return opens_; }
  uint64_t Generation() const override { return opens_ + closes_; }

  HeaderWriterFunc HeaderWriter = NoopHeaderWriter;

 private:
  base::Status Open();

  vfs::Time lastFlush_;
  NameFunc nameFunc_;
  CreateFunc opener_;
  int64_t maxSize_;
  std::chrono::nanoseconds maxTime_;
  std::unique_ptr<vfs::WriteFlushCloser> w_;
  int64_t offset_ = 0;
  std::string currentSegment_;
  std::chrono::steady_clock::time_point opened_{};
  uint64_t opens_ = 0;
  uint64_t closes_ = 0;
};

}  // namespace ingest
