// The reflection on byte arrays. The expected frames come from
// gen_reflect_cases.py, which builds them with scapy, so the checksums here
// are not computed by the code under test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reflect.h"

namespace parrystep {
namespace {

// The frames are written as hex text. expected is compared only when result is Reflected. name
// becomes part of the test's name, so it must be unique and hold just letters, digits or
// underscores.
struct Case {
  const char* name;
  const char* input;
  const char* expected;
  ReflectResult result;
};

// Two tests below take entry 0 by its index, and one of them checks its 92 bytes and its
// addresses, so new cases belong after it. Order matters to the reuse test as well, where each
// frame follows the one above it.
const Case kCases[] = {
    {"GeneveWithInnerFrame", "02000000000b02000000000a08004500004e123440002111c367c0000202c0000201c73817c1003aff200000655800002a0002000000010202000000010108004500001c0001000040012676c6336401c63364020800f7f700070001",
     "02000000000a02000000000b08004500004e123440002111c367c0000201c0000202c73817c1003aff200000655800002a0002000000010202000000010108004500001c0001000040012676c6336401c63364020800f7f700070001", ReflectResult::Reflected},
    {"IPv4Options", "02000000000b02000000000a080046100052000700004011617cc0000202c00002019404000017c117c1003ad798000065580000010002000000010202000000010108004500001c0001000040012676c6336401c63364020800f7f700070001",
     "02000000000a02000000000b080046100052000700004011617cc0000201c00002029404000017c117c1003ad798000065580000010002000000010202000000010108004500001c0001000040012676c6336401c63364020800f7f700070001", ReflectResult::Reflected},
    {"ShortFramePaddedTo60", "02000000000b02000000000a08004500002400092000051111bdc0000202c000020103e817c100105d210000000000000300",
     "02000000000a02000000000b08004500002400092000051111bdc0000201c000020203e817c100105d21000000000000030000000000000000000000", ReflectResult::Reflected},
    {"TrailingBytesDroppedThenPadded", "02000000000b02000000000a08004500002400092000051111bdc0000202c000020103e817c100105d210000000000000300aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "02000000000a02000000000b08004500002400092000051111bdc0000201c000020203e817c100105d21000000000000030000000000000000000000", ReflectResult::Reflected},
    {"TrailingBytesDroppedLongFrame", "02000000000b02000000000a080045000076000b00004011f668c0000202c000020107d017c10062e3390000655800000500020000000102020000000101080045000044000100004001264ec6336401c633640208008e8e0007000178787878787878787878787878787878787878787878787878787878787878787878787878787878bbbbbbbbbbbb",
     "02000000000a02000000000b080045000076000b00004011f668c0000201c000020207d017c10062e3390000655800000500020000000102020000000101080045000044000100004001264ec6336401c633640208008e8e0007000178787878787878787878787878787878787878787878787878787878787878787878787878787878", ReflectResult::Reflected},
    {"TotalLengthZeroRunsToFrameEnd", "02000000000b02000000000a080045000000000c000040110000c0000202c000020107d117c1003ae288000065580000060002000000010202000000010108004500001c0001000040012676c6336401c63364020800f7f700070001",
     "02000000000a02000000000b08004500004e000c00004011f68fc0000201c000020207d117c1003ae288000065580000060002000000010202000000010108004500001c0001000040012676c6336401c63364020800f7f700070001", ReflectResult::Reflected},
    {"TotalLengthZeroShortFrame", "02000000000b02000000000a08004500000000092000051111bdc0000202c000020103e817c100105d210000000000000300",
     "02000000000a02000000000b08004500002400092000051111bdc0000201c000020203e817c100105d21000000000000030000000000000000000000", ReflectResult::Reflected},
    {"WrongChecksumIsRecomputed", "02000000000b02000000000a08004500004e000d00004011deadc0000202c000020107d217c1003ae087000065580000080002000000010202000000010108004500001c0001000040012676c6336401c63364020800f7f700070001",
     "02000000000a02000000000b08004500004e000d00004011f68ec0000201c000020207d217c1003ae087000065580000080002000000010202000000010108004500001c0001000040012676c6336401c63364020800f7f700070001", ReflectResult::Reflected},
    {"IPv6IsNotReflected", "02000000000b02000000000a86dd600000000010114020010db800000000000000000000000220010db80000000000000000000000010bb817c1001079e00000000000000700",
     "", ReflectResult::NotIPv4},
    {"VlanTaggedIsNotReflected", "02000000000b02000000000a8100000a080045000024000100004011f6c4c0000202c00002010bb817c1001051510000000000000700",
     "", ReflectResult::NotIPv4},
    {"ShorterThanEthernet", "02000000000b02000000000a81",
     "", ReflectResult::NotEthernet},
    {"EthernetHeaderOnly", "02000000000b02000000000a0800",
     "", ReflectResult::BadIPv4},
    {"HeaderLengthBelow5", "02000000000b02000000000a08004400002400092000051111bdc0000202c000020103e817c100105d210000000000000300",
     "", ReflectResult::BadIPv4},
    {"HeaderLengthBeyondFrame", "02000000000b02000000000a08004f00002400092000051111bdc0000202c000020103e817c100105d210000000000000300",
     "", ReflectResult::BadIPv4},
    {"VersionNot4", "02000000000b02000000000a08006500002400092000051111bdc0000202c000020103e817c100105d210000000000000300",
     "", ReflectResult::BadIPv4},
    {"TotalLengthBelowHeader", "02000000000b02000000000a08004500001300092000051111bdc0000202c000020103e817c100105d210000000000000300",
     "", ReflectResult::BadIPv4},
    {"TotalLengthBeyondFrame", "02000000000b02000000000a08004500010000092000051111bdc0000202c000020103e817c100105d210000000000000300",
     "", ReflectResult::BadIPv4},
};

std::vector<uint8_t> unhex(const char* s) {
  std::vector<uint8_t> out;
  // Takes two digits at a time and stops at the terminator; an odd last digit is dropped. Testing
  // s[i] first keeps s[i + 1] from being read past the end. The digits c7 give 0xc7, or 199.
  for (std::size_t i = 0; s[i] && s[i + 1]; i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s + i, 2), nullptr, 16)));
  }
  return out;
}

