/*
 * Checks with GoogleTest where get_inner_frame_offset ends, on captured packets, hand-made frames,
 * sweeps of unknown header values and very deep nesting. The tests call it through walk, which
 * presets both outputs to a sentinel and returns them as a Result to compare. Captured rows are
 * loaded once by rows() and shared by the RealPackets tests; other frames mostly come from Frame,
 * whose chained calls append headers in wire order. Where an overread must fault, the bytes go
 * through GuardedBuffer, which reuses one region, so a placed frame lasts only until the next
 * place call. The nesting tests also put a limit on stack use or time.
 */
#include "dissect/dissect.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Preset into both outputs before a call, so that an output the walk never wrote is told apart
// from a written 0.
constexpr uint32_t kUntouched = 0xDEADBEEF;

struct Result {
  uint32_t frame;
  uint32_t stop;
  bool operator==(const Result &o) const { return frame == o.frame && stop == o.stop; }
};

// GoogleTest picks this up to print a Result in failure messages; the sentinel is spelled out so
// that it is not taken for a huge offset.
std::ostream &operator<<(std::ostream &os, const Result &r) {
  os << "{frame ";
  if (r.frame == kUntouched)
    os << "untouched";
  else
    os << r.frame;
  return os << ", stop " << r.stop << "}";
}

Result walk(const uint8_t *p, uint32_t len) {
  Result r{kUntouched, kUntouched};
  get_inner_frame_offset(p, len, &r.frame, &r.stop);
  return r;
}

// Reads straight from the vector's heap storage, without a guard page: here an overread shows only
// under a sanitizer or through a changed result.
Result walk(const std::vector<uint8_t> &p) { return walk(p.data(), static_cast<uint32_t>(p.size())); }

// Places bytes so that they end right at an inaccessible page: any read past
// the given length faults, with or without a sanitizer.
class GuardedBuffer {
public:
  // Rounds the capacity up to whole pages, adds one spare data page and then the guard page. With
  // 4096-byte pages, a capacity of 65536 gives 16 + 1 data pages and a mapping of 18.
  explicit GuardedBuffer(size_t capacity) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    data_pages_ = (capacity + page_ - 1) / page_ + 1;
    size_ = (data_pages_ + 1) * page_;
    void *m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
      std::abort();
    base_ = static_cast<uint8_t *>(m);
    // Only the last page loses its access rights; everything before it stays writable for place.
    if (mprotect(base_ + data_pages_ * page_, page_, PROT_NONE) != 0)
      std::abort();
  }
  ~GuardedBuffer() { munmap(base_, size_); }
  // The destructor unmaps the region, so a copy would unmap it a second time.
  GuardedBuffer(const GuardedBuffer &) = delete;
  GuardedBuffer &operator=(const GuardedBuffer &) = delete;

  // Copies n bytes so that the last one touches the guard page. Each call may overwrite the bytes
  // of the one before. n is not checked against the capacity, so the caller must size the buffer
  // for its longest frame.
  const uint8_t *place(const uint8_t *p, size_t n) {
    uint8_t *at = base_ + data_pages_ * page_ - n;
    // An empty vector may hand over a null pointer, which memcpy must not be given even for 0
    // bytes. The address returned for n = 0 is the guard page itself, so reading a single byte
    // faults.
    if (n != 0)
      std::memcpy(at, p, n);
    return at;
  }

private:
  size_t page_, data_pages_, size_;
  uint8_t *base_;
};

