// The object store that holds uploaded archives, their ".uids" indexes and
// the sensor markers. Every component that talks to one (uploader, sync, the
// object-store and hybrid finders) goes through `ObjectStore`, never through
// a client library.
//
// Selection: New() picks an implementation by its exact name. "local" is
// built in. "s3", "gcs" and "azure" live in the subfolders s3/, gcs/ and
// azure/; each offers a registration function (RegisterS3() and so on) that
// calls Register() with its constructor, and the program's start-up
// registration calls those functions. Until a name is registered, New()
// answers it with "<name> object store is not available in this program".
// Any other name is "Invalid ObjectStore: <name>".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace objectstore {

// Implementation, Bucket, Region, Path, Endpoint.
using Configuration = base::ObjectStoreConfiguration;

// A destination that takes writes at given positions (an open file). One
// that also takes plain sequential writes says so by deriving from
// base::Writer as well; ReadRangeInto needs both.
class WriterAt {
 public:
  virtual ~WriterAt() = default;
  virtual base::IOResult WriteAt(base::Bytes data, int64_t offset) = 0;
};

// The interface every store implements. Keys are "/"-separated and relative
// to the bucket; stores add no prefix of their own. After construction a
// store holds no mutable state, so concurrent calls on one store are fine.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // The whole object; the caller closes the stream.
  virtual base::Result<std::unique_ptr<base::ReadCloser>> Read(const base::Context& ctx,
                                                               const std::string& key) const = 0;
  // Full keys under the prefix (cloud stores: every depth; local store: the
  // entries of the directory the prefix names).
  virtual base::Result<std::vector<std::string>> ReadDir(const base::Context& ctx,
                                                         const std::string& prefix) const = 0;
  // `length` bytes of the object from byte `offset` (fewer at its end).
  virtual base::Result<std::unique_ptr<base::ReadCloser>> ReadRange(const base::Context& ctx,
                                                                    const std::string& key,
                                                                    int64_t offset,
                                                                    int64_t length) const = 0;
  // The same bytes written into `dst`, the range's first byte at its
  // position 0. The count is what reached `dst`, with an error or none.
  virtual base::IOResult ReadRangeInto(const base::Context& ctx, const std::string& key,
                                       int64_t offset, int64_t length, WriterAt& dst) const = 0;
  // Stores the local file's content under `key`, replacing any object there:
  // the file read through UploadReader ("Failed to open source: ..." when it
  // cannot be opened), unless a store has its own way.
  virtual base::Status UploadFile(const base::Context& ctx, const std::string& path,
                                  const std::string& key) const;
  // Stores everything `stream` yields, to its end, under `key`.
  virtual base::Status UploadReader(const base::Context& ctx, base::Reader& stream,
                                    const std::string& key) const = 0;

  // The display form used in log lines ("file:///root/", "s3://bucket/").
  virtual std::string String() const = 0;
};

using Constructor =
    std::function<base::Result<std::shared_ptr<ObjectStore>>(const Configuration&)>;

// Binds an implementation name to its constructor, replacing an earlier
// binding. Call only during start-up registration.
void Register(const std::string& name, Constructor constructor);

// Makes the store that `impl` names (compared exactly).
base::Result<std::shared_ptr<ObjectStore>> New(const std::string& impl, const std::string& bucket,
                                               const std::string& region, const std::string& path,
                                               const std::string& endpoint);
base::Result<std::shared_ptr<ObjectStore>> New(const Configuration& cfg);

// The local directory store: keys are files under `root`.
class Local : public ObjectStore {
 public:
  explicit Local(std::string root);

  base::Result<std::unique_ptr<base::ReadCloser>> Read(const base::Context& ctx,
                                                       const std::string& key) const override;
  base::Result<std::vector<std::string>> ReadDir(const base::Context& ctx,
                                                 const std::string& prefix) const override;
  base::Result<std::unique_ptr<base::ReadCloser>> ReadRange(const base::Context& ctx,
                                                            const std::string& key,
                                                            int64_t offset,
                                                            int64_t length) const override;
  base::IOResult ReadRangeInto(const base::Context& ctx, const std::string& key, int64_t offset,
                               int64_t length, WriterAt& dst) const override;
  base::Status UploadReader(const base::Context& ctx, base::Reader& stream,
                            const std::string& key) const override;
  std::string String() const override;

  // The file a key names: one leading "/" dropped, joined to the root and
  // cleaned. A key whose path would leave the root is refused.
  base::Result<std::string> path(const std::string& key) const;

 private:
  base::Context ctx_;
  std::string root_;
};

// An open local file usable as a ReadRangeInto destination: positional and
// sequential writes, the latter from the file's current position.
class File : public WriterAt, public base::WriteCloser {
 public:
  // Creates or truncates `path` for writing with `mode` less the umask.
  static base::Result<std::unique_ptr<File>> Create(const std::string& path, int mode = 0666);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  base::IOResult WriteAt(base::Bytes data, int64_t offset) override;
  base::IOResult Write(base::Bytes data) override;
  base::Status Close() override;
  const std::string& Name() const { return name_; }

 private:
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_;
  std::string name_;
};

// Object keys that come from outside (listings, markers) before a local path
// is made from them: refused when empty, absolute, or holding an element
// that is "." or "..", or a NUL or backslash anywhere.
base::Status CheckKey(std::string_view key);

// `base` joined with `key` after CheckKey, and checked to lie strictly
// below `base` once cleaned.
base::Result<std::string> PathBelow(const std::string& base, std::string_view key);

// True when the cleaned `path` is `dir` itself or lies below it.
bool IsWithin(std::string_view dir, std::string_view path);

}  // namespace objectstore
