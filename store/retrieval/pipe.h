// An in-process pipe between one producer task and one reader, holding no
// buffer of its own: a write returns once the reader has taken every byte.
// The writer ends the stream with an error or none, which the reader sees
// after the last bytes; closing the read end makes the next write fail.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/io.h"

namespace pipeio {

struct State;

class PipeReader : public base::ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~PipeReader() override;
  base::IOResult Read(base::MutableBytes buf) override;
  base::Status Close() override;
  // Hands each write straight to `sink`, without a copy or a buffer of its
  // own, until the stream ends (no error), fails, or `sink` fails (the
  // bytes it did not take stay for a later read).
  base::IOResult WriteTo(base::Writer& sink);

 private:
  std::shared_ptr<State> s_;
};

class PipeWriter : public base::Writer {
 public:
  explicit PipeWriter(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~PipeWriter() override;  // closes without error when not yet closed
  base::IOResult Write(base::Bytes data) override;
  // Ends the stream: the reader sees `err`, or the end of the stream.
  void CloseWithError(std::optional<base::Error> err);

 private:
  std::shared_ptr<State> s_;
};

// "io: read/write on closed pipe"
const base::Error& ErrClosedPipe();

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> NewPipe();

}  // namespace pipeio
