// The local directory store: the bucket is a directory, a key a file below
// it. Uploads are written under a temporary name and renamed into place, so
// a reader (sync on another node, the finders) never takes a half-written
// object for a whole one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/dirlist.h"
#include "base/files.h"
#include "base/plainlog.h"
#include "base/path.h"
#include "objectstore/localfs.h"
#include "objectstore/objectstore.h"
#include "vfs/file.h"

namespace objectstore {

namespace {

// Yields at most `remaining` bytes of an open file, then EndOfStream;
// Close closes the file.
class LimitedReader : public base::ReadCloser {
 public:
  // The file must already stand at the range's first byte: this class counts bytes and does not
  // seek. A zero or negative n yields nothing.
  LimitedReader(std::unique_ptr<vfs::FdReadSeekCloser> r, int64_t n)
      : r_(std::move(r)), remaining_(n) {}
  base::IOResult Read(base::MutableBytes buf) override {
    if (remaining_ <= 0) return {0, base::EndOfStream()};
    // The cast loses nothing, since remaining_ is positive here and smaller than the buffer. With
    // 10 bytes left and a 4096-byte buffer the file is asked for 10; once they are read, the next
    // call finds 0 left and ends.
    if (static_cast<int64_t>(buf.size()) > remaining_) buf = buf.first(static_cast<size_t>(remaining_));
    base::IOResult res = r_->Read(buf);
    remaining_ -= static_cast<int64_t>(res.n);
    return res;
  }
  base::Status Close() override { return r_->Close(); }