// A small builder for hand-made frames.
struct Frame {
  // The bytes so far. Methods only append to it and return the same object, so a chain of calls
  // reads in the order of the headers on the wire.
  std::vector<uint8_t> b;
  Frame &u8(unsigned v) {
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  // High byte first, as in network order; u8 keeps the low 8 bits, so 0x0800 becomes 08 00.
  Frame &u16(unsigned v) { return u8(v >> 8).u8(v); }
  Frame &u32(uint32_t v) { return u16(v >> 16).u16(v); }
  Frame &zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  Frame &eth(unsigned type) { return zeros(12).u16(type); }
  // Writes the 4 bytes behind a tag's type: the tag control field and the type of what follows.
  // The tag's own type comes from the eth or vlan call before it.
  Frame &vlan(unsigned next) { return u16(10).u16(next); }
  // 20 bytes with the protocol at offset 9, plus zeroed options when ihl is above 5. An ihl below
  // 5 changes only the claimed length and still writes 20 bytes; the condition below keeps the
  // unsigned subtraction from wrapping for it.
  Frame &ipv4(unsigned proto, unsigned ihl = 5) {
    u8(0x40 | ihl).zeros(8).u8(proto).zeros(10);
    return zeros(ihl > 5 ? (ihl - 5) * 4 : 0);
  }
  // 40 bytes with the next header at offset 6.
  Frame &ipv6(unsigned next) { return u8(0x60).zeros(5).u8(next).zeros(33); }
  // The destination port comes first as an argument, since tests rarely set the source, but the
  // source port goes first on the wire. Length and checksum stay 0.
  Frame &udp(unsigned dport, unsigned sport = 49152) { return u16(sport).u16(dport).u16(0).u16(0); }
  Frame &tcp() { return zeros(20); }
  // Label in the top 20 bits, then the bottom-of-stack bit 0x100 and a TTL of 64: mpls(16, true)
  // writes 0x00010140.
  Frame &mpls(unsigned label, bool bottom) { return u32(label << 12 | (bottom ? 0x100u : 0u) | 64); }
  Frame &vxlan() { return u32(0x08000000).u32(0x100); }
  Frame &inner_ipv4_tcp() { return eth(0x0800).ipv4(6).tcp(); }
  uint32_t size() const { return static_cast<uint32_t>(b.size()); }
};

// --- Real packets -----------------------------------------------------------

struct Row {
  std::string name;
  Result full;
  std::string check;
  // For every cut length from .at up to the next entry's .at.
  struct Point {
    uint32_t at;
    Result r;
  };
  // Must be in ascending order of .at, since TruncatedAtEveryByte steps through them once while
  // the cut length grows.
  std::vector<Point> points;
  std::vector<uint8_t> pkt;
};

// Reads one row per table line, with whitespace between the columns, then gives each row the
// packet at the same position in the capture. Trouble is reported with ADD_FAILURE, because
// GoogleTest's ASSERT macros need a function returning void; a number that does not parse makes
// std::stoul throw.
std::vector<Row> loadRows() {
  const std::string dir = DISSECT_TEST_DATA_DIR;
  std::vector<Row> rows;
  std::ifstream tsv(dir + "/encap_cases.tsv");
  if (!tsv)
    ADD_FAILURE() << "cannot open " << dir << "/encap_cases.tsv";
  std::string line;
  while (std::getline(tsv, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream in(line);
    Row row;
    std::string points;
    in >> row.name >> row.full.frame >> row.full.stop >> row.check >> points;
    std::istringstream ps(points);
    std::string p;
    // Each point reads at:frame:stop, with commas between points. "0:-:0,14:0:14" means that cuts
    // of 0 to 13 bytes leave the frame offset unwritten with stop 0, and cuts from 14 bytes on
    // give frame 0, stop 14.
    while (std::getline(ps, p, ',')) {
      Row::Point pt{};
      std::string frame;
      std::istringstream fs(p);
      std::string at, stop;
      std::getline(fs, at, ':');
      std::getline(fs, frame, ':');
      std::getline(fs, stop, ':');
      pt.at = static_cast<uint32_t>(std::stoul(at));
      pt.r.frame = frame == "-" ? kUntouched : static_cast<uint32_t>(std::stoul(frame));
      pt.r.stop = static_cast<uint32_t>(std::stoul(stop));
      row.points.push_back(pt);
    }
    rows.push_back(std::move(row));
  }

  char err[PCAP_ERRBUF_SIZE];
  pcap_t *pc = pcap_open_offline((dir + "/encap.pcap").c_str(), err);
  if (pc == nullptr) {
    ADD_FAILURE() << err;
    return {};
  }
  EXPECT_EQ(pcap_datalink(pc), DLT_EN10MB);
  size_t i = 0;
  pcap_pkthdr *hdr;
  const u_char *data;
  // The data pointer is only good until the next read, hence the copy into the row. The loop also
  // ends on a read error, which then shows as a packet count that differs from the rows.
  while (pcap_next_ex(pc, &hdr, &data) == 1) {
    // Surplus packets are counted but not stored, so they fail the count check instead of writing
    // past the rows.
    if (i < rows.size())
      rows[i].pkt.assign(data, data + hdr->caplen);
    ++i;
  }
  pcap_close(pc);
  // One packet per row, in order: a shifted table would compare every row
  // against its neighbour's packet.
  EXPECT_EQ(i, rows.size()) << "packets in encap.pcap vs rows in encap_cases.tsv";
  return rows;
}

// The static is initialised once, on first use and under the language's own locking, so threads
// may call this too. A loading failure is reported in whichever test asks first.
const std::vector<Row> &rows() {
  static const std::vector<Row> r = loadRows();
  return r;
}

TEST(RealPackets, EveryRowMatchesItsPacket) {
  // Without rows the loops of the RealPackets tests would have nothing to compare and would pass.
  ASSERT_FALSE(rows().empty());
  GuardedBuffer buf(65536);
  for (const Row &row : rows()) {
    ASSERT_FALSE(row.pkt.empty()) << row.name;
    const uint8_t *p = buf.place(row.pkt.data(), row.pkt.size());
    EXPECT_EQ(walk(p, static_cast<uint32_t>(row.pkt.size())), row.full) << row.name;
  }
}

// Walks each prefix of each packet, from 0 bytes to the full length, with the guard page right
// behind the cut. The expected result is carried along and changes only at the lengths listed in
// the row's points.
TEST(RealPackets, TruncatedAtEveryByte) {
  GuardedBuffer buf(65536);
  for (const Row &row : rows()) {
    ASSERT_FALSE(row.points.empty()) << row.name;
    // The last point has to agree with the row's result for the uncut packet, which catches a
    // table line that contradicts itself.
    EXPECT_EQ(row.points.back().r, row.full) << row.name;
    size_t next = 0;
    Result want{kUntouched, 0};
    for (uint32_t n = 0; n <= row.pkt.size(); ++n) {
      // Takes over every point reached by this length. With points at 14 and 34, cuts of 14 to 33
      // bytes are held to the first and 34 to the second.
      while (next < row.points.size() && row.points[next].at <= n)
        want = row.points[next++].r;
      const uint8_t *p = buf.place(row.pkt.data(), n);
      EXPECT_EQ(walk(p, n), want) << row.name << " cut to " << n << " of " << row.pkt.size() << " bytes";
    }
  }
}

TEST(RealPackets, SameResultsFromManyThreadsAtOnce) {
  // The threads share the packets read-only and write nothing but this counter, which is judged
  // once after all have been joined.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 500; ++round)
        for (const Row &row : rows())
          if (!(walk(row.pkt) == row.full))
            ++mismatches;
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// --- Edge cases on hand-made frames -----------------------------------------

struct EdgeCase {
  const char *name;
  Frame frame;
  Result want;
};

// An Ethernet header of type 0x8847 and one 4-byte entry per label. The counter reaches the list's
// size at the last label, so only that one carries the bottom bit; three labels end at 14 + 3 * 4
// = 26.
Frame mplsStack(std::initializer_list<unsigned> labels) {
  Frame f;
  f.eth(0x8847);
  size_t i = 0;
  for (unsigned l : labels)
    f.mpls(l, ++i == labels.size());
  return f;
}

TEST(EdgeCases, Table) {
  // Each want is {frame, stop}, added up from header lengths. VXLAN: 14 + 20 + 8 + 8 = 50 starts
  // the inner frame, and its own 14 bytes move the stop to 64. An unknown Ethernet type puts the
  // stop back to the start of its frame, as for ARP. With IHL 15 the stop is 14 + 60 = 74 although
  // only 40 bytes exist, because a claimed length moves the cursor without being read.
  const EdgeCase cases[] = {
      {"14-byte IPv4 frame stops before the IPv4 header", Frame().eth(0x0800), {0, 14}},
      {"ARP", Frame().eth(0x0806).zeros(28), {0, 0}},
      {"0x9100 is not a tag", Frame().eth(0x9100).vlan(0x0800).ipv4(6).tcp(), {0, 0}},
      {"three tags", Frame().eth(0x88A8).vlan(0x8100).vlan(0x8100).vlan(0x0800).ipv4(6).tcp(), {0, 26}},
      {"tags then an unknown type fall back to the frame", Frame().eth(0x8100).vlan(0x0806).zeros(28), {0, 0}},
      {"VXLAN", Frame().eth(0x0800).ipv4(17).udp(4789).vxlan().inner_ipv4_tcp(), {50, 64}},
      {"4789 only as source port", Frame().eth(0x0800).ipv4(17).udp(80, 4789).vxlan().inner_ipv4_tcp(), {0, 14}},
      {"IHL 6 moves VXLAN by 4", Frame().eth(0x0800).ipv4(17, 6).udp(4789).vxlan().inner_ipv4_tcp(), {54, 68}},
      {"IHL 4 stops at the IPv4 header", Frame().eth(0x0800).ipv4(17, 4).udp(4789).zeros(40), {0, 14}},
      {"IHL 15 skips past a short capture", Frame().eth(0x0800).u8(0x4F).zeros(8).u8(17).zeros(16), {0, 74}},
      {"cut inside the VXLAN header", Frame().eth(0x0800).ipv4(17).udp(4789).u32(0x08000000), {0, 42}},
      {"Geneve without options", Frame().eth(0x0800).ipv4(17).udp(6081).u32(0x6558).u32(0).inner_ipv4_tcp(), {50, 64}},
      {"Geneve with 8 option bytes",
       Frame().eth(0x0800).ipv4(17).udp(6081).u32(0x02006558).u32(0).zeros(8).inner_ipv4_tcp(), {58, 72}},
      {"Geneve carrying ARP falls back to the frame",
       Frame().eth(0x0800).ipv4(17).udp(6081).u32(0x0806).u32(0).zeros(28), {0, 0}},
      {"GRE C+K TEB", Frame().eth(0x0800).ipv4(47).u16(0xA000).u16(0x6558).zeros(8).inner_ipv4_tcp(), {46, 60}},
      {"GRE acknowledgment bit adds a word",
       Frame().eth(0x0800).ipv4(47).u16(0x0080).u16(0x6558).zeros(4).inner_ipv4_tcp(), {42, 56}},
      {"ERSPAN II", Frame().eth(0x0800).ipv4(47).u16(0x1000).u16(0x88BE).zeros(4).u32(0x10000001).zeros(4)
                        .inner_ipv4_tcp(), {50, 64}},
      {"ERSPAN I", Frame().eth(0x0800).ipv4(47).u16(0x0000).u16(0x88BE).inner_ipv4_tcp(), {38, 52}},
      {"ERSPAN III with sub-header",
       Frame().eth(0x0800).ipv4(47).u16(0x1000).u16(0x22EB).zeros(4).zeros(11).u8(0x01).zeros(8).inner_ipv4_tcp(),
       {62, 76}},
      {"GRE PPP with an unknown PPP protocol", Frame().eth(0x0800).ipv4(47).u16(0).u16(0x880B).u16(0xFF03).u16(0xC021)
                                                   .zeros(8), {0, 42}},
      {"MPLS bottom label 13", mplsStack({100, 200, 13}).zeros(20), {0, 26}},
      {"MPLS bottom label 16, IPv4 payload", mplsStack({100, 200, 16}).ipv4(6).tcp(), {0, 26}},
      {"MPLS bottom label 16, control word", mplsStack({100, 200, 16}).u32(0).inner_ipv4_tcp(), {30, 44}},
      {"explicit null above the bottom does not select IPv4",
       mplsStack({0, 16}).u8(0xAA).zeros(11).u16(0x0800).ipv4(6).tcp(), {22, 36}},
      {"cut in the middle of a label stack",
       Frame().eth(0x8847).mpls(100, false).mpls(200, false).mpls(300, false).u16(0), {0, 26}},
      {"MPLS with an unknown nibble and no room for a frame", mplsStack({16}).u8(0xAA).zeros(12), {0, 18}},
      {"IPv6 Hop-by-Hop of length 0, then UDP",
       Frame().eth(0x86DD).ipv6(0).u8(17).u8(0).zeros(6).udp(4789).vxlan().inner_ipv4_tcp(), {78, 92}},
      {"IPv6 Hop-by-Hop cut after its first byte", Frame().eth(0x86DD).ipv6(0).u8(17), {0, 54}},
      {"IPv6 fragment header cut", Frame().eth(0x86DD).ipv6(44).u8(4).zeros(6), {0, 54}},
      {"PPPoE with LCP", Frame().eth(0x8864).u16(0x1100).u16(1).u16(10).u16(0xC021).zeros(8), {0, 22}},
  };
  GuardedBuffer buf(4096);
  for (const EdgeCase &c : cases) {
    const uint8_t *p = buf.place(c.frame.b.data(), c.frame.b.size());
    EXPECT_EQ(walk(p, c.frame.size()), c.want) << c.name;
  }
}

// Cuts a valid frame to 0 to 13 bytes, so that only the length can be the reason for giving up.
// The null pointer with a length of 1500 shows that the pointer is checked apart from the length.
TEST(EdgeCases, ShortOrNullBufferWritesOnlyTheStop) {
  const std::vector<uint8_t> ipv4 = Frame().eth(0x0800).ipv4(6).tcp().b;
  GuardedBuffer buf(64);
  for (uint32_t n = 0; n <= 13; ++n)
    EXPECT_EQ(walk(buf.place(ipv4.data(), n), n), (Result{kUntouched, 0})) << n;
  EXPECT_EQ(walk(nullptr, 0), (Result{kUntouched, 0}));
  EXPECT_EQ(walk(nullptr, 1500), (Result{kUntouched, 0}));
}

// --- Unknown values ----------------------------------------------------------

const std::set<unsigned> kEthTypes = {0x8100, 0x88A8, 0x8926, 0x8864, 0x8847, 0x8848, 0x0800, 0x86DD};

// Padding behind every header is 0x45 (IPv4, IHL 5) wherever a mistaken step
// would look, so that misreading an unknown value as known changes the result.
Frame pad(Frame f) { return f.b.insert(f.b.end(), 64, 0x45), f; }

// Tries each unknown type directly, behind a tag, inside VXLAN, behind Geneve and behind GRE. The
// stop falls back to the innermost frame: offset 0, or 50 once the VXLAN headers (14 + 20 + 8 + 8)
// have opened a new one.
TEST(UnknownValues, EthernetTypesEndAtTheInnermostFrame) {
  for (unsigned t = 0; t <= 0xFFFF; ++t) {
    if (kEthTypes.count(t))
      continue;
    SCOPED_TRACE(t);
    ASSERT_EQ(walk(pad(Frame().eth(t)).b), (Result{0, 0}));
    ASSERT_EQ(walk(pad(Frame().eth(0x8100).vlan(t)).b), (Result{0, 0}));
    ASSERT_EQ(walk(pad(Frame().eth(0x0800).ipv4(17).udp(4789).vxlan().eth(t)).b), (Result{50, 50}));
    if (t == 0x6558)
      continue; // transparent Ethernet bridging opens a frame behind Geneve and GRE
    ASSERT_EQ(walk(pad(Frame().eth(0x0800).ipv4(17).udp(6081).u32(t).u32(0)).b), (Result{0, 0}));
    // These three types mean something only in a GRE header, so they are left out here but still
    // have to count as unknown in the checks above.
    if (t != 0x880B && t != 0x88BE && t != 0x22EB) {
      ASSERT_EQ(walk(pad(Frame().eth(0x0800).ipv4(47).u16(0).u16(t)).b), (Result{0, 0}));
    }
  }
}

// The stop goes back to the start of the innermost IP header: 14 behind Ethernet, 14 + 20 = 34 for
// a second IPv4 header.
TEST(UnknownValues, IpProtocolsEndAtTheIpHeader) {
  const std::set<unsigned> known = {4, 41, 137, 47, 17, 136};
  for (unsigned proto = 0; proto <= 255; ++proto) {
    if (known.count(proto))
      continue;
    SCOPED_TRACE(proto);
    ASSERT_EQ(walk(pad(Frame().eth(0x0800).ipv4(proto)).b), (Result{0, 14}));
    ASSERT_EQ(walk(pad(Frame().eth(0x0800).ipv4(4).ipv4(proto)).b), (Result{0, 34}));
    // 0, 60 and 44 are extension headers in IPv6 and get walked there, while in IPv4 they count as
    // unknown like the rest. Behind an extension header the expected stop is still 14, the IPv6
    // header, and not 62 where the extension ends.
    if (proto != 0 && proto != 60 && proto != 44) {
      ASSERT_EQ(walk(pad(Frame().eth(0x86DD).ipv6(proto)).b), (Result{0, 14}));
      // Behind one extension header the protocol is judged the same way.
      ASSERT_EQ(walk(pad(Frame().eth(0x86DD).ipv6(60).u8(proto).u8(0).zeros(6)).b), (Result{0, 14}));
    }
  }
}

TEST(UnknownValues, UdpPortsEndAtTheIpHeader) {
  const unsigned tunnel_ports[] = {4789, 6081, 6635};
  for (unsigned port = 0; port <= 0xFFFF; ++port) {
    if (port == 4789 || port == 6081 || port == 6635)
      continue;
    SCOPED_TRACE(port);
    // The source port is always a tunnel port, so a walk that looked at the wrong port would enter
    // a tunnel and change the result.
    const unsigned sport = tunnel_ports[port % 3];
    ASSERT_EQ(walk(pad(Frame().eth(0x0800).ipv4(17).udp(port, sport)).b), (Result{0, 14}));
    ASSERT_EQ(walk(pad(Frame().eth(0x86DD).ipv6(136).udp(port, sport)).b), (Result{0, 14}));
  }
}

// Unlike an unknown IP protocol, an unknown PPP protocol leaves the stop behind its field: 14 + 6
// + 2 = 22 in PPPoE, and 14 + 20 + 4 + 2 + 2 = 42 in GRE, where the bytes FF 03 come first.
TEST(UnknownValues, PppProtocolsEndBehindTheProtocolField) {
  const std::set<unsigned> known = {0x0021, 0x0057, 0x0281, 0x0283};
  for (unsigned proto = 0; proto <= 0xFFFF; ++proto) {
    if (known.count(proto))
      continue;
    SCOPED_TRACE(proto);
    ASSERT_EQ(walk(pad(Frame().eth(0x8864).u16(0x1100).u16(1).u16(64).u16(proto)).b), (Result{0, 22}));
    ASSERT_EQ(walk(pad(Frame().eth(0x0800).ipv4(47).u16(0).u16(0x880B).u16(0xFF03).u16(proto)).b),
              (Result{0, 42}));
  }
}

TEST(UnknownValues, MplsPayloadNibbles) {
  for (unsigned nibble = 0; nibble < 16; ++nibble) {
    SCOPED_TRACE(nibble);
    Frame f = mplsStack({16});
    // The label stack ends at 14 + 4 = 18. The low nibble 5 makes the byte a valid IPv4 start when
    // the high nibble is 4, and the zeros leave room for whichever header the walk expects.
    f.u8(nibble << 4 | 5).zeros(3).zeros(64);
    const Result r = walk(f.b);
    if (nibble == 4 || nibble == 6)
      EXPECT_EQ(r, (Result{0, 18})); // IP with protocol 0: back to the IP header
    else if (nibble == 0)
      EXPECT_EQ(r, (Result{22, 22})); // control word, then a frame of type 0
    else
      EXPECT_EQ(r, (Result{18, 18}));
  }
}

// --- Deep nesting -------------------------------------------------------------

// Runs fn on a thread with a small stack: a walk that spent stack per layer
// would overflow it long before the deepest of these frames ends.
template <typename Fn> void onSmallStack(Fn fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer enlarges stack frames, so its build gets a larger, still small, stack.
  pthread_attr_setstacksize(&attr, 128 * 1024);
#else
  pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN);
#endif
  pthread_t th;
  // pthread_create wants a plain function pointer, which only a lambda without captures converts
  // to; fn therefore travels through the void pointer. It lives in this function's frame, which
  // the join below keeps in place until the thread is done.
  auto trampoline = [](void *arg) -> void * {
    (*static_cast<Fn *>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, trampoline, &fn), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

struct DeepCase {
  std::string name;
  Frame frame;
  Result want;
};

// Builds frames whose layers run into the hundreds or thousands, with the expected offsets worked
// out from the same counts that built them.
std::vector<DeepCase> deepCases() {
  std::vector<DeepCase> cases;
  {
    Frame f;
    f.eth(0x8100);
    // The most tags that leave room for the Ethernet header and 40 bytes of IPv4 and TCP: 8946 / 4
    // = 2236. The loop starts at 1 because the last tag, which announces IPv4, is added after it;
    // the stop is 14 + 4 * 2236 = 8958.
    const unsigned tags = (9000 - 14 - 40) / 4;
    for (unsigned i = 1; i < tags; ++i)
      f.vlan(i % 2 ? 0x88A8 : 0x8100);
    f.vlan(0x0800).ipv4(6).tcp();
    cases.push_back({std::to_string(tags) + " tags in a jumbo frame", f, {0, 14 + 4 * tags}});
  }
  {
    Frame f;
    f.eth(0x8100);
    // Tags fill the frame up to 65534 bytes, leaving one byte. The last tag still announces
    // another, so the walk has to end for lack of bytes, at 65534.
    while (f.size() + 4 <= 65535)
      f.vlan(0x8100);
    const uint32_t end = f.size();
    f.zeros(65535 - f.size());
    cases.push_back({"tags to the end of a 64 KiB frame", f, {0, end}});
  }
  {
    Frame f;
    f.eth(0x8847);
    // 65481 / 4 = 16370 labels, so the stop is 14 + 65480 = 65494. Labels above the bottom start
    // at 16 to stay clear of the reserved values 0 to 15.
    const unsigned labels = (65535 - 14 - 40) / 4;
    for (unsigned i = 1; i < labels; ++i)
      f.mpls(16 + i % 1000, false);
    f.mpls(0, true).ipv4(6).tcp();
    cases.push_back({std::to_string(labels) + " MPLS labels", f, {0, 14 + 4 * labels}});
  }
  {
    Frame f;
    f.eth(0x0800);
    // Each level but the last adds 20 bytes, and the stop is the header that carries TCP: 14 + 20
    // * 399 = 7994.
    const unsigned levels = 400;
    for (unsigned i = 1; i < levels; ++i)
      f.ipv4(4);
    f.ipv4(6).tcp();
    cases.push_back({"400 levels of IP in IP", f, {0, 14 + 20 * (levels - 1)}});
  }
  {
    Frame f;
    f.eth(0x0800);
    // Each level adds 20 + 8 + 8 + 14 = 50 bytes, so the innermost frame starts at 8500 and the
    // stop is 8514.
    const unsigned levels = 170;
    for (unsigned i = 0; i < levels; ++i)
      f.ipv4(17).udp(4789).vxlan().eth(0x0800);
    f.ipv4(6).tcp();
    cases.push_back({"170 levels of VXLAN", f, {50 * levels, 50 * levels + 14}});
  }
  {
    // Each level: tag, two labels, control word, frame; then GRE/TEB inside.
    Frame f;
    f.eth(0x8100);
    const unsigned levels = 120;
    uint32_t frame = 0;
    for (unsigned i = 0; i < levels; ++i) {
      f.vlan(0x8847).mpls(100, false).mpls(16, true).u32(0);
      frame = f.size();
      f.eth(0x0800).ipv4(47).u16(0).u16(0x6558);
      frame = f.size();
      f.eth(0x8100);
    }
    // ARP behind the last tag is unknown, so frame and stop both fall back to the frame opened by
    // the last GRE header. A level takes 68 bytes, which puts it at 120 * 68 = 8160.
    f.vlan(0x0806).zeros(28);
    cases.push_back({"120 levels of tag, pseudowire and GRE", f, {frame, frame}});
  }
  return cases;
}

TEST(DeepNesting, EndsOnASmallStack) {
  const std::vector<DeepCase> cases = deepCases();
  // Sized beforehand, so the small thread only walks and stores results; comparing and printing
  // happen on the normal stack.
  std::vector<Result> got(cases.size());
  onSmallStack([&] {
    for (size_t i = 0; i < cases.size(); ++i)
      got[i] = walk(cases[i].frame.b);
  });
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(got[i], cases[i].want) << cases[i].name;
}

// A 4 GiB frame of IPv6-in-IPv6 layers, each 2048 bytes long through a
// Hop-by-Hop header. The last layer's header fits below 4 GiB but claims bytes
// beyond it: a 32-bit cursor would wrap to offset 14 and walk the frame again
// forever. The frame is one 1 MiB pattern mapped 4096 times.
TEST(DeepNesting, CursorDoesNotWrapAtFourGiB) {
  if (sizeof(void *) < 8)
    GTEST_SKIP() << "needs a 64-bit address space";
  constexpr size_t kChunk = 1 << 20, kTotal = size_t{1} << 32, kLayer = 2048;
  // An in-memory file, since the same pages have to be mapped at many addresses; 4 GiB of frame
  // then cost 1 MiB of memory.
  const int fd = memfd_create("dissect-4g", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kChunk), 0);
  std::vector<uint8_t> chunk(kChunk, 0);
  // Bytes 0..13 of each layer-aligned block are Hop-by-Hop padding of the
  // layer before, so the outer Ethernet header can live in every chunk.
  chunk[12] = 0x86;
  chunk[13] = 0xDD;
  // A layer is 40 + 2008 = 2048 bytes, 512 to a chunk. The last one starts at 1046542 and ends 14
  // bytes into the next chunk, so the pattern carries on across each seam.
  for (size_t h = 14; h + kLayer <= kChunk + 14; h += kLayer) {
    chunk[h] = 0x60;
    chunk[h + 6] = 0;     // Hop-by-Hop
    chunk[h + 40] = 41;   // then IPv6
    chunk[h + 41] = 250;  // (250 + 1) * 8 = 2008 bytes
  }
  ASSERT_EQ(pwrite(fd, chunk.data(), kChunk, 0), static_cast<ssize_t>(kChunk));

  // Reserves one unbroken range first. MAP_FIXED replaces whatever lies at its address, so the
  // views may only be laid over a range this test owns.
  void *region = mmap(nullptr, kTotal, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) {
    close(fd);
    GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  }
  auto *base = static_cast<uint8_t *>(region);
  for (size_t off = 0; off < kTotal; off += kChunk) {
    if (mmap(base + off, kChunk, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
      munmap(base, kTotal);
      close(fd);
      GTEST_SKIP() << "cannot map 4096 views of one file (vm.max_map_count?)";
    }
  }
  // The mappings keep the file alive without the descriptor.
  close(fd);

  // Runs on its own thread so that a walk without end can be noticed from here.
  auto done = std::async(std::launch::async, [&] { return walk(base, UINT32_MAX); });
  // The future of std::async waits for its thread when destroyed, so leaving the test normally
  // would hang as well; _Exit ends the process without running destructors.
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the walk of a 4 GiB frame did not end";
    std::_Exit(1);
  }
  // The cursor passed UINT32_MAX, which is what the caller is told.
  EXPECT_EQ(done.get(), (Result{0, UINT32_MAX}));
  munmap(base, kTotal);
}

} // namespace
