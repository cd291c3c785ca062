// The per-day UID database: one embedded ordered key-value store (RocksDB)
// per day directory, "day.index.pdb", mapping every UID to the sorted
// segment indexes of that day that hold it, so a lookup opens only the
// index files that matter.
//
// Keys (one key space, byte-wise order):
//   "DOCUMENT_ID"            the last document number given out
//   "doc:<n>"                the base name of document n's sorted index
//   "<base name>.indexed"    once that file has been added: the file as it
//                            was then, "<inode>:<size>" ("1" in databases
//                            made before files were told apart so)
//   "<uid>"                  "<n> " appended for each document holding it
//
// Adding a file is one atomic, durable batch: the document number, every
// UID's append, the document record and the "indexed" mark land together or
// not at all, so a crash can never add a file's numbers twice.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/error.h"

namespace rocksdb {
class DB;
class Logger;
class MergeOperator;
}  // namespace rocksdb

namespace uidindex {

class UIDIndexer {
 public:
  ~UIDIndexer();
  UIDIndexer(const UIDIndexer&) = delete;
  UIDIndexer& operator=(const UIDIndexer&) = delete;

  const std::string Path;

  base::Result<bool> HasKey(std::string_view key) const;
  base::Result<bool> HasDocument(std::string_view name) const;
  // Whether the sorted index at `path`, as it is on disk now, has been
  // added: a file of that name that was made again since (its inode or size
  // differ) has not. One added as "1" counts as the file that is there.
  base::Result<bool> HasFile(const std::string& path) const;
  base::Result<int64_t> GetNextDocumentID();
  // Adds one sorted index file; a file already added is left alone, unless
  // it was made again since (HasFile): then its UIDs are added once more,
  // under a new number, so that those the file it replaced lacked are
  // found too. The caller must not run two of these on one database at
  // once.
  //
  // After a failed write (a full disk, say) RocksDB refuses every later
  // write on its handle until it finds tens of MiB free again, so the next
  // write (here or in GetNextDocumentID) first opens the database afresh;
  // while that open fails (the disk is still full) the write fails and
  // lookups go on from what is durable.
  base::Status IndexIndex(const std::string& path);
  // "" when the document is unknown.
  base::Result<std::string> DocIDToDocument(int64_t number) const;
  // Base names of the documents holding `uid`, by ascending document number,
  // each once (a file added again is listed where it was first).
  base::Result<std::vector<std::string>> Lookup(std::string_view uid) const;
  base::Status Close();
  // Compacts the whole key range.
  base::Status Finalize();

  // True when another process held the database and it was opened
  // read-only: lookups work (on what was durable at the open), writes fail.
  bool ReadOnly() const { return readOnly_; }

 private:
  friend base::Result<std::unique_ptr<UIDIndexer>> New(const std::string& path,
                                                       const base::UIDStoreConfiguration& s);
  UIDIndexer(std::string path, rocksdb::DB* db, bool readOnly,
             const base::UIDStoreConfiguration& settings);
  // The helpers below run with mu_ held (shared is enough).
  base::Result<bool> hasKey(std::string_view key) const;
  base::Result<int64_t> currentDocumentID() const;
  base::Result<std::string> docIDToDocument(int64_t number) const;
  // What "<name>.indexed" says of the file at `path`: absent, or whether
  // the file there now is the one added.
  base::Result<std::optional<bool>> addedAsIs(const std::string& path) const;
  // Opens the database again when a write failed on this handle.
  base::Status reopenIfWriteFailed();
  void noteWriteFailure();

  const base::UIDStoreConfiguration settings_;
  // Held shared by every use of db_ and exclusively to replace it, so a
  // reopen never pulls the database from under a lookup.
  mutable std::shared_mutex mu_;
  rocksdb::DB* db_;
  bool readOnly_;
  std::atomic<bool> writeFailed_{false};
};

// Opens the database in `path`, creating it only where nothing is there.
// When another process holds it, opens it read-only instead; with
// `settings.ReadOnly` always read-only, creating nothing and writing
// nothing (a path with nothing there is an error).
//
// A database whose own files are damaged (RocksDB finds them corrupt, or a
// file they name is missing, its CURRENT file included), or whose path is
// no directory, fails with an error that Is(Damaged()) and is left as it
// is: it can only be built again from the sorted indexes it was made from
// (Rebuild). Other failures (a full disk, a lack of descriptors) say
// nothing about the database itself.
base::Result<std::unique_ptr<UIDIndexer>> New(const std::string& path,
                                              const base::UIDStoreConfiguration& settings);

// The cause carried by the errors of a damaged database.
const base::Error& Damaged();

// The name a damaged database at `path` is set aside under by Rebuild.
std::string SetAsideName(const std::string& path);

// Builds the database at `path` afresh from the sorted indexes `sorted`,
// under a name of its own beside it, and only once it is whole puts it in
// the place of what is at `path` (which is set aside under SetAsideName,
// replacing an older one; a leftover of an unfinished rebuild goes). No
// handle of this process may have `path` open. Until the swap, `path` is
// left as it was: a failure (a full disk, an unreadable index) changes
// nothing there.
base::Status Rebuild(const std::string& path, const std::vector<std::string>& sorted,
                     const base::UIDStoreConfiguration& settings);

// The append merge the databases are opened with: operands are concatenated
// after the existing value in the order they were written.
std::shared_ptr<rocksdb::MergeOperator> NewAppendMergeOperator();

// Where the database at `path` sends RocksDB's own messages: warnings and
// errors to the process log with the fields db=<path> and from=rocksdb, each
// on one line.
std::shared_ptr<rocksdb::Logger> NewRocksLogger(const std::string& path);

// Test hook: called inside IndexIndex with "walked" (the batch is complete
// but not written) and "committed" (the batch is durable). Lets a test stop
// the process at either point.
void SetIndexStepHookForTest(std::function<void(std::string_view step)> hook);

}  // namespace uidindex
