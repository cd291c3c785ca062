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
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hilti/rt/module.h"
#include "program_runs.h"
#include "sessions.h"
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

using namespace bench;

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

int throughput(size_t mib, bool tn3270) {
    auto [orig, resp] = throughputSession(mib << 20, tn3270);
    double mb = static_cast<double>(orig.size() + resp.size()) / 1e6;
    std::string dir = scratchFolder();
    std::string pcap = dir + "/session.pcap";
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

// Many short connections beside tshark reading the same capture.
int shortConnections(size_t n) {
    std::string dir = scratchFolder();
    std::string pcap = dir + "/short.pcap";
    writeShortConnections(pcap, n);
    std::string replay = replayProgram();
    // Every connection must parse: a figure over rejected ones would
    // measure little. Each confirms its three blocks per direction or so;
    // the events are counted to show that none was lost.
    std::string events = dir + "/events.txt";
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

void burstMemory(size_t n, int rounds);

// Connections that never end by the hundred thousand, as a sensor facing
// the internet sees scanners that connect, read the prompt and leave
// without a FIN, beside the same connections closed, and tshark on both.
int openConnections(size_t n) {
    std::string dir = scratchFolder();
    struct Capture {
        const char* name;
        std::string pcap;
        ProgramRun all, quiet, tshark;
        size_t data = 0, errors = 0;
    } captures[] = {{"never end", dir + "/open.pcap", {}, {}, {}},
                    {"closed", dir + "/closed.pcap", {}, {}, {}}};
    writeScannerConnections(captures[0].pcap, n, "\xff\xfb\x18us"s, false);
    writeScannerConnections(captures[1].pcap, n, "\xff\xfb\x18us"s, true);
    std::string replay = replayProgram(), out = dir + "/out.txt";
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
    std::string dir = scratchFolder();
    std::string pcap = dir + "/bulk.pcap", out = dir + "/out.txt";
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
            w.handshake();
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
    w.handshake();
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
