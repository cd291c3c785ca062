// What the finder tests of uploaded segments share: PCAP records, the
// reading of a whole stream, segments written with their indexes, and their
// shipping to a local bucket.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "index/index.h"
#include "retrieval/finder.h"
#include "tests/sender.h"
#include "tests/tempdir.h"
#include "tier/uploader.h"
#include "vfs/pcapformat.h"

namespace shipped {

inline const std::string kHeader = vfs::PCAPGlobalHeader();

// A PCAP record of `len` bytes of `tag`.
inline std::string Pkt(char tag, size_t len) { return storetest::PCAPRecord({0, 0, 0, std::string(len, tag)}); }

inline std::string ReadStream(retrieval::Stream& s) {
  std::string out;
  uint8_t buf[1000];
  for (;;) {
    base::IOResult r = s.Read(base::MutableBytes(buf, sizeof buf));
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (!r.ok()) {
      EXPECT_TRUE(r.err->Is(base::ErrorKind::EndOfStream)) << r.err->Message();
      return out;
    }
  }
}

// Writes the segment `day`/`name` with one run for each (UID, bytes), its
// index and a sorted copy the uploader takes as its sign of a finished
// segment.
inline void WriteSegment(const std::string& day, const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& runs) {
  std::string seg = day + "/" + name, data = kHeader;
  auto w = indexer::Get("binary")->GetWriter(seg + ".index");
  ASSERT_TRUE(w.ok());
  for (const auto& [uid, bytes] : runs) {
    const indexer::Location at{seg, static_cast<int64_t>(data.size()), static_cast<int64_t>(bytes.size())};
    ASSERT_TRUE((*w)->AddUID(uid, at).ok());
    data += bytes;
  }
  ASSERT_TRUE((*w)->Close().ok());
  storetest::WriteFile(seg, data);
  storetest::WriteFile(seg + ".index.optimized", "");
}

// Ships the finished segments of the root as `cfg` says, as `upload` does.
inline void Ship(const base::Configuration& cfg, int64_t segments) {
  auto up = tier::ZIPUploader::NewUploader(cfg);
  ASSERT_TRUE(up.ok());
  ASSERT_TRUE((*up)->UploadAndCacheMarker().ok());
  ASSERT_EQ((*up)->UploadAll(base::Context::Background()).n, segments);
}

}  // namespace shipped
