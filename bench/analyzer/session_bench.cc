// Whole-session figures of the analyzer.
//
//   analyzer_bench_session throughput [MiB]   (default 64)
//     Writes a synthetic Telnet session (text lines, negotiation, sub-options
//     of every kind, escaped 0xFF) of that size as a pcap, then times
//     telnet-replay over it with every event handled and printed, handled
//     without output (values converted), handled and delivered in 1-byte
//     pieces, and with none, beside tshark's telnet dissector (-T fields
//     -e telnet.cmd) on the same file; then counts the allocations of one
//     pass through the loaded module per unit, event and input byte.
//   analyzer_bench_session tn3270 [MiB]       (default 64)
//     The same for a TN3270 session: after the negotiation the host sends
//     screens full of orders (SBA, SF, SFE, SA, RA, EUA, GE, IC) and
//     Write Structured Fields, the terminal answers with Enter and query
//     replies; also with the print stream on (to /dev/null), beside
//     tshark's tn3270 dissector.
//   analyzer_bench_session memory [MiB]       (default 1024)
//     Drives one connection of that size through the loaded module as the
//     host does, every event handled, and prints the resident memory as the
//     session goes on: it must stay flat after the first blocks. Then one
//     connection sends 100 MiB (ANALYZER_BENCH_BLOCK_MIB) of text lines
//     without an IAC, a single data block, and the resident memory per
//     byte of that block is printed, and what is left after it. Then the
//     "lines" figures below, for 200 MiB (ANALYZER_BENCH_LINE_MIB).
//   analyzer_bench_session lines [MiB]        (default 200)
//     telnet-replay reading a capture from a pipe: one line of 32 MiB
//     without a line end, by default and with --quiet, then one of that
//     size with --no-handlers, --quiet, by default and with --print
//     /dev/null, and as much text in 80-byte lines in one block by default
//     and with --print /dev/null; each followed by 20,000 short blocks.
//     Prints the resident memory before the line, its peak (per byte of
//     the line) and what is left after the short blocks.
//   analyzer_bench_session short [N]          (default 50000)
//     Writes N short connections as a scanner makes them (handshake,
//     IAC DO TTYPE IAC WILL ECHO "login: ", IAC WILL TTYPE "user\r\n",
//     FINs) as a pcap and times telnet-replay over it, quiet and with every
//     event printed, beside tshark -Y telnet -q on the same file.
//   analyzer_bench_session open [N]           (default 100000)
//     N connections that never end (handshake, IAC DO TTYPE IAC WILL ECHO
//     "login: ", IAC WILL TTYPE "us", no FIN) beside the same N closed
//     with FINs, each as a pcap: the time and peak resident memory of
//     telnet-replay, with every event printed and quiet, and of tshark
//     -Y telnet -q over each; every connection must give its two data
//     events, or the run fails. Then, through a telnet-replay --quiet
//     reading from a pipe, N such connections open and then all end, three
//     times: its resident memory at the start, with them open, and once
//     they have ended.
//   analyzer_bench_session burst [N]          (default 100000)
//     Only those bursts.
//   analyzer_bench_session bulk [MiB] [connections]   (default 160, 30)
//     Writes that many sessions shaped as a real inetutils telnetd session
//     (its negotiation, a login, then the server's `cat` of a file of
//     MiB / connections: lines of text that it sends as text, CR NUL, CR LF,
//     a 0xFF doubled in every thousandth line, in segments of 52,736 bytes,
//     every second one acknowledged), one after the other, as a pcap;
//     every line must come out as its data event. Then times telnet-replay
//     --port 23 without handlers, quiet and with every event printed, and
//     tshark -q -Y telnet -d tcp.port==23,telnet, in turns for
//     ANALYZER_BENCH_ROUNDS rounds (default 5): the median of each, with
//     its processor time and peak resident memory.
//   analyzer_bench_session bulk-shape DIR [lines]     (default 2000)
//     Writes into DIR the file of a bulk session of that many lines
//     (bulk.txt), what telnetd sends of it (bulk.sent) and one such session
//     (bulk.pcap), for the test that holds them beside a real telnetd
//     session.
//   ANALYZER_BENCH_REPLAY names another build's telnet-replay for the
//   modes that run it, to compare with.
//   analyzer_bench_session check
//     Runs the generators above at many sizes through the loaded module
//     and fails if any session is cut inside a unit.
#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hilti/rt/module.h"
#include "zeek/spicy/rt.h"
#include "zeekhost/declarations.h"
#include "zeekhost/host.h"

using namespace std::string_literals;

// Every allocation of the process, the loaded module's included.
namespace {
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> allocated_bytes{0};
} // namespace

// Kept out of line, so that the compiler pairs each delete with this new
// and not with the malloc and free inside them.
__attribute__((noinline)) void* operator new(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocated_bytes.fetch_add(n, std::memory_order_relaxed);
    if ( void* p = std::malloc(n ? n : 1) )
        return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// One stretch of a session in one direction.
void appendPiece(std::string& s, std::mt19937& rng, bool is_orig) {
    switch ( rng() % 12 ) {
        case 0: s += "\xff\xfb\x18\xff\xfd\x01\xff\xfb\x03"s; break;
        case 1: s += "\xff\xfa\x18\x00xterm-256color\xff\xf0"s; break;
        case 2: s += "\xff\xfa\x20\x00" "38400,38400\xff\xf0"s; break;
        case 3: s += "\xff\xfa\x23\x00localhost:7\xff\xf0"s; break;
        case 4: s += "\xff\xfa\x27\x00\x00USER\x01ops\x03MYVAR\x01value\xff\xf0"s; break;
        case 5: s += "\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0\xff\xf1"s; break;
        case 6: s += is_orig ? "ls -l\r\n"s : "bytes \xff\xff escaped\r\n"s; break;
        default: {
            size_t n = 20 + rng() % 120;
            for ( size_t i = 0; i < n; i++ )
                s += static_cast<char>(0x20 + rng() % 0x5f);
            s += "\r\n";
        }
    }
}

// At least `size` bytes of whole pieces; `ends`, if given, receives where
// each piece ends, so that a cut can be moved to the end of a whole unit.
std::string direction(size_t size, unsigned seed, bool is_orig, std::vector<size_t>* ends = nullptr) {
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(size + 256);
    while ( s.size() < size ) {
        appendPiece(s, rng, is_orig);
        if ( ends )
            ends->push_back(s.size());
    }
    return s;
}

// The bytes from `pos` to the end of the piece that holds it; nothing at
// the start of one.
std::string_view restOfPiece(const std::string& s, const std::vector<size_t>& ends, size_t pos) {
    if ( pos == 0 )
        return {};
    auto end = std::lower_bound(ends.begin(), ends.end(), pos);
    return std::string_view(s).substr(pos, (end == ends.end() ? s.size() : *end) - pos);
}

// Ethernet, IPv4 and TCP headers in front of `payload`.
class PcapWriter {
public:
    // The endpoints of the segments that follow: 10.0.x.y (x.y from
    // `client`) on `client_port` and 10.0.0.2 on 23, with fresh initial
    // sequence numbers.
    void connection(uint32_t client, uint16_t client_port) {
        _client = client;
        _client_port = client_port;
        _seq_o = 1000 + client * 7919;
        _seq_r = 5000 + client * 104729;
    }
    // The same connection again, once each side has sent `orig` and `resp`
    // sequence numbers' worth.
    void resume(uint32_t client, uint16_t client_port, uint32_t orig, uint32_t resp) {
        connection(client, client_port);
        _seq_o += orig;
        _seq_r += resp;
    }

    explicit PcapWriter(const std::string& path) {
        _pcap = pcap_open_dead(DLT_EN10MB, 65535);
        _dump = pcap_dump_open(_pcap, path.c_str());
        if ( ! _dump )
            throw std::runtime_error(pcap_geterr(_pcap));
    }
    // Onto an open file (a pipe), which the writer closes.
    explicit PcapWriter(FILE* f) {
        _pcap = pcap_open_dead(DLT_EN10MB, 65535);
        _dump = pcap_dump_fopen(_pcap, f);
        if ( ! _dump )
            throw std::runtime_error(pcap_geterr(_pcap));
    }
    void flush() { pcap_dump_flush(_dump); }
    ~PcapWriter() {
        pcap_dump_close(_dump);
        pcap_close(_pcap);
    }
    void segment(bool is_orig, uint8_t flags, std::string_view payload) {
        uint32_t& seq = is_orig ? _seq_o : _seq_r;
        uint32_t ack = is_orig ? _seq_r : _seq_o;
        std::string f(14, '\0');
        f[12] = 0x08;
        size_t ip_len = 20 + 20 + payload.size();
        uint8_t ch = uint8_t(_client >> 8), cl = uint8_t(_client);
        uint8_t ip[20] = {0x45, 0, uint8_t(ip_len >> 8), uint8_t(ip_len), 0, 0, 0x40, 0, 64, 6, 0, 0,
                          10, 0, uint8_t(is_orig ? ch : 0), uint8_t(is_orig ? cl : 2),
                          10, 0, uint8_t(is_orig ? 0 : ch), uint8_t(is_orig ? 2 : cl)};
        f.append(reinterpret_cast<char*>(ip), 20);
        uint16_t sp = is_orig ? _client_port : 23, dp = is_orig ? 23 : _client_port;
        uint8_t tcp[20] = {uint8_t(sp >> 8), uint8_t(sp), uint8_t(dp >> 8), uint8_t(dp),
                           uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq),
                           uint8_t(ack >> 24), uint8_t(ack >> 16), uint8_t(ack >> 8), uint8_t(ack),
                           0x50, flags, 0xff, 0xff, 0, 0, 0, 0};
        f.append(reinterpret_cast<char*>(tcp), 20);
        f.append(payload);
        seq += static_cast<uint32_t>(payload.size()) + ((flags & 0x03) ? 1 : 0);
        pcap_pkthdr h{};
        h.ts.tv_sec = 1700000000 + static_cast<long>(_n / 1000);
        h.ts.tv_usec = static_cast<long>(_n % 1000) * 1000;
        _n++;
        h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
        pcap_dump(reinterpret_cast<u_char*>(_dump), &h, reinterpret_cast<const u_char*>(f.data()));
    }

private:
    pcap_t* _pcap = nullptr;
    pcap_dumper_t* _dump = nullptr;
    uint32_t _client = 1;
    uint16_t _client_port = 40000;
    uint32_t _seq_o = 1000, _seq_r = 5000;
    uint64_t _n = 0;
};

