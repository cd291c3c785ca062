// Storage backends for segment files. A backend creates segment files and
// hands back a writer with flush bookkeeping; reading picks the decoder from
// the file's suffix, whichever backend is configured.
//
// Backends are registered by name through Register(), from one explicit
// registration call at start (see index/registerstorage.h); the registry is
// read-only afterwards. A new backend is one class implementing Filesystem
// (and its WriteFlushCloser) plus one Register("name", object) call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/config.h"
#include "base/error.h"
#include "base/io.h"
#include "vfs/file.h"

namespace vfs {

using Time = std::chrono::system_clock::time_point;

// An open segment file of a backend.
class WriteFlushCloser {
 public:
  virtual ~WriteFlushCloser() = default;
  // Writes what is buffered and closes the file.
  virtual base::Status Close() = 0;
  // Writes what is buffered as far as the backend allows.
  virtual base::Status Flush() = 0;
  // When data last reached the file; Time{} when none is known.
  virtual Time GetLastFlush() const = 0;
  virtual base::IOResult Write(base::Bytes data) = 0;
  // Bytes of memory its buffers hold (write buffers, a compressor's blocks).
  virtual size_t Held() const { return 0; }
  // Makes sure the file has its blocks for `n` more bytes given to Write,
  // and for what its close adds, so that none of it can find the disk full
  // later. Fails when the disk is full now (nothing taken is lost then).
  virtual base::Status Reserve(uint64_t n) {
    (void)n;
    return base::Ok();
  }
};

class Filesystem {
 public:
  virtual ~Filesystem() = default;
  // Creates the segment file `name`, never replacing an existing one (an
  // existing name fails with an error of kind Exists).
  virtual base::Result<std::unique_ptr<WriteFlushCloser>> Create(const std::string& name,
                                                                 int64_t bufferSize) const = 0;
  // Appended to a segment name after ".pcap": "" or ".s2".
  virtual std::string Extension() const = 0;
  // The segment's uncompressed PCAP bytes.
  virtual base::Result<std::unique_ptr<ReadSeekCloser>> Open(const std::string& name) const = 0;
};

// Adds a backend under `name`, replacing one of the same name. Call only
// during start-up registration.
void Register(const std::string& name, std::shared_ptr<const Filesystem> backend);

// The backend registered under `name`, or
// "Unknown backend: <name>. Expected [direct, dio_direct, s2, dio_s2]".
base::Result<std::shared_ptr<const Filesystem>> New(const std::string& name);

// FS, prefixed with "dio_" when IO is exactly "direct".
std::string BackendName(const base::Configuration& cfg);
base::Result<std::shared_ptr<const Filesystem>> getBackend(const base::Configuration& cfg);

// Opens a segment by its suffix: ".pcap.s2" through the "s2" backend, ".pcap"
// as the plain file; anything else is "Don't know how to open: <path>".
base::Result<std::unique_ptr<ReadSeekCloser>> Open(const std::string& path);

// Registers the plain PCAP backends, "direct" and "dio_direct".
void RegisterPcapBackends();

// The plain PCAP backends; exposed for tests and for backends built over
// them. Their names follow the -fs value "direct": the packets go to the
// file as they are, uncompressed. Whether the file is written through the
// page cache (Direct) or with O_DIRECT (DioDirect, for -io direct) is the
// second half of the choice.
class Direct : public Filesystem {
 public:
  base::Result<std::unique_ptr<WriteFlushCloser>> Create(const std::string& name,
                                                         int64_t bufferSize) const override;
  std::string Extension() const override { return ""; }
  base::Result<std::unique_ptr<ReadSeekCloser>> Open(const std::string& name) const override;
};

class DioDirect : public Filesystem {
 public:
  // Also refuses a buffer size that is not a multiple of the file's
  // direct-I/O alignment.
  base::Result<std::unique_ptr<WriteFlushCloser>> Create(const std::string& name,
                                                         int64_t bufferSize) const override;
  std::string Extension() const override { return ""; }
  base::Result<std::unique_ptr<ReadSeekCloser>> Open(const std::string& name) const override;
};

std::shared_ptr<const Filesystem> NewDirect();
std::shared_ptr<const Filesystem> NewDioDirect();

// A start-up check for direct I/O under `dir`: the file system must take
// O_DIRECT and `bufferSize` (4096 when not positive) must be a multiple of
// its alignment.
base::Status CheckDirectIOBufferSize(const std::string& dir, int64_t bufferSize);

}  // namespace vfs
