#include "s2/detail/crc32c.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace s2::detail {
namespace {

struct Vector {
  std::string input;
  uint32_t crc;
};

// Published CRC-32C check values (RFC 3720 and the usual "123456789").
const Vector kVectors[] = {
    {"", 0x00000000},
    {"a", 0xc1d04330},
    {"123456789", 0xe3069283},
    {std::string(32, '\0'), 0x8a9136aa},
    {std::string(32, '\xff'), 0x62a8ab43},
};

TEST(Crc32c, PortableMatchesKnownValues) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(Crc32cPortable(0, reinterpret_cast<const uint8_t*>(v.input.data()), v.input.size()), v.crc) << v.input;
    EXPECT_EQ(Crc32c(0, reinterpret_cast<const uint8_t*>(v.input.data()), v.input.size()), v.crc) << v.input;
  }
}

// The target host takes the other hardware path, so both are checked against
// the portable code at every alignment and tail length.
TEST(Crc32c, HardwareAgreesWithPortable) {
  Crc32cFn hw = Crc32cHardware();
  if (hw == nullptr) GTEST_SKIP() << "no CRC-32C instructions on this processor";
  auto data = testing::Noise(70000);
  for (size_t start = 0; start < 9; start++) {
    for (size_t len : {0u, 1u, 7u, 8u, 9u, 63u, 4096u, 6143u, 6144u, 6152u, 12289u, 65536u}) {
      EXPECT_EQ(hw(0, data.data() + start, len), Crc32cPortable(0, data.data() + start, len)) << start << "+" << len;
    }
  }
}

TEST(Crc32c, ExtendsInPieces) {
  auto data = testing::Noise(10000);
  uint32_t whole = Crc32cPortable(0, data.data(), data.size());
  uint32_t c = 0;
  for (size_t off = 0; off < data.size(); off += 333) c = Crc32c(c, data.data() + off, std::min<size_t>(333, data.size() - off));
  EXPECT_EQ(c, whole);
}

TEST(Crc32c, MaskIsTheFramingFormats) {
  // Masked CRC of "123456789": rotate right by 15, add 0xa282ead8.
  EXPECT_EQ(MaskCrc(0xe3069283), ((0xe3069283u >> 15) | (0xe3069283u << 17)) + 0xa282ead8u);
  EXPECT_EQ(MaskCrc(0), 0xa282ead8u);
}

}  // namespace
}  // namespace s2::detail