// 3270 records, each ended by IAC EOR; 0xFF never occurs inside them.
std::string tn3270Direction(size_t size, unsigned seed, bool is_orig) {
    std::mt19937 rng(seed);
    std::string s = is_orig ? "\xff\xfb\x18\xff\xfa\x18\x00IBM-3278-2\xff\xf0\xff\xfb\x19\xff\xfd\x19\xff\xfb\x00\xff\xfd\x00"s
                            : "\xff\xfd\x18\xff\xfa\x18\x01\xff\xf0\xff\xfd\x19\xff\xfb\x19\xff\xfd\x00\xff\xfb\x00"s;
    s.reserve(size + 4096);
    auto text = [&](size_t n) {
        for ( size_t i = 0; i < n; i++ )
            s += static_cast<char>(0xC1 + rng() % 9);
    };
    while ( s.size() < size ) {
        if ( is_orig ) {
            if ( rng() % 8 == 0 )
                // Query replies Usable Area and Color (eight pairs), as s3270 sends them.
                s += "\x88\x00\x17\x81\x81\x01\x00\x00\x50\x00\x18\x01\x00\x0a\x02\xe5\x00\x02\x00\x85\x09\x0c\x07\x80"
                     "\x00\x16\x81\x86\x00\x08\x00\xf4\xf1\xf1\xf2\xf2\xf3\xf3\xf4\xf4\xf5\xf5\xf6\xf6\xf7\xf7"s;
            else {
                s += "\x7d\x5b\x60\x11\x5b\x5f"s;
                text(10 + rng() % 60);
            }
        }
        else if ( rng() % 16 == 0 )
            s += "\xf3\x00\x05\x01\x02\x02\x00\x07\x40\x00\xf5\xc3\x13"s;
        else {
            s += "\xf5\xc3\x11\x40\x40\x1d\x60"s;
            for ( int row = 1; row < 24; row++ ) {
                s += "\x11"s;
                s += static_cast<char>(0x40 + row);
                s += static_cast<char>(0x40 + rng() % 0x3f);
                switch ( rng() % 6 ) {
                    case 0: s += "\x29\x02\xc0\x60\x42\xf2"s; break;
                    case 1: s += "\x28\x42\xf4"s; break;
                    case 2: s += "\x3c\x4b\x40\x5c"s; break;
                    case 3: s += "\x12\x4c\x60\x08\xad"s; break;
                    default: s += "\x1d\xf0"s; break;
                }
                text(20 + rng() % 50);
            }
            s += "\x11\xc1\x50\x1d\x40\x13"s;
        }
        s += "\xff\xef"s;
    }
    return s;
}

// The two directions interleaved in segments of up to 1448 bytes: three of
// the responder's, then one of the originator's.
template<typename F>
void interleave(const std::string& orig, const std::string& resp, F segment) {
    size_t o = 0, r = 0;
    while ( o < orig.size() || r < resp.size() ) {
        for ( int k = 0; k < 3 && r < resp.size(); k++, r += 1448 )
            segment(false, std::string_view(resp).substr(r, 1448));
        if ( o < orig.size() ) {
            segment(true, std::string_view(orig).substr(o, 1448));
            o += 1448;
        }
    }
}

void writeSession(const std::string& path, const std::string& orig, const std::string& resp) {
    PcapWriter w(path);
    w.segment(true, 0x02, {});
    w.segment(false, 0x12, {});
    w.segment(true, 0x10, {});
    interleave(orig, resp, [&](bool is_orig, std::string_view d) { w.segment(is_orig, 0x18, d); });
    w.segment(true, 0x11, {});
    w.segment(false, 0x11, {});
}

// Counts the lines written to it and keeps nothing.
class LineCounter : public std::streambuf {
public:
    uint64_t lines = 0;

protected:
    int_type overflow(int_type c) override {
        if ( c == '\n' )
            lines++;
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        lines += static_cast<uint64_t>(std::count(s, s + n, '\n'));
        return n;
    }
};

void loadModule() {
    auto& host = zeekhost::Host::get();
    host.loadModule(ANALYZER_MODULE);
    std::ifstream ev(ANALYZER_EVENTS);
    std::stringstream ss;
    ss << ev.rdbuf();
    if ( auto err = zeekhost::declare(ss.str()); ! err.empty() )
        throw std::runtime_error(err);
}

struct AllocationCount {
    uint64_t allocations = 0;
    uint64_t bytes = 0;
    uint64_t events = 0;
    uint64_t units = 0;
};

