// What one long unit costs telnet-replay while it lasts: a 3270 record of
// many small structured fields or orders, a sub-option that never ends. Each
// is measured as an operator runs the replay, by its peak resident memory
// over a capture of one connection, against a data block of as many bytes
// in the same mode of output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

struct ScratchDir {
    fs::path path;
    ScratchDir() {
        char tmpl[] = "/tmp/analyzer-record-memory-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~ScratchDir() { fs::remove_all(path); }
};

// A capture of one connection from 10.0.0.1:40000 to 10.0.0.2:23 (raw IPv4,
// no checksums), written as it is built: the handshake, then each side's
// bytes in segments of 32 KiB, then a FIN from each side.
class SessionCapture {
public:
    explicit SessionCapture(const fs::path& path)
        : _pd(::pcap_open_dead(DLT_RAW, 65535)), _dump(::pcap_dump_open(_pd, path.c_str())) {
        segment(true, 0x02, {});
        _next[true]++;
        segment(false, 0x12, {});
        _next[false]++;
        segment(true, 0x10, {});
    }
    ~SessionCapture() {
        segment(true, 0x11, {});
        segment(false, 0x11, {});
        ::pcap_dump_close(_dump);
        ::pcap_close(_pd);
    }
    SessionCapture(const SessionCapture&) = delete;
    SessionCapture& operator=(const SessionCapture&) = delete;

    void send(bool from_orig, std::string_view bytes) {
        for ( size_t at = 0; at < bytes.size(); at += 32 << 10 ) {
            auto piece = bytes.substr(at, 32 << 10);
            segment(from_orig, 0x18, piece);
            _next[from_orig] += static_cast<uint32_t>(piece.size());
        }
    }

private:
    static void put16(std::string& s, size_t at, uint32_t v) {
        s[at] = static_cast<char>(v >> 8);
        s[at + 1] = static_cast<char>(v);
    }

    void segment(bool from_orig, uint8_t flags, std::string_view payload) {
        std::string p(40, '\0');
        p[0] = 0x45;
        put16(p, 2, static_cast<uint32_t>(40 + payload.size()));
        p[8] = 64;
        p[9] = 6;
        const char client[4] = {10, 0, 0, 1}, server[4] = {10, 0, 0, 2};
        std::memcpy(&p[12], from_orig ? client : server, 4);
        std::memcpy(&p[16], from_orig ? server : client, 4);
        put16(p, 20, from_orig ? 40000 : 23);
        put16(p, 22, from_orig ? 23 : 40000);
        for ( auto [at, v] : {std::pair{24, _next[from_orig]}, std::pair{28, _next[! from_orig]}} ) {
            put16(p, at, v >> 16);
            put16(p, at + 2, v & 0xffff);
        }
        p[32] = 5 << 4;
        p[33] = static_cast<char>(flags);
        put16(p, 34, 65535);
        p.append(payload);
        struct pcap_pkthdr h {};
        h.ts.tv_sec = 1700000000 + _packets++;
        h.caplen = h.len = static_cast<bpf_u_int32>(p.size());
        ::pcap_dump(reinterpret_cast<u_char*>(_dump), &h, reinterpret_cast<const u_char*>(p.data()));
    }

