// The local-disk finder's lookups: the day databases asked which sorted
// indexes may hold a UID, those indexes opened beside the ones being
// written, and the size of what they name.
#include <set>

#include "base/files.h"
#include "base/path.h"
#include "retrieval/detail/fsfinder.h"
#include "retrieval/fsfinder.h"
#include "retrieval/lookuppool.h"
#include "vfs/pcapformat.h"

namespace retrieval {

using detail::SearchCutShort;
using detail::SortedIndexesBeside;

namespace {

// The day databases one lookup asks at a time.
constexpr size_t kLookupsAtOnce = 16;

}  // namespace

base::Result<std::vector<std::string>> FSFinder::documents(const std::string& uid,
                                                           std::optional<base::Error>* incomplete) {
  return documentsIn(tables(), uid, incomplete);
}

std::vector<std::string> FSFinder::documentsIn(const Tables& t, const std::string& uid,
                                               std::optional<base::Error>* incomplete) {
  struct DayDocs {
    std::vector<std::string> paths;
    std::optional<base::Error> unlisted;
  };
  std::vector<DayDocs> days(t.dbs.size());
  // Each day's database is asked on a thread of its own where one is free,
  // so that days on a slow disk are waited for side by side.
  LookupPool::Shared().Run(t.dbs.size(), kLookupsAtOnce, [&](size_t i) {
    const UIDIndexPtr& db = t.dbs[i];
    DayDocs& out = days[i];
    auto names = db->Lookup(uid);
    if (!names.ok()) {
      // A database that cannot answer says nothing about the UID: its day
      // is searched through all of its sorted indexes.
      noteUnreadable(db->Path, names.error());
      auto sorted = SortedIndexesBeside(db->Path);
      if (sorted.ok()) {
        out.paths = std::move(*sorted);
      } else {
        out.unlisted = sorted.error();
      }
      return;
    }
    const std::string dir = base::DirPath(db->Path);
    out.paths.reserve(names->size());
    for (const auto& n : *names) out.paths.push_back(base::JoinPaths(dir, n));
  });
  std::vector<std::string> out;
  std::optional<base::Error> unlisted = t.unlisted;
  for (auto& d : days) {
    out.insert(out.end(), std::make_move_iterator(d.paths.begin()), std::make_move_iterator(d.paths.end()));
    if (!unlisted && d.unlisted) unlisted = std::move(d.unlisted);
  }
  if (t.unindexed) out.insert(out.end(), t.unindexed->begin(), t.unindexed->end());
  if (incomplete && unlisted && !*incomplete) *incomplete = std::move(unlisted);
  return out;
}

base::Result<Containing> FSFinder::containingIndexes(const std::string& uid) {
  // The databases and the indexes being written as of one moment: a
  // refresh after it may drop an index whose sorted copy its database came
  // to hold only after this lookup asked it.
  const Tables t = tables();
  Containing c;
  c.docs = documentsIn(t, uid, &c.incomplete);
  std::set<std::string> opened;
  for (const auto& d : c.docs) {
    auto r = OpenIndex(d);
    if (!r.ok()) {
      logger_.Warn().Err(r.error()).Msg("failed to open referenced index");
      ++c.missing;
      // Retention deletes sorted indexes that the databases still name; one
      // that is still there should have been read.
      if (!c.incomplete && base::Exists(d)) {
        c.incomplete = base::Wrapf(r.error(), "the sorted index {} cannot be read: {}", d, r.error());
      }
      continue;
    }
    c.readers.push_back(std::move(*r));
    opened.insert(d);
  }
  // An index whose writer has finished it is searched here until a refresh
  // finds its sorted copy in its day's database; once the copy is among
  // the indexes searched, its records come from the copy alone.
  for (const auto& r : t.inprogress) {
    if (!opened.count(r->String() + ".optimized")) c.readers.push_back(r);
  }
  return c;
}

std::optional<base::Error> detail::SearchCutShort(const indexer::Reader& r, const base::Error& err) {
  if (AtEnd(err)) return std::nullopt;
  return base::Wrapf(err, "the index {} could not be searched to its end: {}", r.String(), err);
}

int64_t FSFinder::GetUIDSizeBytesFromIndexers(const std::string& uid,
                                              const std::vector<ReaderPtr>& readers,
                                              std::optional<base::Error>* incomplete) {
  int64_t total = 0;
  for (const auto& r : readers) {
    indexer::FindResult f = r->FindUID(uid);
    if (f.err) {
      logger_.Error().Err(*f.err).Str("index", r->String()).Msg("Failed to search index");
      if (incomplete && !*incomplete) *incomplete = SearchCutShort(*r, *f.err);
    }
    for (const auto& l : readableRuns(logger_, std::move(f.locations), incomplete, checks())) {
      total += l.Length;
    }
  }
  return total > 0 ? total + static_cast<int64_t>(vfs::PCAPGlobalHeader().size()) : total;
}

int64_t FSFinder::GetUIDSizeBytes(const std::string& uid) {
  auto c = containingIndexes(uid);
  if (!c.ok()) {
    logger_.Error().Err(c.error()).Msg("Failed to search index");
    return 0;
  }
  return GetUIDSizeBytesFromIndexers(uid, c->readers);
}

base::Result<int64_t> FSFinder::GetUIDSize(const std::string& uid) {
  auto c = containingIndexes(uid);
  if (!c.ok()) return base::Wrap(c.error(), "Failed to search index");
  std::optional<base::Error> incomplete = c->incomplete;
  int64_t size = GetUIDSizeBytesFromIndexers(uid, c->readers, &incomplete);
  if (size == 0 && incomplete) return *incomplete;
  return size;
}

}  // namespace retrieval
