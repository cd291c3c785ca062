// ns per packet of get_inner_frame_offset for every packet of the
// encapsulation fixture, packets per second over a mixed capture, and beside
// each the time libpcap's BPF interpreter takes on the same packets to test a
// filter that reaches the same innermost frame. The "allocs" counter is the
// number of heap allocations per packet made while the walk ran.
//
//   dissect_bench [--benchmark_filter=...]
#include "dissect/dissect.h"

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The address and thread sanitizers put their own malloc in place, which the definitions below
// would override. With 0 those definitions are left out, g_allocs stays at zero and reportAllocs
// adds no counter.
#define DISSECT_BENCH_COUNT_ALLOCS 0
#else
#define DISSECT_BENCH_COUNT_ALLOCS 1
#endif

namespace {
// Only grows and is not reset, so a reader takes the difference of two loads. Relaxed increments
// are enough, because nothing but the count itself is read through it. It is constant-initialised,
// which matters because malloc can run before any dynamic initialiser of the program.
std::atomic<uint64_t> g_allocs{0};
}

#if DISSECT_BENCH_COUNT_ALLOCS
// Counting allocator: every malloc of the process, the library's included,
// goes through here.
extern "C" {
// glibc's own entry points to its allocator, which tie this build to glibc. The replacements
// forward to them because a call to malloc from inside malloc would recurse. As the blocks still
// come from glibc's heap, its free remains the right match and needs no replacement.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *malloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void *calloc(size_t n, size_t m) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
// Counts one allocation per call, also when the block could grow or shrink in place.
void *realloc(void *p, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}
#endif

namespace {

// One case of the fixture with its compiled filter. The filter holds a pointer to instructions
// that libpcap allocated, and there is no destructor: main frees them. A copy of a Packet would
// share that pointer, so free it through one of them only.
struct Packet {
  std::string name;
  std::vector<uint8_t> bytes;
  bpf_program filter{};
};

// Filters that test the innermost frame the walk reaches. libpcap's own
// keywords walk tags, MPLS, PPPoE and Geneve; the tunnels it has no keyword
// for are demultiplexed on the outer header and the inner frame is tested at
// its absolute offset, which is the least work a BPF program can do there.
const std::map<std::string, std::string> kFilters = {
    {"eth_ipv4_tcp", "ip and tcp"},
    {"eth_ipv6_tcp", "ip6 and tcp"},
    {"eth_arp", "arp"},
    {"eth_type_9100", "ether proto 0x9100"},
    {"vlan_ipv4", "vlan and ip"},
    {"vlan_ipv6", "vlan and ip6"},
    {"qinq_ipv4", "vlan and vlan and ip"},
    {"qinq3_ipv4", "vlan and vlan and vlan and ip"},
    {"vntag_ipv4", "ether proto 0x8926 and ether[18:2] = 0x0800"},
    {"vntag_vlan_ipv4", "ether proto 0x8926 and ether[18:2] = 0x8100 and ether[22:2] = 0x0800"},
    {"pppoe_ipv4", "pppoes and ip"},
    {"pppoe_ipv6", "pppoes and ip6"},
    {"pppoe_mpls_ipv4", "ether proto 0x8864 and ether[20:2] = 0x0281 and ether[26] & 0xf0 = 0x40"},
    {"pppoe_lcp", "ether proto 0x8864 and ether[20:2] = 0xc021"},
    {"vlan_pppoe_ipv4", "vlan and pppoes and ip"},
    {"mpls_ipv4", "mpls and ip"},
    {"mpls_ipv6", "mpls and ip6"},
    {"mpls3_ipv4", "mpls and mpls and mpls and ip"},
    {"mpls_null_ipv4", "mpls 0 and ip"},
    {"mpls_null_ipv6", "mpls 2 and ip6"},
    {"mpls_pw_cw_eth", "mpls and ether[18:4] = 0 and ether[34:2] = 0x0800"},
    {"mpls_pw_eth", "mpls and ether[30:2] = 0x0800"},
    {"mpls_gal", "mpls and mpls 13"},
    {"vlan_mpls_ipv4", "vlan and mpls and ip"},
    {"ipip", "ip proto 4"},
    {"ip6in4", "ip proto 41"},
    {"ip4in6", "ip6 proto 4"},
    {"ip6in6", "ip6 proto 41"},
    {"ipv4_options_ipip", "ip proto 4"},
    {"mpls_in_ip", "ip proto 137"},
    {"ip_unknown_proto", "ip proto 253"},
    {"ipv6_hbh_vxlan", "ip6 and ip6[6] = 0 and ip6[40] = 17 and ether[64:2] = 4789 and ether[90:2] = 0x0800"},
    {"ipv6_dstopt_ipip", "ip6 and ip6[6] = 60 and ip6[40] = 4"},
    {"ipv6_frag_gre", "ip6 and ip6[6] = 44 and ip6[40] = 47 and ether[64:2] = 0x0800"},
    {"ipv6_two_ext", "ip6 and ip6[6] = 0 and ip6[40] = 60"},
    {"gre_ipv4", "proto gre and ip[22:2] = 0x0800"},
    {"gre_ipv6", "proto gre and ip[22:2] = 0x86dd"},
    {"gre_ck_teb", "proto gre and ip[22:2] = 0x6558 and ether[58:2] = 0x0800"},
    {"gre_teb_vlan", "proto gre and ip[22:2] = 0x6558 and ether[50:2] = 0x8100 and ether[54:2] = 0x0800"},
    {"gre_mpls_ipv4", "proto gre and ip[22:2] = 0x8847 and ether[42] & 0xf0 = 0x40"},
    {"gre_vlan_ipv4", "proto gre and ip[22:2] = 0x8100 and ether[40:2] = 0x0800"},
    {"gre_ppp_ipv4", "proto gre and ip[22:2] = 0x880b and ether[48:2] = 0x0021"},
    {"erspan1", "proto gre and ip[22:2] = 0x88be and ether[50:2] = 0x0800"},
    {"erspan2", "proto gre and ip[22:2] = 0x88be and ether[62:2] = 0x0800"},
    {"erspan2_ipv6", "ip6 proto 47 and ether[56:2] = 0x88be and ether[82:2] = 0x0800"},
    {"erspan3", "proto gre and ip[22:2] = 0x22eb and ether[66:2] = 0x0800"},
    {"erspan3_platform", "proto gre and ip[22:2] = 0x22eb and ether[74:2] = 0x0800"},
    {"vxlan", "udp dst port 4789 and ether[62:2] = 0x0800"},
    {"vxlan_ipv6", "ip6 and udp dst port 4789 and ether[82:2] = 0x0800"},
    {"vxlan_source_port_only", "udp and not dst port 4789 and not dst port 6081"},
    {"vxlan_ihl6", "udp dst port 4789 and ether[66:2] = 0x0800"},
    {"vxlan_arp", "udp dst port 4789 and ether[62:2] = 0x0806"},
    {"udplite_vxlan", "ip proto 136 and ip[22:2] = 4789 and ether[62:2] = 0x0800"},
    {"udp_unknown_port", "udp dst port 9"},
    {"geneve", "geneve and ip"},
    {"geneve_options", "geneve and ip"},
    {"geneve_ipv4", "geneve and ip"},
    {"geneve_mpls_ipv4", "geneve and mpls and ip"},
    {"mpls_in_udp", "udp dst port 6635 and ether[46] & 0xf0 = 0x40"},
    {"vxlan_in_vxlan", "udp dst port 4789 and ether[62:2] = 0x0800 and ether[86:2] = 4789 and ether[112:2] = 0x0800"},
    {"gre_teb_in_vxlan", "udp dst port 4789 and ether[62:2] = 0x0800 and ether[86:2] = 0x6558 and "
                         "ether[100:2] = 0x0800"},
    {"geneve_in_gre", "proto gre and ip[22:2] = 0x0800 and ether[60:2] = 6081 and ether[86:2] = 0x0800"},
    {"qinq_vxlan_qinq", "vlan and vlan and udp dst port 4789 and ether[70:2] = 0x88a8 and ether[74:2] = 0x8100 and "
                        "ether[78:2] = 0x0800"},
    {"mpls_pw_cw_vxlan", "mpls and mpls and ether[22:4] = 0 and ether[38:2] = 0x0800 and ether[62:2] = 4789 and "
                         "ether[88:2] = 0x0800"},
    {"pppoe_ipv6_erspan2", "ether proto 0x8864 and ether[20:2] = 0x0057 and ether[28] = 47 and ether[64:2] = 0x88be and ether[90:2] = 0x0800"},
    {"erspan2_vxlan_vlan", "proto gre and ip[22:2] = 0x88be and ether[62:2] = 0x0800 and ether[86:2] = 4789 and "
                           "ether[112:2] = 0x8100 and ether[116:2] = 0x0800"},
    {"ipip_mpls_in_udp_vxlan", "ip proto 4 and ether[43] = 17 and ether[56:2] = 6635 and ether[66] & 0xf0 = 0x40 and "
                               "ether[88:2] = 4789 and ether[114:2] = 0x0800"},
};

// Pairs names and packets purely by position: the n-th line of the table that is neither empty nor
// a comment names the n-th packet of the capture. Adding a case means adding it at the same place
// in both files, and a filter under the same name in kFilters. The name is the text before the
// first tab, or the whole line if there is none.
std::vector<Packet> loadPackets() {
  const std::string dir = DISSECT_BENCH_DATA_DIR;
  std::vector<Packet> out;
  std::ifstream tsv(dir + "/encap_cases.tsv");
  std::string line;
  while (std::getline(tsv, line))
    if (!line.empty() && line[0] != '#')
      out.push_back({line.substr(0, line.find('\t')), {}, {}});

  char err[PCAP_ERRBUF_SIZE];
  pcap_t *pc = pcap_open_offline((dir + "/encap.pcap").c_str(), err);
  if (pc == nullptr) {
    std::fprintf(stderr, "%s\n", err);
    std::exit(1);
  }
  pcap_pkthdr *hdr;
  const u_char *data;
  // The bytes are copied because libpcap's buffer is valid only until the next read. caplen, not
  // len, is the number of bytes really present. A case left without a packet keeps empty bytes, on
  // which its filter's first load fails, so the match test below ends the program.
  for (size_t i = 0; pcap_next_ex(pc, &hdr, &data) == 1 && i < out.size(); ++i)
    out[i].bytes.assign(data, data + hdr->caplen);
  pcap_close(pc);

  // A handle with no capture behind it, which gives the compiler the link type and snapshot
  // length. Ethernet is what makes the ether[...] offsets count from the first byte of the frame.
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
  for (Packet &p : out) {
    // Example of an offset for "vxlan": 14 bytes of Ethernet, 20 of IPv4, 8 of UDP and 8 of VXLAN
    // put the inner frame at 50, and its EtherType 12 bytes on, at 62. With an IPv4 header of 24
    // bytes, as in "vxlan_ihl6", it is at 66.
    auto f = kFilters.find(p.name);
    if (f == kFilters.end() || pcap_compile(dead, &p.filter, f->second.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
      std::fprintf(stderr, "no usable filter for %s: %s\n", p.name.c_str(), pcap_geterr(dead));
      std::exit(1);
    }
    // A filter that does not match its packet would time an early reject.
    pcap_pkthdr h{};
    // caplen bounds the loads of the filter; a load past it makes the filter return 0.
    h.caplen = h.len = static_cast<bpf_u_int32>(p.bytes.size());
    if (pcap_offline_filter(&p.filter, &h, p.bytes.data()) == 0) {
      std::fprintf(stderr, "filter for %s does not match its packet: %s\n", p.name.c_str(), f->second.c_str());
      std::exit(1);
    }
  }
  // The compiled programs do not depend on the handle and outlive it.
  pcap_close(dead);
  return out;
}

// Loaded on the first call and kept for the life of the process. The benchmarks hold pointers to
// the elements, so the vector must not grow or be reordered after that call.
std::vector<Packet> &packets() {
  static std::vector<Packet> p = loadPackets();
  return p;
}

// The fixture's packets repeated in a fixed random order, so that branch
// prediction cannot learn one packet.
std::vector<const Packet *> mixed() {
  // Holds pointers, not copies: 10 cases would give 640 entries.
  std::vector<const Packet *> mix;
  for (int round = 0; round < 64; ++round)
    for (const Packet &p : packets())
      mix.push_back(&p);
  // The constant seed gives each caller the same order, so the mixed walk and the mixed filters
  // meet the packets in the same sequence.
  std::mt19937 rng(15);
  std::shuffle(mix.begin(), mix.end(), rng);
  return mix;
}

// `before` must be read just ahead of the timed loop, since whatever the process allocates after
// it is charged to the packets. 2000 allocations over 1000 packets are reported as 2. The value is
// already an average, so the counter carries no rate flag.
void reportAllocs(benchmark::State &state, uint64_t before, uint64_t packets_done) {
#if DISSECT_BENCH_COUNT_ALLOCS
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(packets_done));
#else
  (void)state, (void)before, (void)packets_done;
#endif
}

void dissectOne(benchmark::State &state, const Packet *p) {
  const uint8_t *data = p->bytes.data();
  const uint32_t len = static_cast<uint32_t>(p->bytes.size());
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    uint32_t frame = 0, stop = 0;
    // Makes the compiler assume that the packet may have changed, so that it cannot do the walk
    // once and reuse the result. The two calls after the walk keep its outputs from being
    // discarded as unused.
    benchmark::DoNotOptimize(data);
    get_inner_frame_offset(data, len, &frame, &stop);
    benchmark::DoNotOptimize(frame);
    benchmark::DoNotOptimize(stop);
  }
  reportAllocs(state, before, state.iterations());
  state.SetItemsProcessed(state.iterations());
}

// The header is filled once, outside the timing. loadPackets has checked that this filter accepts
// this packet, so each iteration measures a run that ends in a match.
void bpfOne(benchmark::State &state, const Packet *p) {
  pcap_pkthdr h{};
  h.caplen = h.len = static_cast<bpf_u_int32>(p->bytes.size());
  const u_char *data = p->bytes.data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(data);
    int match = pcap_offline_filter(&p->filter, &h, data);
    benchmark::DoNotOptimize(match);
  }
  state.SetItemsProcessed(state.iterations());
}

