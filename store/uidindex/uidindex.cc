#include "uidindex/uidindex.h"

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/merge_operator.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/ascii.h"
#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "index/index.h"

namespace uidindex {

namespace {

constexpr std::string_view kDocumentID = "DOCUMENT_ID";
constexpr std::string_view kIndexedSuffix = ".indexed";

class AppendOperator : public rocksdb::AssociativeMergeOperator {
 public:
  bool Merge(const rocksdb::Slice&, const rocksdb::Slice* existing, const rocksdb::Slice& value,
             std::string* new_value, rocksdb::Logger*) const override {
    new_value->clear();
    if (existing != nullptr) new_value->assign(existing->data(), existing->size());
    new_value->append(value.data(), value.size());
    return true;
  }
  const char* Name() const override { return "AppendOperator"; }
};

std::mutex& HookMu() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& Hook() {
  static std::function<void(std::string_view)> h;
  return h;
}
void Step(std::string_view step) {
  std::function<void(std::string_view)> h;
  {
    std::lock_guard<std::mutex> lock(HookMu());
    h = Hook();
  }
  if (h) h(step);
}

// Every open day shares one block cache, so memory does not grow with the
// number of days kept.
std::shared_ptr<rocksdb::Cache> SharedBlockCache() {
  static std::shared_ptr<rocksdb::Cache> cache = rocksdb::NewLRUCache(32 << 20);
  return cache;
}

// RocksDB's warnings and errors go to the process log instead of a "LOG"
// file in the database. That file sits on the data disk: once one of its
// lines fails to write on a full disk, RocksDB 7.8 aborts on the next line
// it logs (opening a database logs several), so a full disk would end the
// process instead of failing one write.
class RocksLog : public rocksdb::Logger {
 public:
  explicit RocksLog(const std::string& path)
      : rocksdb::Logger(rocksdb::InfoLogLevel::WARN_LEVEL), log_(base::Log().With("db", path)) {}

  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override {
    Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap);
  }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    // Every open writes a summary of the database's files. A directory or
    // file that it cannot list is written at error level, but the open goes
    // on: a day's database opened for the first time has no directory yet,
    // and a real failure of the open comes back as its status. So these
    // lines are for a reader of RocksDB's own log only: debug level here.
    static constexpr std::string_view kSummaryMiss = "Error when reading ";
    const bool summary = std::string_view(format).substr(0, kSummaryMiss.size()) == kSummaryMiss;
    // Header lines (build, options) are logged whatever the level.
    if (!summary && (level < GetInfoLogLevel() || level == rocksdb::InfoLogLevel::HEADER_LEVEL)) {
      return;
    }
    char buf[1024];
    int n = std::vsnprintf(buf, sizeof(buf), format, ap);
    if (n < 0) return;
    std::string text(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1));
    // RocksDB ends most messages with a line end and some hold more: the
    // message stays on its log line, with the fields after it.
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // An open whose lock another process holds (the UID indexer, beside
    // which `search` runs) fails at once, and New opens the database
    // read-only instead: the normal case there, no warning.
    const bool lockedElsewhere = text.find("DB::Open() failed: ") != std::string::npos &&
                                 text.find("While lock file: ") != std::string::npos &&
                                 (text.find(std::strerror(EAGAIN)) != std::string::npos ||
                                  text.find(std::strerror(EACCES)) != std::string::npos);
    base::LogEvent e = summary || lockedElsewhere
                           ? log_.Debug()
                           : (level >= rocksdb::InfoLogLevel::ERROR_LEVEL ? log_.Error() : log_.Warn());
    e.Str("from", "rocksdb").Msg(text);
  }

 private:
  base::Logger log_;
};

rocksdb::Options MakeOptions(const std::string& path, const base::UIDStoreConfiguration& s) {
  rocksdb::Options o;
  o.create_if_missing = true;
  o.merge_operator = NewAppendMergeOperator();
  if (s.BytesPerSync > 0) o.bytes_per_sync = static_cast<uint64_t>(s.BytesPerSync);
  if (s.MemTableSize > 0) o.write_buffer_size = static_cast<size_t>(s.MemTableSize);
  // A sensor keeps many days open at once: keep each one's descriptors few.
  o.max_open_files = 32;
  o.max_manifest_file_size = 4 << 20;
  o.info_log_level = rocksdb::InfoLogLevel::WARN_LEVEL;
  o.info_log = NewRocksLogger(path);
  rocksdb::BlockBasedTableOptions t;
  t.block_cache = SharedBlockCache();
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  return o;
}

rocksdb::WriteOptions Durable() {
  rocksdb::WriteOptions w;
  w.sync = true;
  return w;
}