// One pass of the session through the loaded module, delivered as the
// capture has it, every event handled and nothing done with it; then a
// second pass with the print stream on, whose lines (one per completed
// unit that prints) count the units.
AllocationCount countAllocations(const std::string& orig, const std::string& resp) {
    auto& host = zeekhost::Host::get();
    AllocationCount n;
    auto pass = [&]() {
        zeekhost::Connection c(*host.analyzer("spicy::Telnet"), {"10.0.0.1", 40000, "10.0.0.2", 23});
        c.on_error = [](bool, const std::string& e) { throw std::runtime_error("parse error: " + e); };
        interleave(orig, resp, [&](bool is_orig, std::string_view d) { c.deliver(is_orig, d.data(), d.size()); });
        c.endOfData(true);
        c.endOfData(false);
    };
    uint64_t events = 0;
    host.setEventSink([&](const zeek::EventHandler&, const zeek::Args&) { events++; });
    uint64_t a0 = allocations, b0 = allocated_bytes;
    pass();
    n.allocations = allocations - a0;
    n.bytes = allocated_bytes - b0;
    n.events = events;
    host.setEventSink({});

    LineCounter counter;
    std::ostream out(&counter);
    hilti::rt::setPrintStream(&out);
    pass();
    hilti::rt::setPrintStream(nullptr);
    n.units = counter.lines;
    return n;
}

// The telnet-replay timed: this build's, or the one ANALYZER_BENCH_REPLAY
// names (another build's, to compare with).
std::string replayProgram() {
    const char* other = std::getenv("ANALYZER_BENCH_REPLAY");
    return other && *other ? other : ANALYZER_REPLAY;
}

double seconds(const std::string& cmd) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    auto t1 = std::chrono::steady_clock::now();
    if ( rc != 0 )
        throw std::runtime_error(fmt::format("failed ({}): {}", rc, cmd));
    return std::chrono::duration<double>(t1 - t0).count();
}

// Removes a mode's captures and the folder they were written in; where
// ANALYZER_BENCH_KEEP is set, names them instead.
void dropCaptures(const char* dir, const std::vector<std::string>& pcaps) {
    if ( std::getenv("ANALYZER_BENCH_KEEP") ) {
        std::string names;
        for ( const auto& p : pcaps )
            names += " " + p;
        fmt::print("{} kept:{}\n", pcaps.size() == 1 ? "capture" : "captures", names);
        return;
    }
    for ( const auto& p : pcaps )
        std::remove(p.c_str());
    ::rmdir(dir);
}

// A quarter of `total` from the originator, the rest from the responder.
std::pair<std::string, std::string> throughputSession(size_t total, bool tn3270) {
    auto orig = tn3270 ? tn3270Direction(total / 4, 1, true) : direction(total / 4, 1, true);
    size_t rest = total > orig.size() ? total - orig.size() : 0;
    auto resp = tn3270 ? tn3270Direction(rest, 2, false) : direction(rest, 2, false);
    return {std::move(orig), std::move(resp)};
}

int throughput(size_t mib, bool tn3270) {
    auto [orig, resp] = throughputSession(mib << 20, tn3270);
    double mb = static_cast<double>(orig.size() + resp.size()) / 1e6;
    char dir[] = "/tmp/analyzer-bench-XXXXXX";
    if ( ! ::mkdtemp(dir) )
        throw std::runtime_error("mkdtemp");
    std::string pcap = std::string(dir) + "/session.pcap";
    writeSession(pcap, orig, resp);

    std::string replay = replayProgram();
    // A figure over a session that a direction stops parsing early would
    // measure little: both directions must parse to their end.
    if ( std::system(fmt::format("{} {} | grep -q -e parse_error -e reject_protocol", replay, pcap).c_str()) == 0 )
        throw std::runtime_error("the synthetic session does not parse to its end");

    auto best = [](const std::string& cmd, int runs) {
        double b = 1e30;
        for ( int i = 0; i < runs; i++ )
            b = std::min(b, seconds(cmd));
        return b;
    };
    // Every event handled, its line formatted and written.
    double all = best(fmt::format("{} {} >/dev/null", replay, pcap), 3);
    // Every event handled and its values converted, no line written.
    double quiet = best(fmt::format("{} --quiet {} >/dev/null", replay, pcap), 3);
    double bytewise = best(fmt::format("{} --quiet --chunk 1 {} >/dev/null", replay, pcap), 1);
    double none = best(fmt::format("{} --no-handlers --quiet {} >/dev/null", replay, pcap), 3);
    double printed =
        tn3270 ? best(fmt::format("{} --quiet --print /dev/null {} >/dev/null", replay, pcap), 3) : 0;
    const char* fields = tn3270 ? "-e tn3270.command_code -e tn3270.aid -e tn3270.order_code" : "-e telnet.cmd";
    double ts = best(fmt::format("tshark -r {} -d tcp.port==23,telnet -T fields {} >/dev/null 2>&1", pcap, fields), 3);
    fmt::print("{} session of {:.1f} MB (both directions)\n", tn3270 ? "TN3270" : "Telnet", mb);
    if ( tn3270 )
        fmt::print("telnet-replay, quiet, print:  {:8.1f} MB/s  ({:.2f} s)\n", mb / printed, printed);
    fmt::print("telnet-replay, all handlers: {:8.1f} MB/s  ({:.2f} s)\n", mb / all, all);
    fmt::print("telnet-replay, all, quiet:   {:8.1f} MB/s  ({:.2f} s)\n", mb / quiet, quiet);
    fmt::print("telnet-replay, quiet, 1-byte pieces: {:8.1f} MB/s  ({:.2f} s)\n", mb / bytewise, bytewise);
    fmt::print("telnet-replay, no handlers:  {:8.1f} MB/s  ({:.2f} s)\n", mb / none, none);
    fmt::print("tshark -T fields {}: {:8.1f} MB/s  ({:.2f} s)\n", tn3270 ? "tn3270" : "telnet.cmd", mb / ts, ts);
    fmt::print("ratios: all/tshark {:.1f}x, quiet/tshark {:.1f}x, none/all {:.1f}x, 1-byte/whole {:.2f}\n", ts / all,
               ts / quiet, all / none, quiet / bytewise);
    dropCaptures(dir, {pcap});

    loadModule();
    zeekhost::Host::get().start();
    auto a = countAllocations(orig, resp);
    zeekhost::Host::get().stop();
    auto per = [](uint64_t x, uint64_t y) { return y ? static_cast<double>(x) / static_cast<double>(y) : 0.0; };
    fmt::print("allocations: {} for {} units, {} events, {} bytes: {:.2f} per unit, {:.2f} per event, "
               "{:.3f} per input byte; {:.1f} bytes allocated per input byte\n",
               a.allocations, a.units, a.events, orig.size() + resp.size(), per(a.allocations, a.units),
               per(a.allocations, a.events), per(a.allocations, orig.size() + resp.size()),
               per(a.bytes, orig.size() + resp.size()));
    return 0;
}

// `n` connections as a scanner makes them on port 23: handshake, the
// server's negotiation and prompt, the client's answer; then, unless they
// are left open, FINs both ways and the last ACK.
void writeScannerConnections(const std::string& path, size_t n, const std::string& answer, bool closed) {
    PcapWriter w(path);
    const auto prompt = "\xff\xfd\x18\xff\xfb\x01login: "s;
    for ( size_t k = 0; k < n; k++ ) {
        // 10.0.1.0 upwards, a new client port every 60,000 addresses.
        w.connection(static_cast<uint32_t>(256 + k % 60000), static_cast<uint16_t>(40000 + k / 60000));
        w.segment(true, 0x02, {});
        w.segment(false, 0x12, {});
        w.segment(true, 0x10, {});
        w.segment(false, 0x18, prompt);
        w.segment(true, 0x18, answer);
        if ( closed ) {
            w.segment(true, 0x11, {});
            w.segment(false, 0x11, {});
            w.segment(true, 0x10, {});
        }
    }
}

// `n` short connections: the client answers with its terminal type and a
// user name.
void writeShortConnections(const std::string& path, size_t n) {
    writeScannerConnections(path, n, "\xff\xfb\x18user\r\n"s, true);
}