void dissectMixed(benchmark::State &state) {
  const std::vector<const Packet *> mix = mixed();
  // Read after the mix is built, so that the vector's own allocations are not counted.
  const uint64_t before = g_allocs.load();
  // One iteration walks the whole mix, so the time per iteration is for all its packets; the
  // figure per packet comes from the item count, iterations times mix size.
  for (auto _ : state) {
    for (const Packet *p : mix) {
      uint32_t frame = 0, stop = 0;
      get_inner_frame_offset(p->bytes.data(), static_cast<uint32_t>(p->bytes.size()), &frame, &stop);
      benchmark::DoNotOptimize(frame);
      benchmark::DoNotOptimize(stop);
    }
  }
  reportAllocs(state, before, state.iterations() * mix.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * mix.size()));
}

// Each packet tested with the filter of its own case, as a capture that
// wanted every inner frame would have to.
void bpfMixed(benchmark::State &state) {
  const std::vector<const Packet *> mix = mixed();
  // hdrs[i] belongs to mix[i]. The headers are prepared here so that the loop times the filters
  // alone.
  std::vector<pcap_pkthdr> hdrs(mix.size());
  for (size_t i = 0; i < mix.size(); ++i)
    hdrs[i].caplen = hdrs[i].len = static_cast<bpf_u_int32>(mix[i]->bytes.size());
  for (auto _ : state) {
    for (size_t i = 0; i < mix.size(); ++i) {
      int match = pcap_offline_filter(&mix[i]->filter, &hdrs[i], mix[i]->bytes.data());
      benchmark::DoNotOptimize(match);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * mix.size()));
}

