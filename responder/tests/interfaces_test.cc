/*
 * Checks how a comma-separated interface list becomes names, how capture handles are opened, and
 * how captured frames reach a reader through the queue of a PacketSource. The parsing tests
 * compare plain text and need no device. The two PacketSource tests open lo and skip themselves
 * unless the process runs as root and a trial open succeeds. One of them sends marked UDP
 * datagrams and counts the frames that carry the mark; the other stops a source and drains its
 * queue.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "capture.h"

namespace parrystep {
namespace {

using namespace std::chrono_literals;

struct SplitCase {
  const char* name;
  const char* ifs;
  std::vector<std::string> want;
};

// GoogleTest finds this through the namespace of SplitCase, so it must stay beside the type;
// without it a failing case is printed as raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitInterfaces : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitInterfaces, Splits) {
  EXPECT_EQ(parseZeekInterfaces(GetParam().ifs), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitInterfaces,
    testing::Values(SplitCase{"Single", "eth0", {"eth0"}},
                    SplitCase{"TildeSuffixDropped", "eth0~zeek1,eth1", {"eth0", "eth1"}},
                    SplitCase{"OnlyFirstTildeCounts", "a~b~c", {"a"}},
                    SplitCase{"TrailingCommaAddsEmptyName", "eth0,", {"eth0", ""}},
                    SplitCase{"EmptyEntriesKept", ",a,,b", {"", "a", "", "b"}},
                    SplitCase{"NotTrimmed", " eth0 , eth1", {" eth0 ", " eth1"}},
                    SplitCase{"RepeatsKept", "a,a", {"a", "a"}},
                    SplitCase{"EmptyText", "", {""}}),
    [](const testing::TestParamInfo<SplitCase>& i) { return std::string(i.param.name); });

TEST(UniqueInterfaces, RepeatedNamesOpenOnceInFirstOrder) {
  EXPECT_EQ(uniqueInterfaces({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(UniqueInterfaces, AtMost256) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("if" + std::to_string(i));
  // Of if0 to if299 the first 256 stay, so the last one kept is if255.
  const auto u = uniqueInterfaces(names);
  ASSERT_EQ(u.size(), 256u);
  EXPECT_EQ(u.back(), "if255");
}

TEST(NewPCAPHandle, UnknownInterfaceFailsWithItsName) {
  std::string err;
  for (const char* name : {"nosuchif0", ""}) {
    // Cleared per name, or the message left by the first name would satisfy the check for the
    // second.
    err.clear();
    EXPECT_EQ(newPCAPHandle(name, kCaptureFilter, err), nullptr) << name;
    EXPECT_FALSE(err.empty()) << name;
  }
}

// Needs no privilege: the flags of an interface are readable by anyone.
TEST(IsLoopbackInterface, OnlyTheLoopbackDevice) {
  EXPECT_TRUE(isLoopbackInterface("lo"));
  for (const char* name : {"nosuchif0", "", "lo0123456789abcdefghij"}) {
    EXPECT_FALSE(isLoopbackInterface(name)) << name;
  }
}

// Tries the same device and filter as the tests do, so a system that refuses capture leads to a
// skip and not to a failure.
bool canCapture() {
  std::string err;
  pcap_t* p = newPCAPHandle("lo", kCaptureFilter, err);
  if (!p) return false;
  pcap_close(p);
  return true;
}

int sendUdp(uint16_t port, const std::string& payload) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket call shows here too: sendto on -1 returns -1, which the callers' check for
  // more than 0 catches.
  const auto n = sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
  return static_cast<int>(n);
}

// The process id and a random number keep frames of other traffic or of a parallel run from being
// counted.
std::string token() {
  std::random_device rd;
  return "parrystep-test-" + std::to_string(getpid()) + "-" + std::to_string(rd());
}

// Counts the frames in `src` carrying `tok` until none came for `quiet`.
int countFrames(PacketSource& src, const std::string& tok, std::chrono::milliseconds quiet) {
  int n = 0;
  for (;;) {
    std::stop_source timer;
    std::jthread t([&, st = timer.get_token()] {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      cv.wait_for(lk, st, quiet, [] { return false; });
      if (!st.stop_requested()) timer.request_stop();
    });
    FramePtr f;
    const auto s = src.packets().receive(f, timer.get_token());
    t.request_stop();
    if (s != RecvStatus::Item) return n;
    const std::string bytes(f->bytes.begin(), f->bytes.end());
    if (bytes.find(tok) != std::string::npos) ++n;
  }
}

// On loopback every datagram passes the capture point twice, once going out
// and once coming in: an inbound-only handle sees it once.
TEST(PacketSource, CapturesFilteredInboundFramesOnce) {
  if (geteuid() != 0 || !canCapture()) GTEST_SKIP() << "needs root to capture on lo";
  std::string err;
  pcap_t* p = newPCAPHandle("lo", kCaptureFilter, err);
  ASSERT_NE(p, nullptr) << err;
  CaptureHandle h(p);
  PacketSource src(h, "lo");
  EXPECT_EQ(src.linkType(), DLT_EN10MB);
  const std::string tok = token();
  ASSERT_GT(sendUdp(6081, tok), 0);
  // This payload contains the token as well, so if the filter let port 6082 through, the count
  // would be 2 and not 1.
  ASSERT_GT(sendUdp(6082, tok + "-other-port"), 0);
  EXPECT_EQ(countFrames(src, tok, 1500ms), 1);
  src.stop();
}

TEST(PacketSource, StopEndsTheReaderAndClosesTheQueue) {
  if (geteuid() != 0 || !canCapture()) GTEST_SKIP() << "needs root to capture on lo";
  std::string err;
  pcap_t* p = newPCAPHandle("lo", kCaptureFilter, err);
  ASSERT_NE(p, nullptr) << err;
  CaptureHandle h(p);
  PacketSource src(h, "lo");
  const auto start = std::chrono::steady_clock::now();
  src.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  std::stop_source never;
  FramePtr f;
  // No stop is ever requested on never, so the loop ends only when the queue itself reports
  // something other than an item; a queue left open would hang the test here.
  while (src.packets().receive(f, never.get_token()) == RecvStatus::Item) {
  }
  SUCCEED();
}

TEST(FramePool, ReusesReleasedBuffersUpToItsCap) {
  FramePool pool(2);
  Frame* first;
  {
    FramePtr a = pool.acquire();
    a->bytes.assign(100, 1);
    first = a.get();
  }
  EXPECT_EQ(pool.freeCount(), 1u);
  FramePtr again = pool.acquire();
  EXPECT_EQ(again.get(), first);
  EXPECT_GE(again->bytes.capacity(), 100u);
  {
    // Six frames are out at once, again and these five. The five come back together, but the pool
    // keeps two, its cap.
    std::vector<FramePtr> many;
    for (int i = 0; i < 5; ++i) many.push_back(pool.acquire());
  }
  EXPECT_EQ(pool.freeCount(), 2u);
}

}  // namespace
}  // namespace parrystep