// Gives lower-case digits, high half first, so 0xc7 becomes c7. The expected strings must be
// lower-case too, as they are compared as text.
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReflectCases : public testing::TestWithParam<Case> {};

TEST_P(ReflectCases, MatchesScapysReflection) {
  const Case& c = GetParam();
  Reflector r;
  const auto in = unhex(c.input);
  ASSERT_EQ(r.reflect(in), c.result);
  if (c.result != ReflectResult::Reflected) return;
  EXPECT_EQ(hex(r.output()), c.expected);
  // The rebuilt header also verifies: its one's-complement sum is all ones.
  const auto out = r.output();
  // Byte 14 is the first after the Ethernet header, and its low half counts 32-bit words: 0x45
  // gives 5 * 4 = 20 bytes, 0x46 gives 24. Options are thus part of the sum. internetChecksum
  // returns the complement, so a sum of 0xffff comes back as 0.
  const std::size_t ihl = (out[14] & 0x0f) * 4u;
  EXPECT_EQ(internetChecksum(out.subspan(14, ihl)), 0);
}

INSTANTIATE_TEST_SUITE_P(Frames, ReflectCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// One reflector serves every frame of a handler task: nothing of a long or
// failed frame may leak into the next one.
TEST(Reflector, ReusedAcrossFramesKeepsNoState) {
  Reflector r;
  // The second round makes the first frame follow the last entry of the table, a rejected one, and
  // runs each frame again on a reflector that has already handled it.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : kCases) {
      // All cases share one test here, so the trace names the case that failed.
      SCOPED_TRACE(c.name);
      const auto in = unhex(c.input);
      ASSERT_EQ(r.reflect(in), c.result);
      if (c.result == ReflectResult::Reflected) {
        EXPECT_EQ(hex(r.output()), c.expected);
      }
    }
  }
}

TEST(Reflector, TotalLengthZeroBeyond16BitsIsNotReflected) {
  std::vector<uint8_t> f = unhex(kCases[0].input);
  // Bytes 16 and 17 hold the IPv4 total length. At zero the length is taken from the frame, here
  // 70000 bytes, which 16 bits cannot hold: cut down it would be 70000 - 65536 = 4464, a
  // believable but wrong length. The frame must be refused instead.
  f[16] = f[17] = 0;
  f.resize(14 + 70000, 0x55);
  Reflector r;
  EXPECT_EQ(r.reflect(f), ReflectResult::BadIPv4);
}

TEST(InternetChecksum, KnownVectors) {
  // RFC 1071's worked example and an odd-length input.
  const std::vector<uint8_t> rfc = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The words 0x0001, 0xf203, 0xf4f5 and 0xf6f7 add up to 0x2ddf0; folding the carry 2 back in
  // gives 0xddf2, and the result is its complement, 0x220d. The cast is needed because ~ works on
  // int and would leave the upper bits set.
  EXPECT_EQ(internetChecksum(rfc), static_cast<uint16_t>(~0xddf2));
  // A lone last byte counts as the high half of a word, so 0x01 is summed as 0x0100 and the result
  // is 0xfeff.
  const std::vector<uint8_t> odd = {0x01};
  EXPECT_EQ(internetChecksum(odd), static_cast<uint16_t>(~0x0100));
}

TEST(DescribeFrame, SummaryAndOneLinePerLayer) {
  const auto in = unhex(kCases[0].input);
  const std::string d = describeFrame(in);
  // rfind from position 0 can match at the start alone, so this tests a prefix. The 92 bytes are
  // the three layers, 14 + 20 + 58, and the IPv4 length of 78 is the last two.
  EXPECT_EQ(d.rfind("PACKET: 92 bytes\n", 0), 0u) << d;
  EXPECT_NE(d.find("- Layer 1 (14 bytes) = Ethernet\t{SrcMAC=02:00:00:00:00:0a DstMAC=02:00:00:00:00:0b EthernetType=IPv4}"), std::string::npos) << d;
  // The text stops before the closing brace, so fields printed after the protocol are not pinned
  // here; the addresses get their own check below.
  EXPECT_NE(d.find("- Layer 2 (20 bytes) = IPv4\t{Version=4 IHL=5 TOS=0 Length=78 Id=4660 Flags=DF FragOffset=0 TTL=33 Protocol=UDP"), std::string::npos) << d;
  EXPECT_NE(d.find("SrcIP=192.0.2.2 DstIP=192.0.2.1"), std::string::npos) << d;
  EXPECT_NE(d.find("- Layer 3 (58 bytes) = Payload"), std::string::npos) << d;
}

}  // namespace
}  // namespace parrystep
