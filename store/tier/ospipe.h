// The in-process pipe between a producer task and a consumer: a write
// returns once the reader has taken all its bytes (the pipe keeps no buffer
// of its own); the writer closes its end with an error or none, which the
// reader sees after the last bytes; closing the read end fails the writer's
// next write.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/io.h"

namespace tier {

class Pipe {
 public:
  // Reader side.
  base::IOResult Read(base::MutableBytes buf);
  void CloseRead(std::optional<base::Error> err = std::nullopt);
  // Writer side.
  base::IOResult Write(base::Bytes data);
  void CloseWrite(std::optional<base::Error> err = std::nullopt);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const uint8_t* data_ = nullptr;
  size_t left_ = 0;
  bool wclosed_ = false;
  std::optional<base::Error> werr_;
  bool rclosed_ = false;
  std::optional<base::Error> rerr_;
};

class PipeReader : public base::ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  ~PipeReader() override { p_->CloseRead(); }
  base::IOResult Read(base::MutableBytes buf) override { return p_->Read(buf); }
  base::Status Close() override {
    p_->CloseRead();
    return base::Ok();
  }

 private:
  std::shared_ptr<Pipe> p_;
};

class PipeWriter : public base::WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  base::IOResult Write(base::Bytes data) override { return p_->Write(data); }
  base::Status Close() override {
    p_->CloseWrite();
    return base::Ok();
  }
  void CloseWithError(const base::Error& e) { p_->CloseWrite(e); }

 private:
  std::shared_ptr<Pipe> p_;
};

}  // namespace tier