    pcap_t* _pd;
    pcap_dumper_t* _dump;
    // The next sequence number of the responder (false) and the originator.
    uint32_t _next[2] = {5000, 1000};
    int _packets = 0;
};

// BINARY and EOR from both sides and the terminal's type: TN3270 mode.
const std::string host_tn3270 = "\xff\xfd\x18\xff\xfb\x19\xff\xfb\x00\xff\xfd\x19\xff\xfd\x00"s;
const std::string terminal_tn3270 =
    "\xff\xfb\x18\xff\xfb\x19\xff\xfb\x00\xff\xfd\x19\xff\xfd\x00\xff\xfa\x18\x00IBM-3278-2\xff\xf0"s;
const std::string end_of_record = "\xff\xef"s;

// One connection: the TN3270 negotiation where `tn3270` is set, then the
// bytes of one side.
struct Session {
    bool tn3270;
    bool from_orig;
    std::string bytes;
};

void writeSession(const fs::path& path, const Session& s) {
    SessionCapture c(path);
    if ( s.tn3270 ) {
        c.send(false, host_tn3270);
        c.send(true, terminal_tn3270);
    }
    c.send(s.from_orig, s.bytes);
}

// `piece` repeated to at least `n` bytes, behind `head` and before `tail`.
std::string repeated(std::string_view head, std::string_view piece, size_t n, std::string_view tail) {
    std::string s(head);
    s.reserve(head.size() + n + piece.size() + tail.size());
    while ( s.size() < head.size() + n )
        s += piece;
    s += tail;
    return s;
}

// A data block of `n` bytes: lines of 80 bytes without an IAC, up to a NOP.
Session dataBlock(size_t n) { return {false, false, repeated("", std::string(78, 'q') + "\r\n", n, "\xff\xf1")}; }

// telnet-replay with `options` over `capture`, its output thrown away, in
// an address space of 1 GiB (a unit that would take more of the machine
// fails instead): its peak resident memory in KiB, read as it exits. (Its
// rusage would count this process's memory too, which the child has until
// it runs the replay.)
long replayPeakKiB(const std::vector<std::string>& options, const fs::path& capture) {
    std::vector<std::string> args = {ANALYZER_REPLAY, "--module", ANALYZER_MODULE};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(capture.string());
    pid_t pid = ::fork();
    if ( pid == 0 ) {
        struct rlimit limit {
            size_t(1) << 30, size_t(1) << 30
        };
        ::setrlimit(RLIMIT_AS, &limit);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv;
        for ( auto& a : args )
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Stopped where the replay starts; then once more where it exits, its
    // memory still there.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
    long peak = -1;
    for ( ::ptrace(PTRACE_CONT, pid, nullptr, nullptr); ::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status); ) {
        int signal = 0;
        if ( status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)) ) {
            std::ifstream f("/proc/" + std::to_string(pid) + "/status");
            for ( std::string line; std::getline(f, line); )
                if ( line.starts_with("VmHWM:") )
                    peak = std::stol(line.substr(6));
        }
        else
            signal = WSTOPSIG(status);
        ::ptrace(PTRACE_CONT, pid, nullptr, signal);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "telnet-replay over " << capture;
    EXPECT_GT(peak, 0) << "no peak read for telnet-replay over " << capture;
    return peak;
}

// The resident memory that each of `sessions` costs per byte it sends
// while its unit lasts: the peak over it less the peak over a connection
// that sends nothing but its negotiation.
std::vector<double> costPerByte(const std::vector<std::string>& options, const std::vector<Session>& sessions) {
    ScratchDir tmp;
    std::vector<double> out;
    long base[2] = {};
    for ( bool tn3270 : {false, true} ) {
        writeSession(tmp.path / "empty.pcap", {tn3270, false, ""});
        base[tn3270] = replayPeakKiB(options, tmp.path / "empty.pcap");
    }
    for ( const auto& s : sessions ) {
        writeSession(tmp.path / "unit.pcap", s);
        long peak = replayPeakKiB(options, tmp.path / "unit.pcap");
        out.push_back(static_cast<double>(peak - base[s.tn3270]) * 1024 / static_cast<double>(s.bytes.size()));
    }
    return out;
}

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ASAN() GTEST_SKIP() << "the sanitizers' own memory hides what the replay holds"
#else
#define SKIP_UNDER_ASAN()
#endif

} // namespace