// The data events of a replay's output in the file `events`, where every
// connection must parse whole: a line that says otherwise is thrown, as
// what `what` (a connection of the mode) does not parse. Its count of lines
// in `*lines` where asked.
size_t wholeParseDataEvents(const std::string& events, const char* what, size_t* lines = nullptr) {
    size_t n = 0, data = 0;
    std::ifstream f(events);
    for ( std::string line; std::getline(f, line); n++ ) {
        if ( line.starts_with("parse_error") || line.starts_with("reject_protocol") ||
             line.starts_with("content_gap") || line.starts_with("data_after_end") )
            throw std::runtime_error(fmt::format("{} does not parse whole: {}", what, line));
        if ( line.starts_with("Telnet::data ") )
            data++;
    }
    if ( lines )
        *lines = n;
    return data;
}

// Many short connections beside tshark reading the same capture.
int shortConnections(size_t n) {
    char dir[] = "/tmp/analyzer-bench-XXXXXX";
    if ( ! ::mkdtemp(dir) )
        throw std::runtime_error("mkdtemp");
    std::string pcap = std::string(dir) + "/short.pcap";
    writeShortConnections(pcap, n);
    std::string replay = replayProgram();
    // Every connection must parse: a figure over rejected ones would
    // measure little. Each confirms its three blocks per direction or so;
    // the events are counted to show that none was lost.
    std::string events = std::string(dir) + "/events.txt";
    seconds(fmt::format("{} {} >{}", replay, pcap, events));
    size_t lines = 0, data = wholeParseDataEvents(events, "a short connection", &lines);
    if ( data != 2 * n )
        throw std::runtime_error(fmt::format("{} data events for {} connections", data, n));
    std::remove(events.c_str());

    double quiet = 1e30, all = 1e30, ts = 1e30;
    // Taken in turns, so that a busy spell of the machine falls on each.
    for ( int i = 0; i < 3; i++ ) {
        quiet = std::min(quiet, seconds(fmt::format("{} --quiet {} >/dev/null", replay, pcap)));
        all = std::min(all, seconds(fmt::format("{} {} >/dev/null", replay, pcap)));
        ts = std::min(ts, seconds(fmt::format("tshark -r {} -Y telnet -q >/dev/null 2>&1", pcap)));
    }
    fmt::print("{} short connections ({} event lines)\n", n, lines);
    fmt::print("telnet-replay, quiet:        {:8.0f} connections/s  ({:.2f} s)\n", n / quiet, quiet);
    fmt::print("telnet-replay, all handlers: {:8.0f} connections/s  ({:.2f} s)\n", n / all, all);
    fmt::print("tshark -Y telnet -q:         {:8.0f} connections/s  ({:.2f} s)\n", n / ts, ts);
    fmt::print("ratios: quiet/tshark {:.2f}x, all/tshark {:.2f}x\n", ts / quiet, ts / all);
    dropCaptures(dir, {pcap});
    return 0;
}

// A program run with its standard output to `out` (its standard error to
// `out` with ".err" appended): the time it took, its peak resident memory
// and how it ended.
struct ProgramRun {
    double seconds = 0;
    double cpu = 0; // user and system seconds
    size_t peak_kib = 0;
    int status = 0;     // the exit status, or minus the signal that ended it
    std::string error;  // the first line of its standard error when it failed
};

