/*
 * Keeps block starts as pairs of compressed and uncompressed offsets, writes them as one chunk and
 * reads that chunk back for lookups. To write, call Reset, then Add in stream order, then
 * AppendTo, which thins the list and stores differences from predicted offsets. Load undoes that
 * coding with the same predictions, so a change to one needs the matching change in the other.
 * Both depend on est_block_uncomp, the expected spacing of entries, which Reduce enlarges as it
 * drops entries.
 */
#include "s2/detail/index.h"

#include <algorithm>
#include <cstring>

#include "s2/detail/format.h"

namespace s2::detail {

void Index::Reset(int64_t block_size) {
  total_uncompressed = -1;
  total_compressed = -1;
  est_block_uncomp = block_size;
  entries.clear();
}

Status Index::Add(int64_t compressed, int64_t uncompressed) {
  if (!entries.empty()) {
    IndexEntry& last = entries.back();
    if (last.uncompressed == uncompressed) {
      last.compressed = compressed;
      return {};
    }
    if (last.uncompressed > uncompressed || last.compressed > compressed) {
      return {Code::kInvalidArgument, "s2: index entries out of order"};
    }
  }
  entries.push_back({compressed, uncompressed});
  // A writer that runs for very long keeps its list bounded; the entries
  // thinned here would be thinned at the end anyway.
  if (static_cast<int64_t>(entries.size()) >= 4 * kMaxIndexEntries) Reduce();
  return {};
}

int Index::Reduce() {
  const int64_t n = static_cast<int64_t>(entries.size());
  if (n < kMaxIndexEntries && est_block_uncomp >= kMinIndexDist) return 0;
  // remove_n + 1 is the stride. With 100000 entries 64 KiB apart it starts at 100001 / 65536 = 1
  // and grows to 15, where 16 * 64 KiB reaches 1 MiB; 6250 entries stay and est_block_uncomp
  // becomes 1 MiB. The starting value alone keeps the result within kMaxIndexEntries, the most
  // Load accepts.
  int64_t remove_n = (n + 1) / kMaxIndexEntries;
  // Keep entries about kMinIndexDist apart, but no fewer than about 1000.
  while (est_block_uncomp * (remove_n + 1) < kMinIndexDist && n / (remove_n + 1) > 1000) remove_n++;
  size_t j = 0;
  for (size_t i = 0; i < entries.size(); i += static_cast<size_t>(remove_n) + 1) entries[j++] = entries[i];
  entries.resize(j);
  est_block_uncomp += est_block_uncomp * remove_n;
  return static_cast<int>(remove_n);
}

void Index::AppendTo(std::vector<uint8_t>* out, int64_t utotal, int64_t ctotal) {
  Reduce();
  const size_t start = out->size();
  uint8_t tmp[10];
  auto put = [&](int64_t v) {
    size_t k = PutVarint(tmp, v);
    out->insert(out->end(), tmp, tmp + k);
  };
  // The three length bytes stay zero until the rest is written and chunk_len is known.
  out->insert(out->end(), {kChunkIndex, 0, 0, 0});
  out->insert(out->end(), kIndexHeader, kIndexHeader + kIndexHeaderLen);
  put(utotal);
  put(ctotal);
  put(est_block_uncomp);
  put(static_cast<int64_t>(entries.size()));

  // Uncompressed offsets are left out when every block is full-sized, the
  // usual case; a flush in the middle of a block makes them necessary.
  uint8_t has_uncompressed = 0;
  for (size_t i = 0; i < entries.size(); i++) {
    int64_t expect = i == 0 ? 0 : entries[i - 1].uncompressed + est_block_uncomp;
    if (entries[i].uncompressed != expect) {
      has_uncompressed = 1;
      break;
    }
  }
  out->push_back(has_uncompressed);
  if (has_uncompressed) {
    for (size_t i = 0; i < entries.size(); i++) {
      int64_t u = entries[i].uncompressed;
      // With a spacing of 1000, an entry 1100 after the previous one is stored as 100.
      if (i > 0) u -= entries[i - 1].uncompressed + est_block_uncomp;
      put(u);
    }
  }
  // Compressed offsets are coded against a prediction that learns half of
  // each error.
  int64_t predict = est_block_uncomp / 2;
  for (size_t i = 0; i < entries.size(); i++) {
    int64_t c = entries[i].compressed;
    if (i > 0) {
      c -= entries[i - 1].compressed + predict;
      // With an estimate of 1000000 the first prediction is 500000. Entries at 0 and 400000 store
      // 0 and -100000, the prediction drops to 450000, and a third entry at 850000 stores 0.
      predict += c / 2;
    }
    put(c);
  }
  // Counts the whole chunk, header and trailer included, so a reader holding only the stream's
  // last bytes can step back to its start; chunk_len below leaves out the header.
  uint32_t total = static_cast<uint32_t>(out->size() - start + 4 + kIndexTrailerLen);
  uint8_t sz[4];
  Store32(sz, total);
  out->insert(out->end(), sz, sz + 4);
  out->insert(out->end(), kIndexTrailer, kIndexTrailer + kIndexTrailerLen);
  size_t chunk_len = out->size() - start - kChunkHeaderLen;
  (*out)[start + 1] = static_cast<uint8_t>(chunk_len);
  (*out)[start + 2] = static_cast<uint8_t>(chunk_len >> 8);
  (*out)[start + 3] = static_cast<uint8_t>(chunk_len >> 16);
  total_uncompressed = utotal;
  total_compressed = ctotal;
}

// Parses into locals and assigns the members last, so a failed Load leaves the index as it was.
Status Index::Load(const uint8_t* p, size_t n) {
  const Status corrupt{Code::kCorrupt, "s2: corrupt index"};
  if (n <= kChunkHeaderLen + kIndexHeaderLen + kIndexTrailerLen) return UnexpectedEofError();
  if (p[0] != kChunkIndex) return corrupt;
  const size_t chunk_len = Load24(p + 1);
  if (chunk_len + kChunkHeaderLen != n) return corrupt;
  const uint8_t* q = p + kChunkHeaderLen;
  const uint8_t* const end = p + n;
  if (std::memcmp(q, kIndexHeader, kIndexHeaderLen) != 0) return {Code::kUnsupported, "s2: unsupported index"};
  q += kIndexHeaderLen;
  auto get = [&](int64_t* v) {
    size_t k = GetVarint(q, static_cast<size_t>(end - q), v);
    q += k;
    return k != 0;
  };
  int64_t utotal, ctotal, est, count;
  if (!get(&utotal) || utotal < 0) return corrupt;
  if (!get(&ctotal) || ctotal < 0) return corrupt;
  if (!get(&est) || est < 0) return corrupt;
  // count is bounded before it sizes an allocation.
  if (!get(&count) || count < 0 || count > kMaxIndexEntries) return corrupt;
  if (q >= end) return corrupt;
  const uint8_t has_uncompressed = *q++;
  if (has_uncompressed > 1) return corrupt;
  std::vector<IndexEntry> list(static_cast<size_t>(count));
  for (size_t i = 0; i < list.size(); i++) {
    int64_t u = 0;
    if (has_uncompressed && !get(&u)) return corrupt;
    if (i > 0) {
      int64_t prev = list[i - 1].uncompressed;
      // When offsets are left out u is still 0 here, so the entry lands est after the previous
      // one. Offsets must rise strictly, which Find's binary search relies on.
      if (__builtin_add_overflow(u, prev, &u) || __builtin_add_overflow(u, est, &u) || u <= prev) return corrupt;
    }
    if (u < 0 || u > utotal) return corrupt;
    list[i].uncompressed = u;
  }
  int64_t predict = est / 2;
  for (size_t i = 0; i < list.size(); i++) {
    int64_t c;
    if (!get(&c)) return corrupt;
    if (i > 0) {
      // Computed while c is still the stored error, before it becomes an absolute offset.
      int64_t next_predict = predict + c / 2;
      int64_t prev = list[i - 1].compressed;
      if (__builtin_add_overflow(c, prev, &c) || __builtin_add_overflow(c, predict, &c) || c <= prev) return corrupt;
      predict = next_predict;
    }
    if (c < 0 || c > ctotal) return corrupt;
    list[i].compressed = c;
  }
  if (end - q != static_cast<ptrdiff_t>(4 + kIndexTrailerLen)) return corrupt;
  if (Load32(q) != n) return corrupt;
  if (std::memcmp(q + 4, kIndexTrailer, kIndexTrailerLen) != 0) return corrupt;
  total_uncompressed = utotal;
  total_compressed = ctotal;
  est_block_uncomp = est;
  entries = std::move(list);
  return {};
}

IndexEntry Index::Find(int64_t offset) const {
  // Finds the first entry past offset, so the one before it is the answer: with entries at 0, 100
  // and 200, offsets 100 and 199 both give the entry at 100.
  auto it = std::upper_bound(entries.begin(), entries.end(), offset,
                             [](int64_t off, const IndexEntry& e) { return off < e.uncompressed; });
  if (it == entries.begin()) return {0, 0};
  return *(it - 1);
}

}  // namespace s2::detail