base::Error FromStatus(const rocksdb::Status& s) {
  const base::ErrorKind kind = s.IsNotFound() ? base::ErrorKind::NotFound : base::ErrorKind::IO;
  if (s.IsCorruption()) return base::Error(s.ToString(), kind, Damaged());
  return base::Error(s.ToString(), kind);
}

// A failed open of the database at `path`. Its own files are at fault when
// RocksDB finds them corrupt, when a file they name is missing from the
// directory, or when the path is no directory at all.
base::Error OpenFailure(const std::string& path, const rocksdb::Status& s) {
  struct stat st;
  const bool there = ::stat(path.c_str(), &st) == 0;
  if (s.IsCorruption() || (there && (!S_ISDIR(st.st_mode) || s.IsPathNotFound()))) {
    return base::Error(s.ToString(), base::ErrorKind::IO, Damaged());
  }
  return FromStatus(s);
}

base::Status RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::Errorf("remove {}: {}", path, ec.message());
  return base::Ok();
}

// Makes a rename in `dir` durable.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool IsLockHeld(const rocksdb::Status& s) {
  if (!s.IsIOError() && !s.IsBusy()) return false;
  return base::Lower(s.ToString()).find("lock") != std::string::npos;
}

bool ParseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

const base::Error& Damaged() {
  static const base::Error e("the database is damaged", base::ErrorKind::IO);
  return e;
}

std::string SetAsideName(const std::string& path) { return path + ".damaged"; }

std::shared_ptr<rocksdb::MergeOperator> NewAppendMergeOperator() {
  return std::make_shared<AppendOperator>();
}

std::shared_ptr<rocksdb::Logger> NewRocksLogger(const std::string& path) {
  return std::make_shared<RocksLog>(path);
}

void SetIndexStepHookForTest(std::function<void(std::string_view)> hook) {
  std::lock_guard<std::mutex> lock(HookMu());
  Hook() = std::move(hook);
}

base::Result<std::unique_ptr<UIDIndexer>> New(const std::string& path,
                                              const base::UIDStoreConfiguration& settings) {
  rocksdb::Options o = MakeOptions(path, settings);
  // A database is made only where nothing is: in a directory that lacks
  // its CURRENT file, RocksDB would make a new, empty database and delete
  // the old one's tables as files it no longer needs.
  struct stat st;
  const bool there = ::stat(path.c_str(), &st) == 0;
  if (there || settings.ReadOnly) o.create_if_missing = false;
  if (there && S_ISDIR(st.st_mode) && !base::Exists(base::JoinPaths(path, "CURRENT"))) {
    return base::Error(fmt::format("{} holds no CURRENT file", path), base::ErrorKind::IO, Damaged());
  }
  rocksdb::DB* db = nullptr;
  if (settings.ReadOnly) {
    rocksdb::Status ro = rocksdb::DB::OpenForReadOnly(o, path, &db);
    if (!ro.ok()) return OpenFailure(path, ro);
    return std::unique_ptr<UIDIndexer>(new UIDIndexer(path, db, true, settings));
  }
  rocksdb::Status s = rocksdb::DB::Open(o, path, &db);
  bool readOnly = false;
  if (!s.ok() && IsLockHeld(s)) {
    // Another process (the server, say) has it: read what it made durable.
    rocksdb::Status ro = rocksdb::DB::OpenForReadOnly(o, path, &db);
    if (!ro.ok()) return OpenFailure(path, ro);
    readOnly = true;
    s = ro;
  }
  if (!s.ok()) return OpenFailure(path, s);
  return std::unique_ptr<UIDIndexer>(new UIDIndexer(path, db, readOnly, settings));
}

base::Status Rebuild(const std::string& path, const std::vector<std::string>& sorted,
                     const base::UIDStoreConfiguration& settings) {
  const std::string fresh = path + ".rebuild";
  BASE_RETURN_IF_ERROR(RemoveTree(fresh));
  {
    auto db = New(fresh, settings);
    if (!db.ok()) {
      (void)RemoveTree(fresh);
      return db.error();
    }
    for (const std::string& s : sorted) {
      base::Status st = (*db)->IndexIndex(s);
      if (!st.ok()) {
        (void)(*db)->Close();
        (void)RemoveTree(fresh);
        return base::Wrapf(st.error(), "adding {}: {}", s, st.error());
      }
    }
    if (base::Status st = (*db)->Close(); !st.ok()) {
      (void)RemoveTree(fresh);
      return st;
    }
  }
  // One step swaps the two, so that `path` is never missing: a process
  // that opened it while it was missing would create an empty database.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    int err = errno;
    if (err == ENOENT) {
      if (::rename(fresh.c_str(), path.c_str()) == 0) {
        SyncDir(base::DirPath(path));
        return base::Ok();
      }
      err = errno;
    }
    (void)RemoveTree(fresh);
    return base::SysError("put " + fresh + " in place of " + path, err);
  }
  // What was at `path` now lies at `fresh`; an older damaged copy gives way
  // to it, so a disk that keeps failing keeps only one.
  const std::string aside = SetAsideName(path);
  if (base::Status st = RemoveTree(aside); !st.ok() || ::rename(fresh.c_str(), aside.c_str()) != 0) {
    base::Log().Warn().Str("file", fresh).Msg("The damaged day database could not be set aside and is left here");
  }
  SyncDir(base::DirPath(path));
  return base::Ok();
}

