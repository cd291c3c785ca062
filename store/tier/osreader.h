// Turns one UID's ".uids" records into the UID's PCAP stream: each record
// names one archive member, fetched with one ranged read into a temporary
// file that has no name (one download task per member), while one writer
// task decodes the members strictly in record order behind a single PCAP
// header. Nothing of an answer outlives the process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "index/zipindex.h"
#include "objectstore/objectstore.h"

namespace ostore {

// An open ".uids" index and the store holding the archives it describes
// (none when its sensor's store could not be made).
struct OStoreIndex {
  std::shared_ptr<indexer::ZIPIndexReader> idx;
  std::shared_ptr<objectstore::ObjectStore> ostore;
};

// One member to fetch, with the store of the index that named it.
struct MemberRecord {
  indexer::ZIPLocation loc;
  std::shared_ptr<objectstore::ObjectStore> store;
};

class OSFinderReader {
 public:
  OSFinderReader(std::string uid, std::vector<OStoreIndex> indexers, std::string root)
      : uid_(std::move(uid)), indexers_(std::move(indexers)), root_(std::move(root)) {}
  base::IOResult WriteTo(base::Writer& out);

 private:
  std::string uid_;
  std::vector<OStoreIndex> indexers_;
  std::string root_;
};

base::IOResult WriteZIPOffsets(base::Writer& out, const std::vector<MemberRecord>& records,
                               const std::string& root);

// A decoder chosen by the first four bytes: Zstandard by its frame magic,
// raw deflate otherwise. `in` must outlive the result.
base::Result<std::unique_ptr<base::ReadCloser>> magicDecomp(base::Reader* in);

}  // namespace ostore