// A sub-option whose IAC SE never comes holds its body once, in the input,
// as a data block does, also when the connection's end closes the body and
// the sub-option fails there.
TEST(RecordMemory, ASubOptionThatNeverEndsHoldsItsBodyOnce) {
    SKIP_UNDER_ASAN();
    const size_t n = 8 << 20;
    auto cost = costPerByte({"--quiet"}, {{false, true, repeated("\xff\xfa\x18\x00"s, "z", n, "")}, // TERMINAL-TYPE IS
                                          {false, true, repeated("\xff\xfa\x1f", "\x50", n, "")},    // NAWS
                                          dataBlock(n)});
    EXPECT_LT(cost[0], 1.4 * cost[2]) << "terminal type " << cost[0] << " bytes per byte, a data block " << cost[2];
    EXPECT_LT(cost[1], 1.4 * cost[2]) << "NAWS " << cost[1] << " bytes per byte, a data block " << cost[2];
}

// One record of many small structured fields, each with its own units and
// events, costs a small multiple of its bytes, as a data block does: each
// field is handed on as it completes. A host's Write Structured Field of
// 16-byte Outbound 3270DS fields, and a terminal's query reply of 5-byte
// Summary fields.
TEST(RecordMemory, ARecordOfManySmallStructuredFieldsCostsAboutItsBytes) {
    SKIP_UNDER_ASAN();
    const size_t n = 4 << 20;
    // Length 16, Outbound 3270DS, partition 0, Erase/Write, WCC, SBA, SF, text.
    const auto outbound = "\x00\x10\x40\x00\xf5\xc3\x11\x40\x40\x1d\x60\xc1\xc2\xc3\xc4\xc5"s;
    // Length 5, Query Reply Summary, one query code.
    const auto summary = "\x00\x05\x81\x80\x80"s;
    auto cost = costPerByte({}, {{true, false, repeated("\xf3", outbound, n, end_of_record)},
                                 {true, true, repeated("\x88", summary, n, end_of_record)}, dataBlock(n)});
    EXPECT_LT(cost[0], 3 * cost[2]) << "Outbound 3270DS fields " << cost[0] << " bytes per byte, a data block "
                                    << cost[2];
    EXPECT_LT(cost[1], 3 * cost[2]) << "Summary query replies " << cost[1] << " bytes per byte, a data block "
                                    << cost[2];
}

// With the parsers' debug lines printed, a host's Write of many orders
// costs about what a data block of text lines does: each order's lines are
// written as it is read, and none is kept for the record's lines, which
// show the list as [...] instead of every order again.
TEST(RecordMemory, DebugLinesOfARecordOfManyOrdersAreWrittenAsTheOrdersCome) {
    SKIP_UNDER_ASAN();
    auto cost = costPerByte({"--print", "/dev/null"},
                            {{true, false, repeated("\xf5\xc3", "\x11\x40\x40", 2 << 20, end_of_record)}, // SBA
                             {true, false, repeated("\xf5\xc3", "\x05", 1 << 20, end_of_record)},           // PT
                             dataBlock(2 << 20)});
    EXPECT_LT(cost[0], 1.2 * cost[2]) << "SBA orders " << cost[0] << " bytes per byte, a data block " << cost[2];
    EXPECT_LT(cost[1], 1.2 * cost[2]) << "PT orders " << cost[1] << " bytes per byte, a data block " << cost[2];

    // The longest line is the message's own, with its data: a few bytes of
    // text for each of its bytes.
    ScratchDir tmp;
    const auto write = repeated("\xf5\xc3", "\x05", 16 << 10, end_of_record);
    writeSession(tmp.path / "pt.pcap", {true, false, write});
    replayPeakKiB({"--print", (tmp.path / "lines").string()}, tmp.path / "pt.pcap");
    std::ifstream lines(tmp.path / "lines");
    size_t longest = 0, orders = 0;
    for ( std::string line; std::getline(lines, line); ) {
        longest = std::max(longest, line.size());
        orders += line.starts_with("***** TN3270Order, [$order=b\"\\x05\", $order_type=TN3270OrderType::PT");
    }
    EXPECT_EQ(orders, write.size() - 4);
    EXPECT_LT(longest, 5 * write.size());
}
