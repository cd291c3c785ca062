// Turns one UID's ".uids" records into the UID's PCAP stream, made as it
// is read: each record names one archive member; a read that reaches the
// next member fetches it with one ranged read into a temporary file that
// has no name, and decodes it, strictly in record order, behind a single
// PCAP header. Nothing of an answer outlives the process, and nothing
// runs while nobody reads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "index/zipindex.h"
#include "objectstore/objectstore.h"

namespace tier {

// An open ".uids" index and the store holding the archives it describes
// (none when its sensor's store could not be made).
struct OStoreIndex {
  std::shared_ptr<indexer::ZIPIndexReader> idx;
  std::shared_ptr<objectstore::ObjectStore> ostore;
};

// Runs step(0) to step(n-1), each once, and returns once all have ended;
// none given: one after the other on the calling thread.
using Steps = std::function<void(size_t n, const std::function<void(size_t)>& step)>;

// One member to fetch, with the store of the index that named it.
struct MemberRecord {
  indexer::ZIPLocation loc;
  std::shared_ptr<objectstore::ObjectStore> store;
};

// The UID's members that `indexers` name, in their order, each with the
// store of the index naming it; an index whose sensor has no store is
// passed by. Each record is checked against its archive first (one small
// ranged read): the member's data descriptor must follow its compressed
// bytes where the record says and give the record's two lengths, as in
// every archive the uploaders make; what a check found is kept a while, as
// archives do not change. A record that does not agree (an index
// copied from another archive, offsets past the archive's end) names
// nothing its archive holds: it is left out, the log says so, and
// `leftOut` gets that. A check that cannot be made (the store does not
// answer) keeps the record, whose fetch then fails as it would have. The
// checks run through `steps`, and end with `ctx`.
std::vector<MemberRecord> FindMembers(const std::string& uid, const std::vector<OStoreIndex>& indexers,
                                      const std::string& root, std::optional<base::Error>* leftOut = nullptr,
                                      const base::Context& ctx = base::Context::Background(),
                                      const Steps& steps = {});

// The bytes of the UID's stream the members make: one PCAP header and each
// member's records.
int64_t StreamSize(const std::vector<MemberRecord>& members);

class ArchiveReader : public base::ReadCloser {
 public:
  // Its requests to the stores end with `ctx`; its checks of the members
  // run through `steps` (see FindMembers).
  ArchiveReader(std::string uid, std::vector<OStoreIndex> indexers, std::string root,
                base::Context ctx = base::Context::Background(), Steps steps = {});
  ~ArchiveReader() override;
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  // The bytes of the members fetched so far, up to the end of a member: a
  // read that would wait for the next member's fetch returns what it has
  // first.
  base::IOResult Read(base::MutableBytes buf) override;
  base::Status Close() override;

 private:
  base::Status FindRecords();
  base::Status OpenMember();
  void CloseMember();

  std::string uid_;
  std::vector<OStoreIndex> indexers_;
  std::string root_;
  base::Context ctx_;
  Steps steps_;
  bool started_ = false;
  std::optional<base::Error> failed_;
  size_t headerAt_ = 0;
  std::vector<MemberRecord> records_;
  std::optional<base::Error> leftOut_;  // ends the stream once all else is read
  size_t next_ = 0;
  std::unique_ptr<base::ReadCloser> file_, dec_;
};

// The whole stream written to `out`.
class OSFinderReader {
 public:
  OSFinderReader(std::string uid, std::vector<OStoreIndex> indexers, std::string root)
      : reader_(std::move(uid), std::move(indexers), std::move(root)) {}
  base::IOResult WriteTo(base::Writer& out);

 private:
  ArchiveReader reader_;
};

// A decoder chosen by the first four bytes: Zstandard by its frame magic,
// raw deflate otherwise. `in` must outlive the result.
base::Result<std::unique_ptr<base::ReadCloser>> magicDecomp(base::Reader* in);

}  // namespace tier
