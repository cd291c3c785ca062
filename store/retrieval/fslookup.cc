// The local-disk finder's lookups: the day databases asked which sorted
// indexes may hold a UID, those indexes opened beside the ones being
// written, and the size of what they name.
#include <sys/stat.h>

#include <set>
#include <tuple>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "index/binary.h"
#include "retrieval/detail/fsfinder.h"
#include "retrieval/lookuphelpers.h"
#include "vfs/pcapformat.h"

namespace retrieval {

using detail::SearchCutShort;
using detail::SortedIndexesBeside;

namespace {

// The day databases one lookup asks at a time.
constexpr size_t kLookupsAtOnce = 16;

}  // namespace

base::Result<std::vector<std::string>> FSFinder::Documents(const std::string& uid,
                                                           std::optional<base::Error>* incomplete) {
  return documentsIn(*tables(), uid, incomplete);
}

std::vector<std::string> FSFinder::documentsIn(const Tables& t, const std::string& uid,
                                               std::optional<base::Error>* incomplete,
                                               std::set<std::string>* named) {
  struct DayDocs {
    std::vector<std::string> paths;
    bool named = true;  // by the database, rather than all of the day's
    std::optional<base::Error> unlisted;
  };
  std::vector<DayDocs> days(t.dbs.size());
  // Each day's database is asked on a thread of its own where one is free,
  // so that days on a slow disk are waited for side by side.
  LookupHelpers().Run(t.dbs.size(), kLookupsAtOnce, [&](size_t i) {
    const UIDIndexPtr& db = t.dbs[i];
    DayDocs& out = days[i];
    auto names = db->Lookup(uid);
    if (!names.ok()) {
      // A database that cannot answer says nothing about the UID: its day
      // is searched through all of its sorted indexes.
      noteUnreadable(db->Path, names.error());
      out.named = false;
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
    if (named && d.named) named->insert(d.paths.begin(), d.paths.end());
    out.insert(out.end(), std::make_move_iterator(d.paths.begin()), std::make_move_iterator(d.paths.end()));
    if (!unlisted && d.unlisted) unlisted = std::move(d.unlisted);
  }
  out.insert(out.end(), t.sortedInPlaceOfDB.begin(), t.sortedInPlaceOfDB.end());
  if (incomplete && unlisted && !*incomplete) *incomplete = std::move(unlisted);
  return out;
}

namespace {

// Readers in the order of their segments: by day, then by the segment's
// name, which the writer takes from the time it begins it. A download whose
// size was counted before a refresh and whose bytes are read after it then
// differs from what was counted at its end alone.
void InSegmentOrder(std::vector<ReaderPtr>* readers) {
  auto key = [](const ReaderPtr& r) {
    const std::string path = r->String();
    const std::string dir = base::DirPath(path);
    return std::make_tuple(base::BasePath(dir), base::BasePath(path), path);
  };
  std::stable_sort(readers->begin(), readers->end(),
                   [&](const ReaderPtr& a, const ReaderPtr& b) { return key(a) < key(b); });
}

}  // namespace

base::Result<Containing> FSFinder::ContainingIndexes(const std::string& uid) {
  // The databases and the indexes searched themselves as of one moment.
  const std::shared_ptr<const Tables> t = tables();
  Containing c;
  c.docs = documentsIn(*t, uid, &c.incomplete, &c.named);
  // An index searched itself holds all that its sorted copy holds, and more
  // while its copy is not whole or not yet in its day's database: its copy
  // is not read.
  std::set<std::string> searchedThemselves;
  for (const auto& r : t->inProgress) searchedThemselves.insert(r->String() + ".optimized");
  for (const auto& d : c.docs) {
    if (searchedThemselves.count(d)) {
      c.named.erase(d);
      continue;
    }
    auto r = OpenIndex(d);
    if (!r.ok()) {
      logger_.Warn().Err(r.error()).Msg("failed to open referenced index");
      c.named.erase(d);
      ++c.missing;
      // Retention deletes sorted indexes that the databases still name; one
      // that is still there should have been read.
      if (base::Exists(d)) {
        base::Error e = base::Wrapf(r.error(), "the sorted index {} cannot be read: {}", d, r.error());
        noteDamagedCopy(d, e);
        if (!c.incomplete) c.incomplete = std::move(e);
      }
      continue;
    }
    // The sorter writes whole records: one that ends inside a record was cut.
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) % indexer::kRecordSize != 0) {
      base::Error e = base::Errorf("the sorted index {} is cut short: its {} bytes end inside a record", d,
                                   st.st_size);
      noteDamagedCopy(d, e);
      if (!c.incomplete) c.incomplete = std::move(e);
    }
    c.readers.push_back(std::move(*r));
  }
  c.readers.insert(c.readers.end(), t->inProgress.begin(), t->inProgress.end());
  InSegmentOrder(&c.readers);
  return c;
}

void FSFinder::CheckNamed(const indexer::Reader& r, const std::string& uid, const indexer::FindResult& f,
                          const std::set<std::string>& named, std::optional<base::Error>* incomplete) {
  if (!f.locations.empty() || f.err || !named.count(r.String())) return;
  base::Error e = base::Errorf("the sorted index {} does not hold uid={}, which its day's database names it for",
                               r.String(), base::LogCut(uid));
  noteDamagedCopy(r.String(), e);
  if (incomplete && !*incomplete) *incomplete = std::move(e);
}

std::optional<base::Error> detail::SearchCutShort(const indexer::Reader& r, const base::Error& err) {
  if (AtEnd(err)) return std::nullopt;
  return base::Wrapf(err, "the index {} could not be searched to its end: {}", r.String(), err);
}

int64_t FSFinder::sizeFromReaders(const std::string& uid, const std::vector<ReaderPtr>& readers,
                                  std::optional<base::Error>* incomplete, const std::set<std::string>* named) {
  int64_t total = 0;
  for (const auto& r : readers) {
    indexer::FindResult f = r->FindUID(uid);
    if (auto cut = f.err ? SearchCutShort(*r, *f.err) : std::nullopt) {
      logger_.Error().Err(*f.err).Str("index", r->String()).Msg("Failed to search index");
      if (incomplete && !*incomplete) *incomplete = std::move(cut);
    }
    if (named) CheckNamed(*r, uid, f, *named, incomplete);
    for (const auto& l : ReadableRuns(logger_, std::move(f.locations), incomplete, checks())) {
      total += l.Length;
    }
  }
  return total > 0 ? total + static_cast<int64_t>(vfs::PCAPGlobalHeader().size()) : total;
}

int64_t FSFinder::GetUIDSizeBytes(const std::string& uid) {
  auto c = ContainingIndexes(uid);
  if (!c.ok()) {
    logger_.Error().Err(c.error()).Msg("Failed to search index");
    return 0;
  }
  return sizeFromReaders(uid, c->readers, nullptr, &c->named);
}

base::Result<int64_t> FSFinder::GetUIDSize(const std::string& uid) {
  auto c = ContainingIndexes(uid);
  if (!c.ok()) return base::Wrap(c.error(), "Failed to search index");
  std::optional<base::Error> incomplete = c->incomplete;
  int64_t size = sizeFromReaders(uid, c->readers, &incomplete, &c->named);
  if (size == 0 && incomplete) return *incomplete;
  return size;
}

}  // namespace retrieval