ProgramRun runProgram(const std::vector<std::string>& args, const std::string& out) {
    std::fflush(stdout);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if ( pid < 0 )
        throw std::runtime_error("fork");
    if ( pid == 0 ) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open((out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if ( o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 )
            ::_exit(127);
        std::vector<char*> argv;
        for ( const auto& a : args )
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage ru {};
    if ( ::wait4(pid, &status, 0, &ru) != pid )
        throw std::runtime_error("wait4");
    ProgramRun r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peak_kib = static_cast<size_t>(ru.ru_maxrss);
    r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if ( r.status != 0 ) {
        std::ifstream f(out + ".err");
        std::getline(f, r.error);
    }
    std::remove((out + ".err").c_str());
    return r;
}

// What this machine takes to give a process fresh memory, in milliseconds
// per MiB: 64 MiB mapped and written a page at a time, the best of three.
double firstTouchMsPerMiB() {
    const size_t n = size_t(64) << 20;
    double best = 1e30;
    for ( int i = 0; i < 3; i++ ) {
        auto t0 = std::chrono::steady_clock::now();
        void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if ( p == MAP_FAILED )
            throw std::runtime_error("mmap");
        for ( size_t k = 0; k < n; k += 4096 )
            static_cast<volatile char*>(p)[k] = 1;
        ::munmap(p, n);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best * 1000 / 64;
}

void burstMemory(size_t n, int rounds);

// Connections that never end by the hundred thousand, as a sensor facing
// the internet sees scanners that connect, read the prompt and leave
// without a FIN, beside the same connections closed, and tshark on both.
int openConnections(size_t n) {
    char dir[] = "/tmp/analyzer-bench-XXXXXX";
    if ( ! ::mkdtemp(dir) )
        throw std::runtime_error("mkdtemp");
    struct Capture {
        const char* name;
        std::string pcap;
        ProgramRun all, quiet, tshark;
        size_t data = 0, errors = 0;
    } captures[] = {{"never end", std::string(dir) + "/open.pcap", {}, {}, {}},
                    {"closed", std::string(dir) + "/closed.pcap", {}, {}, {}}};
    writeScannerConnections(captures[0].pcap, n, "\xff\xfb\x18us"s, false);
    writeScannerConnections(captures[1].pcap, n, "\xff\xfb\x18us"s, true);
    std::string replay = replayProgram(), out = std::string(dir) + "/out.txt";
    auto best = [](ProgramRun& b, const ProgramRun& r) {
        if ( b.seconds == 0 || r.status != 0 || (b.status == 0 && r.seconds < b.seconds) ) {
            size_t peak = std::max(b.peak_kib, r.peak_kib);
            b = r;
            b.peak_kib = peak;
        }
        else
            b.peak_kib = std::max(b.peak_kib, r.peak_kib);
    };
    // Taken in turns, so that a busy spell of the machine falls on each.
    for ( int i = 0; i < 3; i++ )
        for ( auto& c : captures ) {
            auto all = runProgram({replay, c.pcap}, out);
            best(c.all, all);
            if ( i == 0 ) {
                // Every connection must come out whole: a prompt and an
                // answer each, and no error.
                std::ifstream f(out);
                for ( std::string line; std::getline(f, line); ) {
                    if ( line.starts_with("Telnet::data ") )
                        c.data++;
                    else if ( line.starts_with("parse_error") || line.starts_with("reject_protocol") )
                        c.errors++;
                }
            }
            best(c.quiet, runProgram({replay, "--quiet", c.pcap}, "/dev/null"));
            best(c.tshark, runProgram({"tshark", "-r", c.pcap, "-Y", "telnet", "-q"}, "/dev/null"));
        }
    std::remove(out.c_str());
    auto row = [](const ProgramRun& r) {
        std::string s = fmt::format("{:7.2f} s {:8.1f} MiB", r.seconds, static_cast<double>(r.peak_kib) / 1024);
        if ( r.status != 0 )
            s += fmt::format(" FAILED ({}{})", r.status < 0 ? "signal " : "exit ", std::abs(r.status)) +
                 (r.error.empty() ? "" : ": " + r.error);
        return s;
    };
    fmt::print("{} connections that never end beside {} closed ones: time, peak resident memory\n", n, n);
    for ( const auto& c : captures )
        fmt::print("  {:<10} telnet-replay, all handlers: {}, {} data events of {}, {} parse errors\n", c.name,
                   row(c.all), c.data, 2 * n, c.errors);
    for ( const auto& c : captures )
        fmt::print("  {:<10} telnet-replay, quiet:        {}\n", c.name, row(c.quiet));
    for ( const auto& c : captures )
        fmt::print("  {:<10} tshark -Y telnet -q:         {}\n", c.name, row(c.tshark));
    const auto &o = captures[0], &k = captures[1];
    fmt::print("ratios: never end / closed {:.2f}x (all handlers), {:.2f}x (quiet); tshark / telnet-replay "
               "{:.2f}x (never end, quiet), {:.2f}x (closed, quiet)\n",
               o.all.seconds / k.all.seconds, o.quiet.seconds / k.quiet.seconds, o.tshark.seconds / o.quiet.seconds,
               k.tshark.seconds / k.quiet.seconds);
    // Where memory is slow to come by, the time of the connections that
    // never end is mostly that of their memory's first touch.
    double touch = firstTouchMsPerMiB();
    double more = static_cast<double>(o.quiet.peak_kib) / 1024 - static_cast<double>(k.quiet.peak_kib) / 1024;
    fmt::print("this machine gives a process fresh memory at {:.2f} ms per MiB: the {:.1f} MiB more of the "
               "connections that never end (quiet) take {:.2f} s of that, of {:.2f} s more in all\n",
               touch, more, more * touch / 1000, o.quiet.seconds - k.quiet.seconds);
    burstMemory(n, 3);
    bool whole = true;
    for ( const auto& c : captures )
        whole = whole && c.all.status == 0 && c.quiet.status == 0 && c.data == 2 * n && c.errors == 0;
    dropCaptures(dir, {o.pcap, k.pcap});
    return whole ? 0 : 1;
}

// What inetutils telnet and telnetd negotiate at the start of a session,
// as a capture of the two shows it: the server's offers and the client's
// answers, each in the pieces they sent, then the prompt and the name.
const std::vector<std::pair<bool, std::string>>& telnetdNegotiation() {
    static const std::vector<std::pair<bool, std::string>> pieces = {
        {false, "\xff\xfb\x25\xff\xfb\x26\xff\xfd\x18\xff\xfd\x20\xff\xfd\x23\xff\xfd\x27\xff\xfd\x24"s},
        {true, "\xff\xfd\x25\xff\xfd\x26\xff\xfa\x26\x01\xff\xf0\xff\xfb\x18\xff\xfb\x20\xff\xfc\x23\xff\xfb\x27"
               "\xff\xfc\x24"s},
        {false, "\xff\xfa\x20\x01\xff\xf0\xff\xfa\x27\x01\xff\xf0\xff\xfa\x18\x01\xff\xf0"s},
        {true, "\xff\xfa\x20\x00" "38400,38400\xff\xf0\xff\xfa\x27\x00\xff\xf0\xff\xfa\x18\x00XTERM\xff\xf0"s},
        {false, "\xff\xfb\x03\xff\xfd\x01\xff\xfd\x22\xff\xfd\x1f\xff\xfb\x05\xff\xfd\x21"s},
        {true, "\xff\xfd\x03\xff\xfc\x01\xff\xfb\x22\xff\xfa\x22\x03\x01\x00\x00\x03\x62\x03\x04\x02\x0f\x05\x00\x00"
               "\x07\x62\x1c\x08\x02\x04\x09\x42\x1a\x0a\x02\x7f\x0b\x02\x15\x0c\x02\x17\x0d\x02\x12\x0e\x02\x16\x0f"
               "\x02\x11\x10\x02\x13\x11\x00\x00\x12\x00\x00\xff\xf0\xff\xfb\x1f\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0"
               "\xff\xfd\x05\xff\xfb\x21"s},
        {false, "\xff\xfa\x22\x01\x03\xff\xf0\x00\xff\xfa\x21\x03\xff\xf0\x00\xff\xfb\x01\xff\xfd\x00\xff\xfe\x22"s},
        {true, "\xff\xfa\x22\x01\x07\xff\xf0\xff\xfd\x01\xff\xfb\x00\xff\xfc\x22"s},
        {false, "login: "s},
        {true, "tester\r"s},
        {false, "tester\r\n"s},
    };
    return pieces;
}

// The file a bulk session's server sends with `cat`: `lines` lines of text
// with CR LF, as a log or a listing saved on another system holds them, and
// in every thousandth line a byte 0xFF.
std::string bulkFile(size_t lines) {
    std::string f;
    f.reserve(lines * 72);
    for ( size_t i = 0; i < lines; i++ ) {
        f += fmt::format("line {:06d} the quick brown fox jumps over the lazy dog 0123456789", i);
        if ( i % 1000 == 500 )
            f += '\xff';
        f += "\r\n";
    }
    return f;
}

// What inetutils telnetd sends of `file` in a plain (not binary) session:
// its terminal turns each LF into CR LF, and the server sends a CR that no
// LF follows as CR NUL and each 0xFF doubled. So every line of a CR LF file
// goes out as its text, CR NUL, CR LF.
std::string telnetdSends(std::string_view file) {
    std::string tty;
    tty.reserve(file.size() + file.size() / 32);
    for ( char c : file ) {
        if ( c == '\n' )
            tty += '\r';
        tty += c;
    }
    std::string out;
    out.reserve(tty.size() + tty.size() / 32);
    for ( size_t i = 0; i < tty.size(); i++ ) {
        out += tty[i];
        if ( tty[i] == '\r' && (i + 1 == tty.size() || tty[i + 1] != '\n') )
            out += '\0';
        else if ( tty[i] == '\xff' )
            out += '\xff';
    }
    return out;
}

// The segments in which telnetd's bulk output crosses loopback, whole as
// GRO and TSO leave them: 52,736 bytes, of which a receiver acknowledges
// every second.
constexpr size_t bulk_segment = 52736;

// `connections` sessions shaped as a real inetutils telnetd session, one
// after the other, as a pcap: the negotiation and login of telnet and
// telnetd, then the server's `cat` of bulkFile(`lines`) as telnetd sends it,
// in segments of bulk_segment bytes, then the client's "bye" and FINs.
void writeBulkSessions(const std::string& path, size_t lines, size_t connections) {
    auto text = telnetdSends(bulkFile(lines));
    PcapWriter w(path);
    for ( size_t k = 0; k < connections; k++ ) {
        w.connection(static_cast<uint32_t>(256 + k), static_cast<uint16_t>(40000 + k));
        w.segment(true, 0x02, {});
        w.segment(false, 0x12, {});
        w.segment(true, 0x10, {});
        for ( const auto& [is_orig, bytes] : telnetdNegotiation() )
            w.segment(is_orig, 0x18, bytes);
        for ( size_t at = 0, n = 0; at < text.size(); at += bulk_segment, n++ ) {
            w.segment(false, 0x18, std::string_view(text).substr(at, bulk_segment));
            if ( n % 2 == 1 || at + bulk_segment >= text.size() )
                w.segment(true, 0x10, {});
        }
        w.segment(true, 0x18, "bye\r"s);
        w.segment(false, 0x18, "bye\r\n"s);
        w.segment(false, 0x11, {});
        w.segment(true, 0x11, {});
        w.segment(false, 0x10, {});
    }
}

// The lines of a bulk session of about `size` bytes on the wire.
size_t bulkLines(size_t size) { return std::max<size_t>(1, size / telnetdSends(bulkFile(1)).size()); }

// For the test that holds the bulk shape beside a real telnetd session:
// the file to `cat` (DIR/bulk.txt), what telnetd sends of it
// (DIR/bulk.sent) and one session of it (DIR/bulk.pcap).
int bulkShape(const std::string& dir, size_t lines) {
    auto file = bulkFile(lines);
    std::ofstream(dir + "/bulk.txt", std::ios::binary) << file;
    std::ofstream(dir + "/bulk.sent", std::ios::binary) << telnetdSends(file);
    writeBulkSessions(dir + "/bulk.pcap", lines, 1);
    return 0;
}

// Bulk Telnet as a real session sends it, beside tshark on the same file:
// telnet-replay without handlers (the parse alone), quiet (every event's
// values made) and with every event printed, and tshark's telnet dissector,
// taken in turns; each time, and the median of the rounds.
int bulkSessions(size_t mib, size_t connections) {
    char dir[] = "/tmp/analyzer-bench-XXXXXX";
    if ( ! ::mkdtemp(dir) )
        throw std::runtime_error("mkdtemp");
    std::string pcap = std::string(dir) + "/bulk.pcap", out = std::string(dir) + "/out.txt";
    size_t size = (mib << 20) / connections, lines = bulkLines(size);
    writeBulkSessions(pcap, lines, connections);
    std::string replay = replayProgram();
    // Every line of every session must come out, and nothing else go wrong.
    auto check = runProgram({replay, "--port", "23", pcap}, out);
    size_t data = wholeParseDataEvents(out, "a bulk session");
    std::remove(out.c_str());
    // The lines, and per session the server's NUL after two sub-options,
    // its prompt with the name echoed and its "bye", and the client's two
    // lines: six more, as in the real session.
    if ( check.status != 0 || data != connections * (lines + 6) )
        throw std::runtime_error(fmt::format("{} data events for {} sessions of {} lines", data, connections, lines));
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::vector<ProgramRun> runs;
    } rows[] = {
        {"telnet-replay --no-handlers", {replay, "--no-handlers", "--port", "23", pcap}, {}},
        {"telnet-replay --quiet", {replay, "--quiet", "--port", "23", pcap}, {}},
        {"telnet-replay, all printed", {replay, "--port", "23", pcap}, {}},
        {"tshark -q -Y telnet", {"tshark", "-r", pcap, "-q", "-Y", "telnet", "-d", "tcp.port==23,telnet"}, {}},
    };
    const char* r = std::getenv("ANALYZER_BENCH_ROUNDS");
    int rounds = r && *r ? std::max(1, std::atoi(r)) : 5;
    // Taken in turns, so that a busy spell of the machine falls on each.
    for ( int i = 0; i < rounds; i++ )
        for ( auto& row : rows ) {
            auto run = runProgram(row.args, "/dev/null");
            if ( run.status != 0 )
                throw std::runtime_error(fmt::format("{} failed: {}", row.name, run.error));
            row.runs.push_back(run);
        }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    double mb = 0;
    {
        struct stat st {};
        if ( ::stat(pcap.c_str(), &st) == 0 )
            mb = static_cast<double>(st.st_size) / 1e6;
    }
    fmt::print("{} bulk sessions as inetutils telnetd sends a file ({} lines of text, CR NUL CR LF, a 0xFF in every "
               "thousandth, in segments of {} bytes), {:.1f} MB each, a capture of {:.0f} MB; {} rounds\n",
               connections, lines, bulk_segment, static_cast<double>(size) / 1e6, mb, rounds);
    std::vector<double> medians;
    for ( auto& row : rows ) {
        std::vector<double> wall, cpu;
        size_t peak = 0;
        std::string each;
        for ( const auto& run : row.runs ) {
            wall.push_back(run.seconds);
            cpu.push_back(run.cpu);
            peak = std::max(peak, run.peak_kib);
            each += fmt::format(" {:.2f}", run.seconds);
        }
        medians.push_back(median(wall));
        fmt::print("  {:<28} median {:6.2f} s ({:6.2f} s processor), peak {:7.1f} MiB; each:{}\n", row.name,
                   median(wall), median(cpu), static_cast<double>(peak) / 1024, each);
    }
    fmt::print("ratios: tshark / --no-handlers {:.2f}x, tshark / --quiet {:.2f}x, tshark / all printed {:.2f}x\n",
               medians[3] / medians[0], medians[3] / medians[1], medians[3] / medians[2]);
    dropCaptures(dir, {pcap});
    return 0;
}

size_t residentKiB() {
    std::ifstream f("/proc/self/status");
    for ( std::string line; std::getline(f, line); )
        if ( line.starts_with("VmRSS:") )
            return std::stoul(line.substr(6));
    return 0;
}

// One long connection: the responder's bytes in pieces of 64 KiB again and
// again, a quarter piece of the originator's after every fourth, until
// `total` bytes have gone; then each direction is taken on to the end of the
// unit it stopped in, so that the session ends whole whatever `total` is.
// `step` sees the count delivered after each piece.
struct LongSession {
    std::vector<size_t> orig_ends, resp_ends;
    std::string orig, resp;
    LongSession(size_t orig_size, size_t resp_size)
        : orig(direction(orig_size, 4, true, &orig_ends)), resp(direction(resp_size, 3, false, &resp_ends)) {}
};

template<typename F>
void driveLong(zeekhost::Connection& c, const LongSession& s, size_t total, F step) {
    const size_t piece = 64 << 10;
    size_t delivered = 0, rpos = 0, opos = 0;
    while ( delivered < total ) {
        size_t n = std::min(piece, s.resp.size() - rpos);
        c.deliver(false, s.resp.data() + rpos, n);
        delivered += n;
        if ( rpos % (4 * piece) == 0 ) {
            // Both strings end with a whole piece, so wrapping is seamless.
            size_t m = std::min(piece / 4, s.orig.size() - opos);
            c.deliver(true, s.orig.data() + opos, m);
            opos = (opos + m) % s.orig.size();
            delivered += m;
        }
        rpos = (rpos + n) % s.resp.size();
        step(delivered);
    }
    auto resp_rest = restOfPiece(s.resp, s.resp_ends, rpos);
    auto orig_rest = restOfPiece(s.orig, s.orig_ends, opos);
    c.deliver(false, resp_rest.data(), resp_rest.size());
    c.deliver(true, orig_rest.data(), orig_rest.size());
    c.endOfData(true);
    c.endOfData(false);
}

// Text lines of 20 to 139 printable characters and CR LF, with no 0xFF:
// what a long `cat` over Telnet sends after the negotiation.
std::string plainLines(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(size + 256);
    while ( s.size() < size ) {
        size_t n = 20 + rng() % 120;
        for ( size_t i = 0; i < n; i++ )
            s += static_cast<char>(0x20 + rng() % 0x5f);
        s += "\r\n";
    }
    return s;
}

// One connection whose responder, after the negotiation, sends `mib` MiB of
// lines without an IAC, which are one data block until the IAC NOP behind
// them; then ordinary short blocks. Prints the resident memory the block
// costs per byte of it while it lasts, and what stays after it.
void largeBlock(size_t mib) {
    auto& host = zeekhost::Host::get();
    zeekhost::Connection c(*host.analyzer("spicy::Telnet"), {"10.0.0.1", 40001, "10.0.0.2", 23});
    c.on_error = [](bool, const std::string& e) { throw std::runtime_error("parse error: " + e); };
    auto negotiation = "\xff\xfb\x01\xff\xfb\x03\xff\xfd\x18"s;
    c.deliver(false, negotiation.data(), negotiation.size());
    auto small = plainLines(64 << 10, 6);
    std::string blocks;
    for ( size_t i = 0; i < small.size(); i += 256 )
        blocks += small.substr(i, 256) + "\xff\xf1"s;
    // Warm up with short blocks first, so that what the pool keeps for
    // them is there before the first reading.
    for ( int k = 0; k < 4; k++ )
        c.deliver(false, blocks.data(), blocks.size());
    auto text = plainLines(mib << 20, 5);
    size_t before = residentKiB();
    const size_t piece = 64 << 10;
    size_t peak = before;
    for ( size_t i = 0; i < text.size(); i += piece ) {
        c.deliver(false, text.data() + i, std::min(piece, text.size() - i));
        peak = std::max(peak, residentKiB());
    }
    auto nop = "\xff\xf1"s;
    c.deliver(false, nop.data(), nop.size());
    size_t ended = residentKiB();
    for ( int k = 0; k < 16; k++ )
        c.deliver(false, blocks.data(), blocks.size());
    size_t after = residentKiB();
    double factor = static_cast<double>(peak - before) * 1024 / static_cast<double>(text.size());
    fmt::print("IAC-less block of {:.1f} MiB: RSS {} KiB before it, peak {} KiB while it lasts: {:.2f} bytes "
               "resident per block byte\n",
               static_cast<double>(text.size()) / (1 << 20), before, peak, factor);
    fmt::print("after the large block: RSS {} KiB once it ends, {} KiB after {} short blocks ({:+} KiB against "
               "before it)\n",
               ended, after, 16 * (small.size() / 256), static_cast<long>(after) - static_cast<long>(before));
    c.endOfData(true);
    c.endOfData(false);
}

// A telnet-replay that reads a capture from a pipe on its standard input
// (named as /dev/stdin, which any build reads), its standard output to
// /dev/null. The capture is written in parts; after each, settle() waits
// until the replay has read and parsed all of it (the pipe is empty and the
// replay sleeps in its read, using no processor time), so that its memory
// can be read at that point.
class PipedReplay {
public:
    explicit PipedReplay(std::vector<std::string> options) {
        int fds[2];
        if ( ::pipe2(fds, O_CLOEXEC) != 0 )
            throw std::runtime_error("pipe");
        options.insert(options.begin(), replayProgram());
        options.push_back("/dev/stdin");
        std::fflush(stdout); // or the child's copy of the buffer is written too
        _pid = ::fork();
        if ( _pid < 0 )
            throw std::runtime_error("fork");
        if ( _pid == 0 ) {
            ::dup2(fds[0], 0);
            if ( ! std::freopen("/dev/null", "w", stdout) )
                ::_exit(127);
            std::vector<char*> argv;
            for ( auto& o : options )
                argv.push_back(o.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[0]);
        _in = fds[1];
        FILE* f = ::fdopen(_in, "w");
        if ( ! f )
            throw std::runtime_error("fdopen");
        _w = std::make_unique<PcapWriter>(f);
    }
    ~PipedReplay() {
        if ( _pid > 0 ) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    PcapWriter& writer() { return *_w; }

    void settle() {
        _w->flush();
        uint64_t cpu = ~uint64_t(0);
        int quiet = 0;
        while ( quiet < 3 ) {
            ::usleep(2000);
            int queued = 0;
            ::ioctl(_in, FIONREAD, &queued);
            char state;
            uint64_t now = processorTime(&state);
            if ( state == 'Z' || state == 'X' )
                throw std::runtime_error("telnet-replay ended before the capture did");
            quiet = queued == 0 && state == 'S' && now == cpu ? quiet + 1 : 0;
            cpu = now;
        }
    }
    size_t residentKiB() const { return statusKiB("VmRSS:"); }
    size_t peakKiB() const { return statusKiB("VmHWM:"); }

    // Ends the capture and waits for the replay.
    void finish() {
        _w.reset(); // closes the pipe
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
        if ( ! WIFEXITED(status) || WEXITSTATUS(status) != 0 )
            throw std::runtime_error("telnet-replay failed on the piped capture");
    }

private:
    // The replay's processor time in ticks, and its state letter.
    uint64_t processorTime(char* state) const {
        std::ifstream f(fmt::format("/proc/{}/stat", _pid));
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        auto at = stat.rfind(')');
        if ( at == std::string::npos )
            throw std::runtime_error("telnet-replay ended early");
        std::istringstream fields(stat.substr(at + 2));
        std::string field;
        fields >> *state;
        uint64_t utime = 0, stime = 0;
        for ( int i = 4; i <= 15 && fields >> field; i++ ) {
            if ( i == 14 )
                utime = std::stoull(field);
            if ( i == 15 )
                stime = std::stoull(field);
        }
        return utime + stime;
    }
    size_t statusKiB(const char* key) const {
        std::ifstream f(fmt::format("/proc/{}/status", _pid));
        for ( std::string line; std::getline(f, line); )
            if ( line.starts_with(key) )
                return std::stoul(line.substr(std::strlen(key)));
        return 0;
    }

    pid_t _pid = -1;
    int _in = -1;
    std::unique_ptr<PcapWriter> _w;
};

// Resident memory of a piped telnet-replay --quiet over bursts: `n`
// connections open (a prompt and an answer each) and then all end (FINs and
// the last ACK), `rounds` times. Prints what it holds before the first,
// with each burst open and once each burst has ended.
void burstMemory(size_t n, int rounds) {
    PipedReplay r({"--quiet"});
    auto& w = r.writer();
    const auto prompt = "\xff\xfd\x18\xff\xfb\x01login: "s, answer = "\xff\xfb\x18us"s;
    auto client = [](size_t k) { return std::make_pair(static_cast<uint32_t>(256 + k % 60000),
                                                       static_cast<uint16_t>(40000 + k / 60000)); };
    r.settle();
    size_t start = r.residentKiB();
    fmt::print("telnet-replay --quiet over {} connections at once, opened and then all ended, {} times: resident "
               "memory {:.1f} MiB at the start\n",
               n, rounds, static_cast<double>(start) / 1024);
    for ( int round = 0; round < rounds; round++ ) {
        for ( size_t k = 0; k < n; k++ ) {
            auto [c, port] = client(k);
            w.connection(c, port);
            w.segment(true, 0x02, {});
            w.segment(false, 0x12, {});
            w.segment(true, 0x10, {});
            w.segment(false, 0x18, prompt);
            w.segment(true, 0x18, answer);
        }
        r.settle();
        size_t open = r.residentKiB();
        for ( size_t k = 0; k < n; k++ ) {
            auto [c, port] = client(k);
            w.resume(c, port, static_cast<uint32_t>(1 + answer.size()), static_cast<uint32_t>(1 + prompt.size()));
            w.segment(true, 0x11, {});
            w.segment(false, 0x11, {});
            w.segment(true, 0x10, {});
        }
        r.settle();
        size_t ended = r.residentKiB();
        fmt::print("  round {}: {:7.1f} MiB with them open, {:7.1f} MiB once all have ended (peak so far {:.1f} MiB)\n",
                   round + 1, static_cast<double>(open) / 1024, static_cast<double>(ended) / 1024,
                   static_cast<double>(r.peakKiB()) / 1024);
    }
    r.finish();
}


// `total` bytes of printable text, `line` bytes a line with its CR LF
// (none at all for 0), from the responder in full segments.
void sendText(PcapWriter& w, size_t total, size_t line) {
    std::mt19937 rng(9);
    std::string pattern;
    for ( size_t i = 0; i < (1 << 20); i++ )
        pattern += static_cast<char>(0x20 + rng() % 0x5f);
    if ( line )
        for ( size_t i = line - 2; i + 1 < pattern.size(); i += line ) {
            pattern[i] = '\r';
            pattern[i + 1] = '\n';
        }
    std::string_view p(pattern.data(), line ? pattern.size() / line * line : pattern.size());
    for ( size_t sent = 0; sent < total; ) {
        size_t n = std::min({size_t(1448), total - sent, p.size() - sent % p.size()});
        w.segment(false, 0x18, p.substr(sent % p.size(), n));
        sent += n;
    }
}

struct LineFigures {
    size_t before = 0, peak = 0, after = 0;
};

// One connection through a piped telnet-replay with `options`: the
// negotiation and some short blocks, then one block of `mib` MiB of text
// (`line` bytes a line, or none), ended by IAC NOP, then `tail` short
// blocks. The resident memory before the large block, at its peak, and
// after the tail.
LineFigures largeBlockThroughReplay(const std::vector<std::string>& options, size_t mib, size_t line, size_t tail) {
    PipedReplay r(options);
    auto& w = r.writer();
    w.segment(true, 0x02, {});
    w.segment(false, 0x12, {});
    w.segment(true, 0x10, {});
    w.segment(false, 0x18, "\xff\xfb\x01\xff\xfb\x03\xff\xfd\x18"s);
    w.segment(true, 0x18, "\xff\xfd\x01\xff\xfd\x03\xff\xfb\x18"s);
    std::string blocks;
    for ( int i = 0; i < 100; i++ )
        blocks += "line " + std::to_string(i) + "\r\n\xff\xf1"s;
    auto sendBlocks = [&](size_t n) {
        for ( size_t i = 0; i < n; i += 100 )
            for ( size_t k = 0; k < blocks.size(); k += 1448 )
                w.segment(false, 0x18, std::string_view(blocks).substr(k, 1448));
    };
    sendBlocks(100);
    r.settle();
    LineFigures f;
    f.before = r.residentKiB();
    sendText(w, mib << 20, line);
    w.segment(false, 0x18, "\xff\xf1"s);
    sendBlocks(tail);
    r.settle();
    f.peak = r.peakKiB();
    f.after = r.residentKiB();
    w.segment(true, 0x11, {});
    w.segment(false, 0x11, {});
    r.finish();
    return f;
}

// The cost of one long line (or one block of lines) in each output mode,
// through telnet-replay as an operator runs it.
void largeBlocksThroughReplay(size_t mib) {
    const size_t tail = 20000;
    auto row = [&](const char* what, const std::vector<std::string>& options, size_t size, size_t line) {
        auto f = largeBlockThroughReplay(options, size, line, tail);
        double factor = static_cast<double>(f.peak - f.before) * 1024 / static_cast<double>(size << 20);
        fmt::print("  {:<28} RSS {:>7} KiB before, peak {:>7} KiB ({:.2f} bytes per block byte), {:>7} KiB after "
                   "{} short blocks\n",
                   what, f.before, f.peak, factor, f.after, tail);
    };
    fmt::print("telnet-replay, one line of 32 MiB without a line end:\n");
    row("default", {}, 32, 0);
    row("--quiet", {"--quiet"}, 32, 0);
    fmt::print("telnet-replay, one line of {} MiB without a line end:\n", mib);
    row("--no-handlers", {"--no-handlers"}, mib, 0);
    row("--quiet", {"--quiet"}, mib, 0);
    row("default", {}, mib, 0);
    row("--print /dev/null", {"--print", "/dev/null"}, mib, 0);
    fmt::print("telnet-replay, {} MiB of 80-byte lines in one block:\n", mib);
    row("default", {}, mib, 80);
    row("--print /dev/null", {"--print", "/dev/null"}, mib, 80);
}

int memory(size_t mib) {
    auto& host = zeekhost::Host::get();
    loadModule();
    uint64_t events = 0;
    host.setEventSink([&](const zeek::EventHandler&, const zeek::Args&) { events++; });
    host.start();

    // 16 MiB of varied session bytes per direction, delivered again and again.
    LongSession s(4 << 20, 16 << 20);
    zeekhost::Connection c(*host.analyzer("spicy::Telnet"), {"10.0.0.1", 40000, "10.0.0.2", 23});
    c.on_error = [](bool, const std::string& e) { throw std::runtime_error("parse error: " + e); };
    size_t first = 0, peak = 0, next_report = 64ull << 20;
    fmt::print("{:>10} {:>12}\n", "MiB", "RSS KiB");
    driveLong(c, s, mib << 20, [&](size_t delivered) {
        if ( delivered >= (32u << 20) && ! first )
            first = residentKiB();
        peak = std::max(peak, residentKiB());
        if ( delivered >= next_report ) {
            fmt::print("{:>10} {:>12}\n", delivered >> 20, residentKiB());
            next_report += 64ull << 20;
        }
    });
    fmt::print("events raised: {}; RSS after the first 32 MiB {} KiB, peak over {} MiB {} KiB (growth {} KiB)\n",
               events, first, mib, peak, peak - first);
    largeBlock(std::getenv("ANALYZER_BENCH_BLOCK_MIB") ? std::stoul(std::getenv("ANALYZER_BENCH_BLOCK_MIB")) : 100);
    host.stop();
    largeBlocksThroughReplay(std::getenv("ANALYZER_BENCH_LINE_MIB") ? std::stoul(std::getenv("ANALYZER_BENCH_LINE_MIB"))
                                                                    : 200);
    return 0;
}

// The generators at many sizes, each session through the loaded module: a
// parse error or a rejection means a generator cut a unit.
int check() {
    auto& host = zeekhost::Host::get();
    loadModule();
    std::string rejected;
    host.setProtocolSink([&](bool confirmed, const std::string& reason) {
        if ( ! confirmed )
            rejected = reason;
    });
    host.start();
    auto connection = [&](size_t size, const char* what) {
        auto c = std::make_unique<zeekhost::Connection>(*host.analyzer("spicy::Telnet"),
                                                        zeekhost::ConnectionId{"10.0.0.1", 40000, "10.0.0.2", 23});
        c->on_error = [size, what](bool, const std::string& e) {
            throw std::runtime_error(fmt::format("{} session of {} bytes: parse error: {}", what, size, e));
        };
        return c;
    };
    auto noRejection = [&](size_t size, const char* what) {
        if ( ! rejected.empty() )
            throw std::runtime_error(fmt::format("{} session of {} bytes: rejected: {}", what, size, rejected));
    };
    // Small strings, so that both directions wrap many times; the totals
    // step by a prime so that the cut falls everywhere in a unit.
    LongSession s(48 << 10, 192 << 10);
    size_t sessions = 0;
    for ( size_t total = 1; total < (1u << 20); total += 4099, sessions++ ) {
        auto c = connection(total, "memory");
        driveLong(*c, s, total, [](size_t) {});
        noRejection(total, "memory");
    }
    for ( bool tn3270 : {false, true} )
        for ( size_t total = 1; total < (256u << 10); total += 7919, sessions++ ) {
            auto [orig, resp] = throughputSession(total, tn3270);
            auto c = connection(total, tn3270 ? "TN3270" : "Telnet");
            interleave(orig, resp, [&](bool is_orig, std::string_view d) { c->deliver(is_orig, d.data(), d.size()); });
            c->endOfData(true);
            c->endOfData(false);
            noRejection(total, tn3270 ? "TN3270" : "Telnet");
        }
    host.stop();
    fmt::print("{} sessions parsed whole\n", sessions);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "throughput";
    try {
        if ( mode == "throughput" )
            return throughput(argc > 2 ? std::stoul(argv[2]) : 64, false);
        if ( mode == "tn3270" )
            return throughput(argc > 2 ? std::stoul(argv[2]) : 64, true);
        if ( mode == "memory" )
            return memory(argc > 2 ? std::stoul(argv[2]) : 1024);
        if ( mode == "lines" ) {
            largeBlocksThroughReplay(argc > 2 ? std::stoul(argv[2]) : 200);
            return 0;
        }
        if ( mode == "short" )
            return shortConnections(argc > 2 ? std::stoul(argv[2]) : 50000);
        if ( mode == "open" )
            return openConnections(argc > 2 ? std::stoul(argv[2]) : 100000);
        if ( mode == "burst" ) {
            burstMemory(argc > 2 ? std::stoul(argv[2]) : 100000, 3);
            return 0;
        }
        if ( mode == "bulk" )
            return bulkSessions(argc > 2 ? std::stoul(argv[2]) : 160, argc > 3 ? std::stoul(argv[3]) : 30);
        if ( mode == "bulk-shape" && argc > 2 )
            return bulkShape(argv[2], argc > 3 ? std::stoul(argv[3]) : 2000);
        if ( mode == "check" )
            return check();
    } catch ( const std::exception& e ) {
        std::fprintf(stderr, "analyzer_bench_session: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: analyzer_bench_session throughput|tn3270|memory|lines [MiB] | short|open [connections] | "
                         "burst [connections] | bulk [MiB] [connections] | bulk-shape DIR [lines] | check\n");
    return 2;
}