// One filter, "vlan and vlan and ip", for the whole mix: most packets are
// rejected early, so this is BPF's cheapest case.
void bpfMixedOneFilter(benchmark::State &state) {
  const std::vector<const Packet *> mix = mixed();
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
  bpf_program prog;
  if (pcap_compile(dead, &prog, "vlan and vlan and ip", 1, PCAP_NETMASK_UNKNOWN) != 0) {
    // The message lives in the handle, so it is passed on before the handle is closed. Returning
    // without entering the loop is allowed once the run is marked as skipped.
    state.SkipWithError(pcap_geterr(dead));
    pcap_close(dead);
    return;
  }
  std::vector<pcap_pkthdr> hdrs(mix.size());
  for (size_t i = 0; i < mix.size(); ++i)
    hdrs[i].caplen = hdrs[i].len = static_cast<bpf_u_int32>(mix[i]->bytes.size());
  for (auto _ : state) {
    for (size_t i = 0; i < mix.size(); ++i) {
      int match = pcap_offline_filter(&prog, &hdrs[i], mix[i]->bytes.data());
      benchmark::DoNotOptimize(match);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * mix.size()));
  pcap_freecode(&prog);
  pcap_close(dead);
}

} // namespace

int main(int argc, char **argv) {
  // The first call to packets() loads the fixture, so a bad case ends the program before anything
  // is timed. A case has the same name under both prefixes: a filter of "/vxlan$" runs
  // dissect/vxlan and bpf/vxlan.
  for (const Packet &p : packets()) {
    benchmark::RegisterBenchmark(("dissect/" + p.name).c_str(), dissectOne, &p);
    benchmark::RegisterBenchmark(("bpf/" + p.name).c_str(), bpfOne, &p);
  }
  benchmark::RegisterBenchmark("dissect_mixed", dissectMixed);
  benchmark::RegisterBenchmark("bpf_mixed", bpfMixed);
  benchmark::RegisterBenchmark("bpf_mixed_vlan_vlan_ip", bpfMixedOneFilter);
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so whatever is left is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Freed only now, because the bpf benchmarks read the programs through pointers into this vector
  // while they run.
  for (Packet &p : packets())
    pcap_freecode(&p.filter);
  return 0;
}