UIDIndexer::UIDIndexer(std::string path, rocksdb::DB* db, bool readOnly,
                       const base::UIDStoreConfiguration& settings)
    : Path(std::move(path)), settings_(settings), db_(db), readOnly_(readOnly) {}

UIDIndexer::~UIDIndexer() { (void)Close(); }

void UIDIndexer::noteWriteFailure() {
  // A handle opened read-only refuses writes by design; the finder takes
  // the database over once the other process is gone.
  if (!readOnly_) writeFailed_.store(true);
}

base::Status UIDIndexer::reopenIfWriteFailed() {
  if (!writeFailed_.load()) return base::Ok();
  std::unique_lock lock(mu_);
  if (!writeFailed_.load()) return base::Ok();
  if (db_ != nullptr) {
    // Releases the lock file, which a second handle in this process could
    // not take while this one lives.
    (void)db_->Close();
    delete db_;
    db_ = nullptr;
  }
  rocksdb::Options o = MakeOptions(Path, settings_);
  o.create_if_missing = false;
  rocksdb::DB* db = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(o, Path, &db);
  if (s.ok()) {
    db_ = db;
    writeFailed_.store(false);
    return base::Ok();
  }
  // Opening for writing wants room (a new log, a new manifest); reading
  // what is durable does not, so lookups go on until a later write tries
  // again.
  if (rocksdb::DB::OpenForReadOnly(o, Path, &db).ok()) db_ = db;
  return base::Wrap(FromStatus(s), "reopen after a failed write");
}

base::Status UIDIndexer::Close() {
  std::unique_lock lock(mu_);
  if (db_ == nullptr) return base::Ok();
  rocksdb::Status s = db_->Close();
  delete db_;
  db_ = nullptr;
  if (!s.ok()) return FromStatus(s);
  return base::Ok();
}

base::Result<bool> UIDIndexer::HasKey(std::string_view key) const {
  std::shared_lock lock(mu_);
  return hasKey(key);
}

base::Result<bool> UIDIndexer::hasKey(std::string_view key) const {
  if (db_ == nullptr) return base::Error("database closed", base::ErrorKind::Closed);
  std::string v;
  rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), &v);
  if (s.IsNotFound()) return false;
  if (!s.ok()) return FromStatus(s);
  return true;
}

base::Result<bool> UIDIndexer::HasDocument(std::string_view name) const {
  return HasKey(std::string(name) + std::string(kIndexedSuffix));
}

namespace {

// How a file is told from one made again in its place.
std::optional<std::string> FileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size);
}

}  // namespace

base::Result<std::optional<bool>> UIDIndexer::addedAsIs(const std::string& path) const {
  if (db_ == nullptr) return base::Error("database closed", base::ErrorKind::Closed);
  const std::string key = base::BasePath(path) + std::string(kIndexedSuffix);
  std::string v;
  rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), key, &v);
  if (s.IsNotFound()) return std::optional<bool>();
  if (!s.ok()) return FromStatus(s);
  if (v == "1") return std::optional<bool>(true);
  return std::optional<bool>(FileIdentity(path) == v);
}

base::Result<bool> UIDIndexer::HasFile(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto added = addedAsIs(path);
  if (!added.ok()) return added.error();
  return added->value_or(false);
}

base::Result<int64_t> UIDIndexer::currentDocumentID() const {
  if (db_ == nullptr) return base::Error("database closed", base::ErrorKind::Closed);
  std::string v;
  rocksdb::Status s =
      db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(kDocumentID.data(), kDocumentID.size()), &v);
  if (s.IsNotFound()) return int64_t{0};
  if (!s.ok()) return FromStatus(s);
  int64_t n = 0;
  if (!ParseInt64(v, &n)) {
    return base::Errorf("the stored document ID \"{}\" is not a decimal number", v);
  }
  return n;
}

base::Result<int64_t> UIDIndexer::GetNextDocumentID() {
  BASE_RETURN_IF_ERROR(reopenIfWriteFailed());
  std::shared_lock lock(mu_);
  auto cur = currentDocumentID();
  if (!cur.ok()) return cur.error();
  int64_t next = *cur + 1;
  rocksdb::Status s = db_->Put(Durable(), rocksdb::Slice(kDocumentID.data(), kDocumentID.size()),
                               std::to_string(next));
  if (!s.ok()) {
    noteWriteFailure();
    return FromStatus(s);
  }
  return next;
}