 private:
  std::unique_ptr<vfs::FdReadSeekCloser> r_;
  int64_t remaining_;
};

}  // namespace

Local::Local(std::string root) : ctx_(base::Context::Background()), root_(std::move(root)) {}

std::string Local::String() const { return "file://" + root_ + "/"; }

base::Result<std::string> Local::path(const std::string& key) const {
  std::string_view k = key;
  if (!k.empty() && k.front() == '/') k.remove_prefix(1);
  std::string p = base::JoinPaths(root_, k);
  // The joined path has its ".." elements resolved before the check: under /srv/b the key
  // a/../../x becomes /srv/x and is refused, while a/../x stays inside. The root itself passes
  // too, so an empty prefix lets ReadDir list it.
  if (!IsWithin(root_, p)) {
    return base::KindErrorf(base::ErrorKind::InvalidArgument,
                            "invalid object key \"{}\": leaves the store's root {}", key, root_);
  }
  return p;
}

base::Result<std::unique_ptr<base::ReadCloser>> Local::Read(const base::Context&,
                                                            const std::string& key) const {
  auto p = path(key);
  if (!p.ok()) return p.error();
  auto f = vfs::OpenReadOnly(*p);
  if (!f.ok()) return f.error();
  return std::unique_ptr<base::ReadCloser>(std::move(*f));
}

base::Result<std::unique_ptr<base::ReadCloser>> Local::ReadRange(const base::Context&,
                                                                 const std::string& key,
                                                                 int64_t offset,
                                                                 int64_t length) const {
  auto p = path(key);
  if (!p.ok()) return p.error();
  auto f = vfs::OpenReadOnly(*p);
  if (!f.ok()) return f.error();
  auto pos = (*f)->Seek(offset, SEEK_SET);
  if (!pos.ok()) {
    (void)(*f)->Close();
    return pos.error();
  }
  return std::unique_ptr<base::ReadCloser>(new LimitedReader(std::move(*f), length));
}

base::IOResult Local::ReadRangeInto(const base::Context& ctx, const std::string& key,
                                    int64_t offset, int64_t length, WriterAt& dst) const {
  // WriterAt and base::Writer are unrelated bases, so only a run-time cast can cross from one to
  // the other; File derives from both and passes. The bytes go out as sequential writes, so dst
  // must stand at position 0 on entry.
  auto* w = dynamic_cast<base::Writer*>(&dst);
  if (w == nullptr) {
    return {0, base::Error("ReadRangeInto called with a WriterAt that is not also a Writer")};
  }
  // The other stores fail a request under an ended context; so does this one.
  if (auto err = ctx.Err()) return {0, *err};
  auto r = ReadRange(ctx, key, offset, length);
  if (!r.ok()) return {0, r.error()};
  // The context was looked at once, before the file was opened; it does not stop a copy that has
  // begun.
  base::IOResult res = base::Copy(*w, **r);
  (void)(*r)->Close();
  return res;
}

base::Status Local::UploadReader(const base::Context&, base::Reader& stream,
                                 const std::string& key) const {
  auto p = path(key);
  if (!p.ok()) return base::Wrap(p.error(), "create");
  std::string dir = base::DirPath(*p);
  if (base::Status s = base::MkdirAll(dir, 0750); !s.ok()) {
    // This stat only picks the label of the error: "create" when something other than a directory
    // already has that name, "mkdir" for every other failure.
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return base::Wrap(s.error(), "create");
    return base::Wrap(s.error(), "mkdir");
  }
  auto f = TempFile::Create(*p, 0666);
  if (!f.ok()) return base::Wrap(f.error(), "create");
  // An object already stored under the key stays as it was until Commit renames over it. After a
  // failed copy, Close removes the temporary.
  base::IOResult copied = base::Copy(**f, stream);
  if (!copied.ok()) {
    (void)(*f)->Close();
    return base::Wrap(*copied.err, "write");
  }
  // Commit removes the temporary itself when it fails, so this path needs no Close.
  if (base::Status s = (*f)->Commit(); !s.ok()) return base::Wrap(s.error(), "close");
  // What an upload killed mid-way left here would stay for good: nothing
  // else ever looks at a temporary name.
  for (const std::string& dead : RemoveDeadTemporaries(dir)) {
    base::PlainPrintf("Removed the temporary of an upload that died: {}", dead);
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> Local::ReadDir(const base::Context&,
                                                      const std::string& prefix) const {
  std::vector<std::string> keys;
  auto dir = path(prefix);
  // A refused prefix gives an empty list rather than an error, and so does a directory that cannot
  // be listed. The caller cannot tell these from an empty directory.
  if (!dir.ok()) return keys;
  auto names = base::ListDirSorted(*dir);
  if (!names.ok()) return keys;
  for (const std::string& name : *names) {
    std::string k = base::JoinPaths(*dir, name);
    // Turns the path back into a key. With root /srv/b, /srv/b/2024/x loses 7 characters and then
    // its leading slash, leaving 2024/x. With root /srv/b/ the slash goes with the root, so the
    // next step finds none.
    if (k.compare(0, root_.size(), root_) == 0) k.erase(0, root_.size());
    if (!k.empty() && k.front() == '/') k.erase(0, 1);
    keys.push_back(std::move(k));
  }
  return keys;
}

base::Result<std::unique_ptr<File>> File::Create(const std::string& path, int mode) {
  // Opens the final name directly, without TempFile's rename, so a reader of this path can see the
  // file while it is still being filled.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::SysError("open " + path, errno);
  return std::unique_ptr<File>(new File(fd, path));
}

// The result of the close is dropped here; a writer that must know of a failed close calls Close()
// first.
File::~File() { (void)Close(); }

base::IOResult File::WriteAt(base::Bytes data, int64_t offset) {
  if (fd_ < 0) return {0, base::FileClosed("write", name_)};
  return base::WriteFdAt(fd_, data, offset, name_);
}

base::IOResult File::Write(base::Bytes data) {
  if (fd_ < 0) return {0, base::FileClosed("write", name_)};
  return base::WriteFd(fd_, data, name_);
}

base::Status File::Close() {
  if (fd_ < 0) return base::Ok();
  int fd = fd_;
  // Cleared before the close, so that even after a failure a second Close() or the destructor does
  // not close a descriptor number that may by then belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) return base::SysError("close " + name_, errno);
  return base::Ok();
}

}  // namespace objectstore