base::Status UIDIndexer::IndexIndex(const std::string& path) {
  const std::string name = base::BasePath(path);
  BASE_RETURN_IF_ERROR(reopenIfWriteFailed());
  std::shared_lock lock(mu_);
  auto added = addedAsIs(path);
  if (!added.ok()) return base::Wrap(added.error(), "HasDocument");
  if (added->value_or(false)) return base::Ok();

  // Taken before the file is read: a file replaced meanwhile is added
  // again when it comes.
  const std::string identity = FileIdentity(path).value_or("");
  auto reader = indexer::GetReader(path);
  if (!reader.ok()) return base::Wrap(reader.error(), "index.GetReader");

  // The number is only reserved by the batch below: a walk that fails
  // leaves DOCUMENT_ID as it was.
  auto cur = currentDocumentID();
  if (!cur.ok()) return base::Wrap(cur.error(), "GetNextDocumentID");
  const int64_t id = *cur + 1;
  base::Log().Debug().Str("file", path).Int("id", id).Msg("Indexing");

  rocksdb::WriteBatch batch;
  const std::string operand = std::to_string(id) + " ";
  std::string last;
  bool haveLast = false;
  base::Status walk = (*reader)->ForEach([&](const indexer::IndexLocation& loc) -> base::Status {
    std::string_view uid = loc.UIDText();
    if (haveLast && uid == last) return base::Ok();
    rocksdb::Status s = batch.Merge(rocksdb::Slice(uid.data(), uid.size()), operand);
    if (!s.ok()) return base::Wrap(FromStatus(s), "Merge");
    last.assign(uid);
    haveLast = true;
    return base::Ok();
  });
  (void)(*reader)->Close();
  if (!walk.ok()) return base::Wrap(walk.error(), "walk");

  const std::string idText = std::to_string(id);
  batch.Put(rocksdb::Slice(kDocumentID.data(), kDocumentID.size()), idText);
  batch.Put("doc:" + idText, name);
  batch.Put(name + std::string(kIndexedSuffix), identity);
  Step("walked");
  rocksdb::Status s = db_->Write(Durable(), &batch);
  if (!s.ok()) {
    noteWriteFailure();
    return base::Wrap(FromStatus(s), "Commit");
  }
  Step("committed");
  return base::Ok();
}

base::Result<std::string> UIDIndexer::DocIDToDocument(int64_t number) const {
  std::shared_lock lock(mu_);
  return docIDToDocument(number);
}

base::Result<std::string> UIDIndexer::docIDToDocument(int64_t number) const {
  if (db_ == nullptr) return base::Error("database closed", base::ErrorKind::Closed);
  std::string v;
  rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), "doc:" + std::to_string(number), &v);
  if (s.IsNotFound()) return std::string();
  if (!s.ok()) return FromStatus(s);
  return v;
}

base::Result<std::vector<std::string>> UIDIndexer::Lookup(std::string_view uid) const {
  std::shared_lock lock(mu_);
  if (db_ == nullptr) return base::Error("database closed", base::ErrorKind::Closed);
  std::string v;
  rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(uid.data(), uid.size()), &v);
  if (s.IsNotFound()) return std::vector<std::string>{};
  if (!s.ok()) return FromStatus(s);

  std::vector<int64_t> ids;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
    size_t j = i;
    while (j < v.size() && !std::isspace(static_cast<unsigned char>(v[j]))) ++j;
    int64_t n = 0;
    if (j > i && ParseInt64(std::string_view(v).substr(i, j - i), &n)) ids.push_back(n);
    i = j;
  }
  std::sort(ids.begin(), ids.end());
  // A number listed twice must not bring the file's packets back twice.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  std::vector<std::string> names;
  names.reserve(ids.size());
  for (int64_t id : ids) {
    auto name = docIDToDocument(id);
    if (!name.ok()) continue;
    // A file added again has a second number.
    if (std::find(names.begin(), names.end(), *name) != names.end()) continue;
    names.push_back(std::move(*name));
  }
  return names;
}

base::Status UIDIndexer::Finalize() {
  std::shared_lock lock(mu_);
  if (db_ == nullptr) return base::Error("database closed", base::ErrorKind::Closed);
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  it->SeekToFirst();
  if (!it->Valid()) return base::Ok();
  std::string first = it->key().ToString();
  it->SeekToLast();
  std::string last = it->key().ToString();
  it.reset();
  rocksdb::Slice b(first), e(last);
  rocksdb::Status s = db_->CompactRange(rocksdb::CompactRangeOptions(), &b, &e);
  if (!s.ok()) return FromStatus(s);
  return base::Ok();
}

}  // namespace uidindex
