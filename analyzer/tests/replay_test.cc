// telnet-replay on captures made here: every link type it reads, IPv4 and
// IPv6, out-of-order segments, retransmissions, sequence wrap-around and
// gaps; the reassembled directions must come out exactly; output must not
// depend on how deliveries are split.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/analyzer-replay-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs a shell command; returns its standard output and sets `rc`.
std::string shell(const std::string& cmd, int* rc = nullptr) {
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    size_t n;
    while ( (n = std::fread(buf.data(), 1, buf.size(), p)) > 0 )
        out.append(buf.data(), n);
    int status = ::pclose(p);
    if ( rc )
        *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Runs the replay host with `args`; returns its standard output and error
// and sets `rc`.
std::string replay(const std::string& args, int* rc = nullptr) {
    return shell(std::string(ANALYZER_REPLAY) + " --module " ANALYZER_MODULE " " + args + " 2>&1", rc);
}

struct Endpoint {
    bool v6;
    std::array<uint8_t, 16> addr;
    uint16_t port;
};

enum Flags : uint8_t { FIN = 1, SYN = 2, RST = 4, PSH = 8, ACK = 16 };

void put16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v >> 8);
    s[at + 1] = static_cast<char>(v);
}
void put32(std::string& s, size_t at, uint32_t v) {
    put16(s, at, static_cast<uint16_t>(v >> 16));
    put16(s, at + 2, static_cast<uint16_t>(v));
}

std::string ipPacket(const Endpoint& a, const Endpoint& b, uint32_t seq, uint8_t flags, const std::string& payload,
                     uint32_t ack = 1) {
    std::string tcp(20, '\0');
    put16(tcp, 0, a.port);
    put16(tcp, 2, b.port);
    put32(tcp, 4, seq);
    put32(tcp, 8, ack);
    tcp[12] = 5 << 4;
    tcp[13] = static_cast<char>(flags);
    put16(tcp, 14, 65535);
    tcp += payload;
    if ( ! a.v6 ) {
        std::string ip(20, '\0');
        ip[0] = 0x45;
        put16(ip, 2, static_cast<uint16_t>(20 + tcp.size()));
        ip[8] = 64;
        ip[9] = 6;
        std::memcpy(&ip[12], a.addr.data(), 4);
        std::memcpy(&ip[16], b.addr.data(), 4);
        return ip + tcp;
    }
    // With a destination-options header in front of TCP.
    std::string ip(40, '\0');
    ip[0] = 0x60;
    put16(ip, 4, static_cast<uint16_t>(8 + tcp.size()));
    ip[6] = 60;
    ip[7] = 64;
    std::memcpy(&ip[8], a.addr.data(), 16);
    std::memcpy(&ip[24], b.addr.data(), 16);
    std::string opts(8, '\0');
    opts[0] = 6;
    opts[2] = 1; // PadN
    opts[3] = 4;
    return ip + opts + tcp;
}

std::string frame(int dlt, bool v6, const std::string& ip) {
    switch ( dlt ) {
        case DLT_EN10MB: {
            // Two VLAN tags in front of the IP packet.
            std::string eth(12, '\x02');
            eth += std::string("\x88\xa8\x00\x05\x81\x00\x00\x07", 8);
            eth += v6 ? std::string("\x86\xdd", 2) : std::string("\x08\x00", 2);
            return eth + ip;
        }
        case DLT_LINUX_SLL: {
            std::string sll(16, '\0');
            put16(sll, 14, v6 ? 0x86dd : 0x0800);
            return sll + ip;
        }
        case DLT_LINUX_SLL2: {
            std::string sll(20, '\0');
            put16(sll, 0, v6 ? 0x86dd : 0x0800);
            return sll + ip;
        }
        case DLT_NULL: {
            uint32_t family = v6 ? 30 : 2;
            return std::string(reinterpret_cast<const char*>(&family), 4) + ip;
        }
        default: return ip;
    }
}

struct Segment {
    bool from_orig;
    uint32_t rel_seq; // relative to the side's initial sequence number
    uint8_t flags;
    std::string payload;
    uint16_t orig_port = 40000;
    // The acknowledgement number relative to the other side's initial
    // sequence number; without it, 1.
    std::optional<uint32_t> rel_ack = {};
};

// The originator is ::1 or 10.0.0.1 (with `client_high`, ::3 or 10.0.0.3),
// the responder ::2 or 10.0.0.2 on `server_port`.
void writeCapture(const fs::path& path, int dlt, bool v6, uint32_t isn_o, uint32_t isn_r,
                  const std::vector<Segment>& segs, bool client_high = false, uint16_t server_port = 23) {
    pcap_t* pd = ::pcap_open_dead(dlt, 65535);
    pcap_dumper_t* d = ::pcap_dump_open(pd, path.c_str());
    Endpoint o{v6, {}, 40000}, r{v6, {}, server_port};
    uint8_t client = client_high ? 3 : 1;
    if ( v6 ) {
        o.addr = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, client};
        r.addr = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    }
    else {
        o.addr = {10, 0, 0, client};
        r.addr = {10, 0, 0, 2};
    }
    int t = 0;
    for ( const auto& s : segs ) {
        o.port = s.orig_port;
        uint32_t seq = (s.from_orig ? isn_o : isn_r) + s.rel_seq;
        uint32_t ack = s.rel_ack ? (s.from_orig ? isn_r : isn_o) + *s.rel_ack : 1;
        auto pkt = frame(dlt, v6, ipPacket(s.from_orig ? o : r, s.from_orig ? r : o, seq, s.flags, s.payload, ack));
        struct pcap_pkthdr h{};
        h.ts.tv_sec = 1700000000 + t++;
        h.caplen = h.len = static_cast<bpf_u_int32>(pkt.size());
        ::pcap_dump(reinterpret_cast<u_char*>(d), &h, reinterpret_cast<const u_char*>(pkt.data()));
    }
    ::pcap_dump_close(d);
    ::pcap_close(pd);
}

// The replay's output for an Ethernet capture of `segs` over IPv4 (the
// sides' initial sequence numbers 1000 and 5000), which it must take
// without an error.
std::string replaySegments(const std::vector<Segment>& segs) {
    TempDir tmp;
    writeCapture(tmp.path / "c.pcap", DLT_EN10MB, false, 1000, 5000, segs);
    int rc;
    auto out = replay((tmp.path / "c.pcap").string(), &rc);
    EXPECT_EQ(rc, 0) << out;
    return out;
}

// A Telnet exchange with data, commands and escaped 0xFF in both directions.
std::vector<Segment> session() {
    return {
        {true, 0, SYN, ""},
        {false, 0, SYN | ACK, ""},
        {true, 1, ACK, ""},
        {false, 1, PSH | ACK, std::string("\xff\xfd\x18\xff\xfb\x01", 6)},
        {true, 1, PSH | ACK, std::string("\xff\xfb\x18", 3)},
        {false, 7, PSH | ACK, "login: "},
        {true, 4, PSH | ACK, std::string("user\r\n\xff\xff", 8)},
        {false, 14, PSH | ACK, "bye\r\n"},
        {true, 12, FIN | ACK, ""},
        {false, 19, FIN | ACK, ""},
    };
}

const std::string expected_orig = std::string("\xff\xfb\x18user\r\n\xff\xff", 11);
const std::string expected_resp = std::string("\xff\xfd\x18\xff\xfb\x01login: bye\r\n", 18);

} // namespace

TEST(Replay, ReadsEveryLinkTypeAndReassemblesBothDirections) {
    struct Case {
        const char* name;
        int dlt;
        bool v6;
    } cases[] = {
        {"ethernet+vlan ipv4", DLT_EN10MB, false}, {"ethernet+vlan ipv6", DLT_EN10MB, true},
        {"linux cooked", DLT_LINUX_SLL, false},    {"linux cooked v2 ipv6", DLT_LINUX_SLL2, true},
        {"loopback", DLT_NULL, false},             {"raw ip", DLT_RAW, true},
    };
    for ( const auto& c : cases ) {
        TempDir tmp;
        writeCapture(tmp.path / "c.pcap", c.dlt, c.v6, 1000, 5000, session());
        int rc;
        auto out = replay("--dump-streams " + (tmp.path / "s").string() + " " + (tmp.path / "c.pcap").string(), &rc);
        EXPECT_EQ(rc, 0) << c.name << out;
        EXPECT_EQ(readFile(tmp.path / "s.0.orig"), expected_orig) << c.name;
        EXPECT_EQ(readFile(tmp.path / "s.0.resp"), expected_resp) << c.name;
        EXPECT_NE(out.find("confirm_protocol"), std::string::npos) << c.name << out;
        EXPECT_EQ(out.find("parse_error"), std::string::npos) << c.name << out;
    }
}

TEST(Replay, OutOfOrderRetransmittedAndWrappingSegments) {
    std::vector<Segment> segs = {
        {true, 0, SYN, ""},
        {false, 0, SYN | ACK, ""},
        {true, 4, PSH | ACK, "def"},               // early
        {true, 1, PSH | ACK, "abc"},               // fills the hole
        {true, 1, PSH | ACK, "abc"},               // plain retransmission
        {true, 5, PSH | ACK, "efgh"},              // overlaps, brings "gh"
        {false, 1, PSH | ACK, "0123456789"},       // crosses 2^32
        {false, 11, PSH | ACK, "x"},
        {true, 10, FIN | ACK, ""},
        {false, 12, FIN | ACK, ""},
    };
    TempDir tmp;
    writeCapture(tmp.path / "c.pcap", DLT_EN10MB, false, 77, 0xfffffffau, segs);
    int rc;
    auto out = replay("--dump-streams " + (tmp.path / "s").string() + " " + (tmp.path / "c.pcap").string(), &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(readFile(tmp.path / "s.0.orig"), "abcdefgh");
    EXPECT_EQ(readFile(tmp.path / "s.0.resp"), "0123456789x");
}

TEST(Replay, GapsAreReportedAndEndTheDirection) {
    std::vector<Segment> segs = {
        {true, 0, SYN, ""},
        {false, 0, SYN | ACK, ""},
        {true, 1, PSH | ACK, "abc"},
        {true, 8, PSH | ACK, "later"}, // bytes 4..7 never arrive
        {false, 1, PSH | ACK, "ok"},
    };
    TempDir tmp;
    writeCapture(tmp.path / "c.pcap", DLT_EN10MB, false, 1, 1, segs);
    int rc;
    auto out = replay("--dump-streams " + (tmp.path / "s").string() + " " + (tmp.path / "c.pcap").string(), &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("content_gap [orig_h=10.0.0.1, orig_p=40000/tcp, resp_h=10.0.0.2, resp_p=23/tcp], T, 3, 4"),
              std::string::npos)
        << out;
    EXPECT_EQ(readFile(tmp.path / "s.0.orig"), "abc");
    EXPECT_EQ(readFile(tmp.path / "s.0.resp"), "ok");
}

// A client's lost segment is a gap once the server has acknowledged past it
// and the capture has not brought it over the window after that (here 16
// packets, a second apart), while the server's direction goes on; the
// client's later lines are neither parsed nor kept.
TEST(Replay, AGapIsReportedWhenTheOtherSideAcknowledgesPastIt) {
    std::vector<Segment> segs = {
        {true, 0, SYN, ""},
        {false, 0, SYN | ACK, "", 40000, 1},
        {true, 1, ACK, "", 40000, 1},
        {true, 1, PSH | ACK, "lost\r\n", 40000, 1}, // left out below
        {true, 7, PSH | ACK, "after the loss\r\n", 40000, 1},
        {false, 1, PSH | ACK, "ok\r\n", 40000, 23},
    };
    for ( int i = 0; i < 50; i++ )
        segs.push_back({true, static_cast<uint32_t>(23 + 16 * i), PSH | ACK, "another line\r\n\xff\xf1", 40000, 5});
    segs.push_back({false, 5, PSH | ACK, "still parsed\r\n", 40000, 823});
    segs.push_back({true, 823, FIN | ACK, "", 40000, 19});
    segs.push_back({false, 19, FIN | ACK, "", 40000, 824});
    segs.erase(segs.begin() + 3);
    auto out = replaySegments(segs);
    const std::string conn = "[orig_h=10.0.0.1, orig_p=40000/tcp, resp_h=10.0.0.2, resp_p=23/tcp]";
    auto gap = out.find("content_gap " + conn + ", T, 0, 6\n");
    auto later = out.find("Telnet::data " + conn + ", F, still parsed");
    ASSERT_NE(gap, std::string::npos) << out;
    ASSERT_NE(later, std::string::npos) << out;
    EXPECT_LT(gap, later) << "the gap is known once the window after the server's acknowledgement has passed\n" << out;
    EXPECT_EQ(out.find("another line"), std::string::npos) << out;
    EXPECT_EQ(out.find(", T, after the loss"), std::string::npos) << out;
}

// A direction's last bytes that the capture lost: its FIN, a reset or the
// other side's acknowledgements are numbered past them, and show how many
// there were. In a session "login: " / "alice\r\n" / "$ " / "exit\r\n" /
// "bye\r\n" ended by FINs, the lost "exit\r\n" is the client's bytes 7 to 12,
// the lost "bye\r\n" the server's 9 to 13. A FIN lost alone is no gap, nor
// is a reset numbered from somewhere else; a segment a few places late
// fills its hole.
TEST(Replay, ADirectionsLastBytesLostAreAGap) {
    // Relative sequence numbers: the client's "exit\r\n" at 8, its FIN at
    // 14; the server's "bye\r\n" at 10, its FIN at 15.
    const std::vector<Segment> session = {
        {true, 0, SYN, ""},
        {false, 0, SYN | ACK, "", 40000, 1},
        {true, 1, ACK, "", 40000, 1},
        {false, 1, PSH | ACK, "login: ", 40000, 1},
        {true, 1, PSH | ACK, "alice\r\n", 40000, 8},
        {false, 8, PSH | ACK, "$ ", 40000, 8},
        {true, 8, PSH | ACK, "exit\r\n", 40000, 10},    // 6
        {false, 10, PSH | ACK, "bye\r\n", 40000, 14},   // 7
        {false, 15, FIN | ACK, "", 40000, 14},          // 8
        {true, 14, FIN | ACK, "", 40000, 16},           // 9
        {false, 16, ACK, "", 40000, 15},                // 10
    };
    auto without = [&](std::vector<int> drop, std::vector<Segment> add = {}) {
        std::vector<Segment> segs;
        for ( size_t i = 0; i < session.size(); i++ )
            if ( std::find(drop.begin(), drop.end(), static_cast<int>(i)) == drop.end() )
                segs.push_back(session[i]);
        segs.insert(segs.end(), add.begin(), add.end());
        return segs;
    };
    auto reset = [&](uint32_t seq) {
        auto segs = without({8, 9, 10});
        segs.push_back({false, seq, RST | ACK, "", 40000, 14});
        return segs;
    };
    auto late = session;
    std::rotate(late.begin() + 6, late.begin() + 7, late.end()); // "exit\r\n" after the last ACK
    const std::string conn = "[orig_h=10.0.0.1, orig_p=40000/tcp, resp_h=10.0.0.2, resp_p=23/tcp]";
    const std::string exit_lost = "content_gap " + conn + ", T, 7, 6", bye_lost = "content_gap " + conn + ", F, 9, 5";
    struct Case {
        const char* name;
        std::vector<Segment> segs;
        std::string gap; // "" for none
    } cases[] = {
        {"nothing lost", session, ""},
        {"the client's exit lost, its FIN kept", without({6}), exit_lost},
        {"the server's bye lost, its FIN kept", without({7}), bye_lost},
        {"the client's exit and FIN lost: the server's acknowledgements show it", without({6, 9}), exit_lost},
        {"the server's bye lost, then its reset", without({7, 8, 9, 10}, {{false, 15, RST | ACK, "", 40000, 14}}),
         bye_lost},
        {"only the client's FIN lost", without({9}), ""},
        {"a reset numbered where the server's bytes end", reset(15), ""},
        {"a reset numbered from elsewhere", reset(15 + 0x70000000u), ""},
        {"the client's exit a few places late", late, ""},
    };
    for ( const auto& c : cases ) {
        SCOPED_TRACE(c.name);
        auto out = replaySegments(c.segs);
        if ( c.gap.empty() )
            EXPECT_EQ(out.find("content_gap"), std::string::npos) << out;
        else {
            auto at = out.find(c.gap + "\n");
            EXPECT_NE(at, std::string::npos) << out;
            EXPECT_EQ(out.find("content_gap", at + 1), std::string::npos) << "one gap\n" << out;
        }
    }
    // Once both FINs have come, the bytes missing in front of one are a gap
    // after the capture's next 16 packets and a second, and the connection
    // has ended: here before the bytes of the two connections after it.
    auto segs = without({6});
    for ( uint16_t port : {40001, 40002} )
        for ( auto seg : session ) {
            seg.orig_port = port;
            segs.push_back(seg);
        }
    auto out = replaySegments(segs);
    auto gap = out.find(exit_lost + "\n");
    auto after = out.find("Telnet::data [orig_h=10.0.0.1, orig_p=40002/tcp, resp_h=10.0.0.2, resp_p=23/tcp], F, login: $ bye");
    ASSERT_NE(gap, std::string::npos) << out;
    ASSERT_NE(after, std::string::npos) << out;
    EXPECT_LT(gap, after) << out;
}

// A host that takes TN3270E back (DONT) once the terminal has agreed to it
// (WILL), and sends its records in TN3270 once the terminal has
// acknowledged that (WONT). Where the capture shows the host's DONT before
// the terminal's WILL and its record before the terminal's WONT, each
// side's bytes in order, the host's segments acknowledge the terminal's
// bytes that they answer: those go first, and the record is read as
// TN3270, not behind a TN3270E header. A segment whose acknowledgement
// covers bytes the capture lost waits only for the window.
TEST(Replay, NegotiationKeepsItsOrderAcrossDirections) {
    const std::string iac = "\xff";
    auto cmd = [&](uint8_t verb, uint8_t option) { return iac + static_cast<char>(verb) + static_cast<char>(option); };
    const std::string tn3270 = cmd(0xfd, 25) + cmd(0xfb, 25) + cmd(0xfd, 0) + cmd(0xfb, 0);
    const std::string record = "\xf5\xc3\x11\x40\x40\xc1\xc2\xff\xef";
    // Relative sequence numbers: the host's record at 28, the terminal's
    // WONT TN3270E at 35.
    const std::vector<Segment> inOrder = {
        {true, 0, SYN, ""},
        {false, 0, SYN | ACK, "", 40000, 1},
        {true, 1, ACK, "", 40000, 1},
        {false, 1, PSH | ACK, cmd(0xfd, 24), 40000, 1},
        {true, 1, PSH | ACK, cmd(0xfb, 24), 40000, 4},
        {false, 4, PSH | ACK, "\xff\xfa\x18\x01\xff\xf0", 40000, 4},
        {true, 4, PSH | ACK, std::string("\xff\xfa\x18\x00IBM-3278-2\xff\xf0", 16), 40000, 10},
        {false, 10, PSH | ACK, tn3270, 40000, 20},
        {true, 20, PSH | ACK, tn3270, 40000, 22},
        {false, 22, PSH | ACK, cmd(0xfd, 40), 40000, 32},     // 9: DO TN3270E
        {true, 32, PSH | ACK, cmd(0xfb, 40), 40000, 25},      // 10: WILL TN3270E
        {false, 25, PSH | ACK, cmd(0xfe, 40), 40000, 35},     // 11: DONT TN3270E
        {true, 35, PSH | ACK, cmd(0xfc, 40), 40000, 28},      // 12: WONT TN3270E
        {false, 28, PSH | ACK, record, 40000, 38},            // 13
        {false, 37, FIN | ACK, "", 40000, 38},
        {true, 38, FIN | ACK, "", 40000, 38},
        {false, 38, ACK, "", 40000, 39},
    };
    auto order = [&](std::vector<int> at) {
        std::vector<Segment> segs;
        for ( int i : at )
            segs.push_back(inOrder[static_cast<size_t>(i)]);
        return segs;
    };
    std::vector<int> head = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto with = [&](std::vector<int> rest) {
        auto all = head;
        all.insert(all.end(), rest.begin(), rest.end());
        return order(all);
    };
    auto lines = [](const std::string& out) {
        std::multiset<std::string> m;
        std::istringstream in(out);
        for ( std::string line; std::getline(in, line); )
            m.insert(line);
        return m;
    };
    auto want = replaySegments(inOrder);
    ASSERT_NE(want.find("Telnet::tn3270_resp [orig_h=10.0.0.1, orig_p=40000/tcp, resp_h=10.0.0.2, resp_p=23/tcp], F, "
                        "TN3270CommandCode::RMT_EW\n"),
              std::string::npos)
        << want;
    ASSERT_EQ(want.find("tn3270e_header"), std::string::npos) << want;
    ASSERT_EQ(want.find("content_gap"), std::string::npos) << want;
    struct Case {
        const char* name;
        std::vector<Segment> segs;
    } cases[] = {
        {"the host's DONT before the terminal's WILL", with({11, 10, 12, 13, 14, 15, 16})},
        {"the host's record before the terminal's WONT", with({10, 11, 13, 12, 14, 15, 16})},
        {"both", with({11, 10, 13, 12, 14, 15, 16})},
        {"both, the terminal's two after the host's FIN", with({11, 13, 14, 10, 12, 15, 16})},
        {"the terminal's WONT before its WILL, both after the host's DONT", with({11, 12, 10, 13, 14, 15, 16})},
    };
    for ( const auto& c : cases ) {
        SCOPED_TRACE(c.name);
        auto out = replaySegments(c.segs);
        EXPECT_EQ(lines(out), lines(want)) << out;
    }
    // The terminal's WONT lost: the record waits for the connection's next
    // 16 packets and a second, then goes on, once the terminal's hole has
    // turned out a gap.
    auto segs = with({10, 11, 13});
    for ( int i = 0; i < 20; i++ )
        segs.push_back({true, 38, ACK, "", 40000, 37});
    auto out = replaySegments(segs);
    auto gap = out.find("content_gap [orig_h=10.0.0.1, orig_p=40000/tcp, resp_h=10.0.0.2, resp_p=23/tcp], T, 34, 3\n");
    auto screen = out.find("Telnet::tn3270_resp [orig_h=10.0.0.1, orig_p=40000/tcp, resp_h=10.0.0.2, resp_p=23/tcp], F, "
                           "TN3270CommandCode::RMT_EW\n");
    ASSERT_NE(gap, std::string::npos) << out;
    ASSERT_NE(screen, std::string::npos) << out;
    EXPECT_LT(gap, screen) << out;
}

// Segments a few places out of order, as captures show them: two of a side
// swap places with the other side's ACK of both between them, at the start
// before the handshake and in the middle of the session. Nothing is lost:
// the hole is filled a packet later, and the sides are the handshake's.
TEST(Replay, SegmentsAFewPlacesOutOfOrderLoseNothing) {
    auto handshake = [](std::vector<Segment> segs) {
        segs.insert(segs.begin(),
                    {{true, 0, SYN, ""}, {false, 0, SYN | ACK, "", 40000, 1}, {true, 1, ACK, "", 40000, 1}});
        return segs;
    };
    const std::string neg = "\xff\xfd\x18\xff\xfb\x01";
    const std::vector<Segment> tail = {
        {true, 1, PSH | ACK, "user\r\n", 40000, 7},
        {false, 7, PSH | ACK, "welcome\r\n", 40000, 7},
        {true, 7, FIN | ACK, "", 40000, 16},
        {false, 16, FIN | ACK, "", 40000, 8},
    };
    auto with = [&](std::vector<Segment> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        const char* name;
        std::vector<Segment> segs;
    } cases[] = {
        {"in order", handshake(with({{false, 1, PSH | ACK, neg.substr(0, 3), 40000, 1},
                                     {false, 4, PSH | ACK, neg.substr(3), 40000, 1},
                                     {true, 1, ACK, "", 40000, 7}}))},
        {"swapped, with the ACK of both between",
         handshake(with({{false, 4, PSH | ACK, neg.substr(3), 40000, 1},
                         {true, 1, ACK, "", 40000, 7},
                         {false, 1, PSH | ACK, neg.substr(0, 3), 40000, 1}}))},
        {"the server's first segments before the handshake",
         with({{false, 4, PSH | ACK, neg.substr(3), 40000, 1},
               {false, 1, PSH | ACK, neg.substr(0, 3), 40000, 1},
               {true, 0, SYN, ""},
               {false, 0, SYN | ACK, "", 40000, 1},
               {true, 1, ACK, "", 40000, 7}})},
    };
    std::string want;
    for ( const auto& c : cases ) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // Both ports high: only the handshake tells the sides apart.
        writeCapture(tmp.path / "c.pcap", DLT_EN10MB, false, 1000, 5000, c.segs, false, 2323);
        int rc;
        auto out = replay("--dump-streams " + (tmp.path / "s").string() + " " + (tmp.path / "c.pcap").string(), &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out.find("content_gap"), std::string::npos) << out;
        EXPECT_EQ(readFile(tmp.path / "s.0.orig"), "user\r\n");
        EXPECT_EQ(readFile(tmp.path / "s.0.resp"), neg + "welcome\r\n");
        EXPECT_NE(out.find("Telnet::control_code [orig_h=10.0.0.1, orig_p=40000/tcp, resp_h=10.0.0.2, "
                           "resp_p=2323/tcp], F, TelnetCode::DO, TelnetOptionCode::TerminalType\n"),
                  std::string::npos)
            << out;
        if ( want.empty() )
            want = out;
        EXPECT_EQ(out, want);
    }
}

// A capture that starts after the handshake, its first packet the server's:
// with --port the side on that port is the responder; without it, the side
// on a port below 1024 when only one side has one; failing both, the first
// packet's sender is taken as the originator. A direction whose first two
// segments came swapped starts at the earlier one all the same.
TEST(Replay, ACaptureWithoutTheHandshakeKeepsItsSides) {
    const std::vector<Segment> segs = {
        {false, 1, PSH | ACK, std::string("\xff\xfd\x18", 3), 40000, 1},
        {true, 1, PSH | ACK, std::string("\xff\xfb\x18", 3), 40000, 4},
        {false, 4, PSH | ACK, "login: ", 40000, 4},
        {true, 4, PSH | ACK, "user\r\n", 40000, 11},
    };
    auto swapped = segs;
    std::swap(swapped[0], swapped[2]);
    struct Case {
        const char* name;
        uint16_t server_port;
        std::string args;
        bool server_is_responder;
        const std::vector<Segment>& segs;
    } cases[] = {
        {"--port, both ports high", 2323, "--port 2323", true, segs},
        {"--port 23", 23, "--port 23", true, segs},
        {"no --port, the server below 1024", 23, "", true, segs},
        {"no --port, both ports high", 2323, "", false, segs},
        {"--port, the server's first segments swapped", 2323, "--port 2323", true, swapped},
    };
    for ( const auto& c : cases ) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        writeCapture(tmp.path / "c.pcap", DLT_EN10MB, false, 1000, 5000, c.segs, false, c.server_port);
        int rc;
        auto out = replay(c.args + " " + (tmp.path / "c.pcap").string(), &rc);
        EXPECT_EQ(rc, 0) << out;
        std::string server = "10.0.0.2, orig_p=" + std::to_string(c.server_port) + "/tcp";
        std::string client = "10.0.0.1, orig_p=40000/tcp";
        auto pair = [](const std::string& o, const std::string& r) {
            std::string resp = r;
            resp.replace(resp.find("orig_p"), 4, "resp");
            return "[orig_h=" + o + ", resp_h=" + resp + "]";
        };
        std::string conn = c.server_is_responder ? pair(client, server) : pair(server, client);
        std::string s = c.server_is_responder ? ", F, " : ", T, ";
        std::string u = c.server_is_responder ? ", T, " : ", F, ";
        for ( const auto& line : {"Telnet::control_code " + conn + s + "TelnetCode::DO, TelnetOptionCode::TerminalType",
                                  "Telnet::control_code " + conn + u + "TelnetCode::WILL, TelnetOptionCode::TerminalType",
                                  "Telnet::data " + conn + s + "login: ", "Telnet::data " + conn + u + "user\\x0d\\x0a"} )
            EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
    }
}

TEST(Replay, OutputDoesNotDependOnHowDeliveriesAreSplit) {
    TempDir tmp;
    writeCapture(tmp.path / "c.pcap", DLT_EN10MB, false, 1000, 5000, session());
    std::ofstream(tmp.path / "s.txt") << "# both directions, a failure at the end\n"
                                         "> ff fb 18 ff fd 01\n"
                                         "< \"login: \"\n"
                                         "> \"abc\\r\\n\" ff ff 41\n"
                                         "< ff fa 18 01 ff f0\n"
                                         "> ff fa 18 00 \"xterm\" ff f0\n"
                                         "< eod\n"
                                         "> ff 20\n";
    for ( const char* input : {"c.pcap", "--script s.txt"} ) {
        std::string arg = input[0] == '-' ? std::string("--script ") + (tmp.path / "s.txt").string()
                                          : (tmp.path / input).string();
        auto whole = replay(arg);
        EXPECT_NE(whole.find("confirm_protocol"), std::string::npos) << whole;
        for ( int chunk : {1, 2, 3, 5} )
            EXPECT_EQ(replay("--chunk " + std::to_string(chunk) + " " + arg), whole) << input << " chunk " << chunk;
    }
    auto script = replay(std::string("--script ") + (tmp.path / "s.txt").string());
    EXPECT_NE(script.find("reject_protocol [orig_h=10.0.0.1, orig_p=1025/tcp, resp_h=10.0.0.2, resp_p=23/tcp], T, "
                          "error while parsing Telnet"),
              std::string::npos)
        << script;
    EXPECT_NE(script.find("parse_error [orig_h=10.0.0.1, orig_p=1025/tcp, resp_h=10.0.0.2, resp_p=23/tcp], T, "
                          "&requires failed"),
              std::string::npos)
        << script;
}

TEST(Replay, BadInputIsReportedCleanly) {
    TempDir tmp;
    std::ofstream(tmp.path / "bad.txt") << "> zz\n";
    std::ofstream(tmp.path / "junk.pcap") << "not a capture";
    struct Case {
        std::string args;
        int rc;
        std::string text;
    } cases[] = {
        {"--script " + (tmp.path / "bad.txt").string(), 1, "line 1: bad hex byte"},
        {(tmp.path / "junk.pcap").string(), 1, "telnet-replay:"},
        {"--script " + (tmp.path / "missing.txt").string(), 1, "cannot open"},
        {"--chunk 0 x.pcap", 2, "positive"},
        {"--bogus", 2, "unknown option"},
        {"", 2, "usage"},
        {(tmp.path / "missing.pcap").string(), 1,
         "telnet-replay: " + (tmp.path / "missing.pcap").string() + ": No such file or directory\n"},
        {"--port abc x.pcap", 2, "telnet-replay: --port needs a number from 1 to 65535, not \"abc\"\n"},
        {"--port 0 x.pcap", 2, "--port needs a number from 1 to 65535"},
        {"--port 65536 x.pcap", 2, "--port needs a number from 1 to 65535"},
        {"--port -23 x.pcap", 2, "--port needs a number from 1 to 65535"},
        {"--port 23x x.pcap", 2, "--port needs a number from 1 to 65535"},
        {"--port '' x.pcap", 2, "--port needs a number from 1 to 65535"},
    };
    for ( const auto& c : cases ) {
        int rc;
        auto out = replay(c.args, &rc);
        EXPECT_EQ(rc, c.rc) << c.args << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << c.args << out;
    }
    // The file is named once.
    auto missing = replay((tmp.path / "missing.pcap").string());
    EXPECT_EQ(missing, "telnet-replay: " + (tmp.path / "missing.pcap").string() + ": No such file or directory\n");
    // The largest port is a port.
    int rc;
    replay("--port 65535 " + (tmp.path / "junk.pcap").string(), &rc);
    EXPECT_EQ(rc, 1) << "read, and refused as no capture";
}

TEST(Replay, ReadsPcapng) {
    if ( std::system("command -v editcap >/dev/null 2>&1") != 0 )
        GTEST_SKIP() << "editcap missing";
    TempDir tmp;
    writeCapture(tmp.path / "c.pcap", DLT_EN10MB, true, 1000, 5000, session());
    std::string conv = "editcap -F pcapng " + (tmp.path / "c.pcap").string() + " " + (tmp.path / "c.pcapng").string();
    ASSERT_EQ(std::system(conv.c_str()), 0);
    int rc;
    auto out = replay("--dump-streams " + (tmp.path / "s").string() + " " + (tmp.path / "c.pcapng").string(), &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(readFile(tmp.path / "s.0.orig"), expected_orig);
    EXPECT_EQ(readFile(tmp.path / "s.0.resp"), expected_resp);
    EXPECT_EQ(out, replay((tmp.path / "c.pcap").string()));
}

// "-" names standard input, from a file or a pipe, read as a file is read;
// what cannot be read there is named as standard input.
TEST(Replay, ReadsACaptureFromStandardInput) {
    TempDir tmp;
    writeCapture(tmp.path / "c.pcap", DLT_EN10MB, false, 1000, 5000, session());
    const std::string file = (tmp.path / "c.pcap").string();
    const std::string want = replay(file);
    ASSERT_NE(want.find("confirm_protocol"), std::string::npos) << want;
    struct Case {
        const char* name;
        std::string before, after; // around the command
        int rc;
        std::string out;
    } cases[] = {
        {"from a file", "", " < " + file, 0, want},
        {"from a pipe", "cat " + file + " | ", "", 0, want},
        {"nothing", "", " < /dev/null", 1, "telnet-replay: standard input: truncated dump file"},
        {"no capture", "echo junk | ", "", 1, "telnet-replay: standard input: unknown file format\n"},
    };
    for ( const auto& c : cases ) {
        SCOPED_TRACE(c.name);
        int rc;
        auto out = shell(c.before + ANALYZER_REPLAY " --module " ANALYZER_MODULE " -" + c.after + " 2>&1", &rc);
        EXPECT_EQ(rc, c.rc) << out;
        if ( c.rc == 0 )
            EXPECT_EQ(out, c.out);
        else
            EXPECT_TRUE(out.starts_with(c.out)) << out;
    }
    auto help = replay("--help");
    EXPECT_NE(help.find("- reads the capture from standard input"), std::string::npos) << help;
}

// The last ACK and a repeated FIN after both sides closed open no connection
// of their own: one file pair per connection, numbered without holes.
TEST(Replay, DumpsOnePairPerConnection) {
    std::vector<Segment> segs = session();
    segs.push_back({true, 13, ACK, ""});
    segs.push_back({false, 19, FIN | ACK, ""});
    // A second connection on the same ports.
    segs.insert(segs.end(), {{true, 0, SYN, ""},
                             {false, 0, SYN | ACK, ""},
                             {true, 1, PSH | ACK, "again"},
                             {true, 6, FIN | ACK, ""},
                             {false, 1, FIN | ACK, ""},
                             {true, 7, ACK, ""}});
    TempDir tmp;
    writeCapture(tmp.path / "c.pcap", DLT_EN10MB, false, 1000, 5000, segs);
    int rc;
    auto out = replay("--dump-streams " + (tmp.path / "s").string() + " " + (tmp.path / "c.pcap").string(), &rc);
    EXPECT_EQ(rc, 0) << out;
    std::set<std::string> files;
    for ( const auto& e : fs::directory_iterator(tmp.path) )
        files.insert(e.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"c.pcap", "s.0.orig", "s.0.resp", "s.1.orig", "s.1.resp"}));
    EXPECT_EQ(readFile(tmp.path / "s.0.orig"), expected_orig);
    EXPECT_EQ(readFile(tmp.path / "s.0.resp"), expected_resp);
    EXPECT_EQ(readFile(tmp.path / "s.1.orig"), "again");
    EXPECT_EQ(readFile(tmp.path / "s.1.resp"), "");
}

// Segments that come after a connection has closed still belong to it, as
// they do on a host that keeps a closed connection for a while: they open
// no connection of their own with the roles swapped, and are dropped. A SYN
// on the same ports opens a new connection, and so does anything once the
// closed one is forgotten (the capture has a packet a second).
TEST(Replay, SegmentsAfterTheCloseBelongToTheClosedConnection) {
    auto last = [](std::vector<Segment> segs, std::vector<Segment> more) {
        segs.insert(segs.end(), more.begin(), more.end());
        return segs;
    };
    std::vector<Segment> handshake = {{true, 0, SYN, ""}, {false, 0, SYN | ACK, ""}, {true, 1, ACK, ""}};
    // The session, with the server's FIN on its last segment.
    std::vector<Segment> bye = session();
    bye.pop_back();
    for ( auto& seg : bye )
        if ( seg.payload == "bye\r\n" )
            seg.flags |= FIN;
    const Segment again{false, 14, PSH | FIN | ACK, "bye\r\n"};
    struct Case {
        const char* name;
        std::vector<Segment> segs;
        size_t connections;
    } cases[] = {
        {"the server's last segment again after both FINs", last(bye, {again, {true, 13, ACK, ""}, again}), 1},
        {"the client's reset racing the server's prompt",
         last(handshake, {{false, 1, PSH | ACK, std::string("\xff\xfd\x18", 3)},
                          {true, 1, RST | ACK, ""},
                          {false, 4, PSH | ACK, "Password: "},
                          {false, 14, FIN | ACK, ""}}),
         1},
        {"a new connection on the same ports", last(bye, {{true, 0, SYN, ""}, {false, 0, SYN | ACK, ""}, again}), 2},
        {"a segment once the closed connection is forgotten",
         last(bye, {{true, 13, ACK, ""}, {true, 13, ACK, ""}, {true, 13, ACK, ""}, {true, 13, ACK, ""},
                    {true, 13, ACK, ""}, {true, 13, ACK, ""}, again}),
         2},
    };
    for ( const auto& c : cases ) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        writeCapture(tmp.path / "c.pcap", DLT_EN10MB, false, 1000, 5000, c.segs);
        int rc;
        auto out = replay("--dump-streams " + (tmp.path / "s").string() + " " + (tmp.path / "c.pcap").string(), &rc);
        EXPECT_EQ(rc, 0) << out;
        size_t files = 0;
        for ( const auto& e : fs::directory_iterator(tmp.path) )
            files += e.path().extension() == ".orig";
        EXPECT_EQ(files, c.connections) << out;
        if ( c.connections == 1 ) {
            EXPECT_EQ(out.find("orig_h=10.0.0.2"), std::string::npos) << out;
            EXPECT_EQ(out.find("Password"), std::string::npos) << out;
            EXPECT_EQ(out.find("bye"), out.rfind("bye")) << "one bye at most\n" << out;
            EXPECT_EQ(readFile(tmp.path / "s.0.resp").find("Password"), std::string::npos);
        }
    }
}

// A FIN that carries nothing, then a byte at its sequence number: the byte
// comes after the end of the originator's stream. It is left out and
// counted, and the connections after it are replayed as if it were not
// there; a script that sends after its eod is taken the same way.
TEST(Replay, DataAfterTheEndOfADirectionIsCountedAndTheReplayGoesOn) {
    TempDir tmp;
    std::vector<Segment> segs = {{true, 0, SYN, ""}, {true, 1, FIN | ACK, ""}, {true, 1, PSH | ACK, "x"}};
    for ( auto s : session() ) {
        s.orig_port = 40001;
        segs.push_back(s);
    }
    writeCapture(tmp.path / "c.pcap", DLT_EN10MB, false, 1000, 5000, segs);
    if ( std::system("command -v tcpdump >/dev/null 2>&1") == 0 ) {
        std::string cmd = "tcpdump -nSr " + (tmp.path / "c.pcap").string() + " 2>/dev/null";
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string listing;
        std::array<char, 4096> buf;
        while ( size_t n = std::fread(buf.data(), 1, buf.size(), p) )
            listing.append(buf.data(), n);
        EXPECT_EQ(::pclose(p), 0);
        EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), static_cast<long>(segs.size())) << listing;
        EXPECT_NE(listing.find("10.0.0.1.40000 > 10.0.0.2.23: Flags [F.], seq 1001"), std::string::npos) << listing;
        EXPECT_NE(listing.find("10.0.0.1.40000 > 10.0.0.2.23: Flags [P.], seq 1001:1002"), std::string::npos)
            << listing;
    }
    std::ofstream(tmp.path / "s.txt") << "> ff fb 18\n"
                                         "> eod\n"
                                         "> \"late\"\n"
                                         "< ff fd 18\n";
    struct Case {
        std::string args;
        std::vector<std::string> lines;
    } cases[] = {
        {(tmp.path / "c.pcap").string(),
         {"confirm_protocol [orig_h=10.0.0.1, orig_p=40001/tcp, resp_h=10.0.0.2, resp_p=23/tcp], T",
          "confirm_protocol [orig_h=10.0.0.1, orig_p=40001/tcp, resp_h=10.0.0.2, resp_p=23/tcp], F",
          "data_after_end [orig_h=10.0.0.1, orig_p=40000/tcp, resp_h=10.0.0.2, resp_p=23/tcp], T, 0, 1"}},
        {"--script " + (tmp.path / "s.txt").string(),
         {"confirm_protocol [orig_h=10.0.0.1, orig_p=1025/tcp, resp_h=10.0.0.2, resp_p=23/tcp], F",
          "data_after_end [orig_h=10.0.0.1, orig_p=1025/tcp, resp_h=10.0.0.2, resp_p=23/tcp], T, 3, 4"}},
    };
    for ( const auto& c : cases )
        for ( const char* chunk : {"", "--chunk 1 "} ) {
            int rc;
            auto out = replay(chunk + c.args, &rc);
            EXPECT_EQ(rc, 0) << c.args << "\n" << out;
            for ( const auto& line : c.lines )
                EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
            EXPECT_EQ(out.find("frozen"), std::string::npos) << out;
        }
    // What came after the end is not part of the stream.
    int rc;
    replay("--dump-streams " + (tmp.path / "d").string() + " " + (tmp.path / "c.pcap").string(), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(readFile(tmp.path / "d.0.orig"), "");
    EXPECT_EQ(readFile(tmp.path / "d.1.orig"), expected_orig);
}

// Thousands of connections at once, most of them short, some open to the
// end of the capture, some first seen from the responder's side: each
// direction is found again under both its endpoints, and the connections
// still open at the end are finished in the order they opened.
TEST(Replay, ManyConnectionsEachKeepTheirOwnDirections) {
    const int count = 1500;
    for ( bool v6 : {false, true} )
        for ( bool client_high : {false, true} ) {
            SCOPED_TRACE(std::string(v6 ? "IPv6" : "IPv4") + (client_high ? ", client above server" : ""));
            std::vector<Segment> segs;
            for ( int k = 0; k < count; k++ ) {
                uint16_t port = static_cast<uint16_t>(10000 + k);
                bool from_resp = k % 7 == 3; // the SYN was not captured
                bool stays_open = k % 10 == 0;
                if ( ! from_resp )
                    segs.push_back({true, 0, SYN, "", port});
                segs.push_back({false, 0, SYN | ACK, "", port});
                segs.push_back({true, 1, PSH | ACK, "c" + std::to_string(k) + "\r\n", port});
                segs.push_back({false, 1, PSH | ACK, "s" + std::to_string(k) + "\r\n", port});
                if ( ! stays_open ) {
                    uint32_t o = static_cast<uint32_t>(3 + std::to_string(k).size() + 1);
                    segs.push_back({true, o, FIN | ACK, "", port});
                    segs.push_back({false, o, FIN | ACK, "", port});
                }
            }
            TempDir tmp;
            writeCapture(tmp.path / "c.pcap", DLT_EN10MB, v6, 1000, 5000, segs, client_high);
            int rc;
            auto out = replay("--dump-streams " + (tmp.path / "s").string() + " " + (tmp.path / "c.pcap").string(), &rc);
            ASSERT_EQ(rc, 0) << out.substr(0, 2000);
            for ( int k = 0; k < count; k++ ) {
                auto at = tmp.path / ("s." + std::to_string(k));
                ASSERT_EQ(readFile(at.string() + ".orig"), "c" + std::to_string(k) + "\r\n") << k;
                ASSERT_EQ(readFile(at.string() + ".resp"), "s" + std::to_string(k) + "\r\n") << k;
            }
            // A line's data event comes when the byte after its line end
            // arrives or the stream ends: at the FIN, or for the connections
            // left open at the end, which are finished in the order they
            // opened.
            std::vector<int> want, got;
            for ( int k = 0; k < count; k++ )
                if ( k % 10 != 0 )
                    want.push_back(k);
            for ( int k = 0; k < count; k += 10 )
                want.push_back(k);
            std::string client = v6 ? (client_high ? "fd00::3" : "fd00::1") : (client_high ? "10.0.0.3" : "10.0.0.1");
            std::string head = "Telnet::data [orig_h=" + client + ", orig_p=";
            std::istringstream lines(out);
            for ( std::string line; std::getline(lines, line); ) {
                auto at = line.find(", T, c");
                if ( line.starts_with(head) && at != std::string::npos )
                    got.push_back(std::stoi(line.substr(at + 6)));
            }
            EXPECT_EQ(got, want);
        }
}

// Connections that never end, as scanners leave them: a prompt, an answer,
// no FIN. Each direction waits for more input until the capture ends, and
// then gives its events; what it holds meanwhile is its parse's state, not
// a stack mapped for it. Without the sanitizers (which map their own
// memory by the terabyte) the replay runs in a small address space: a
// stack mapped per waiting direction would fill it hundreds of times over.
TEST(Replay, ConnectionsThatNeverEndHoldNoStackOfTheirOwn) {
    const int count = 3000;
    std::vector<Segment> segs;
    for ( int k = 0; k < count; k++ ) {
        uint16_t port = static_cast<uint16_t>(10000 + k);
        segs.push_back({true, 0, SYN, "", port});
        segs.push_back({false, 0, SYN | ACK, "", port});
        segs.push_back({true, 1, ACK, "", port});
        segs.push_back({false, 1, PSH | ACK, std::string("\xff\xfd\x18\xff\xfb\x01login: ", 13), port});
        segs.push_back({true, 1, PSH | ACK, std::string("\xff\xfb\x18us", 5), port});
    }
    TempDir tmp;
    writeCapture(tmp.path / "c.pcap", DLT_EN10MB, false, 1000, 5000, segs);
#if defined(__SANITIZE_ADDRESS__)
    std::string limit;
#else
    std::string limit = "ulimit -v 1048576 && ";
#endif
    int rc;
    std::istringstream out(shell("bash -c '" + limit + ANALYZER_REPLAY + " --module " ANALYZER_MODULE " " +
                                     (tmp.path / "c.pcap").string() + "' 2>&1",
                                 &rc));
    std::map<std::string, int> kinds;
    int prompts = 0, answers = 0;
    std::string first_error;
    for ( std::string line; std::getline(out, line); ) {
        kinds[line.substr(0, line.find(' '))]++;
        prompts += line.starts_with("Telnet::data ") && line.ends_with(", F, login: ");
        answers += line.starts_with("Telnet::data ") && line.ends_with(", T, us");
        if ( first_error.empty() && (line.starts_with("parse_error") || line.starts_with("telnet-replay:")) )
            first_error = line;
    }
    EXPECT_EQ(rc, 0) << first_error;
    EXPECT_EQ(first_error, "");
    EXPECT_EQ(prompts, count);
    EXPECT_EQ(answers, count);
    EXPECT_EQ(kinds["Telnet::control_code"], 3 * count);
}

namespace {

// A telnet-replay --quiet reading a capture from a pipe, which is written
// in parts; after each, idle() waits until the replay has read all of it
// and sleeps in its read, so that its memory can be read there.
class PipedReplay {
public:
    PipedReplay() {
        int fds[2];
        if ( ::pipe2(fds, O_CLOEXEC) != 0 )
            throw std::runtime_error("pipe");
        _pid = ::fork();
        if ( _pid == 0 ) {
            ::dup2(fds[0], 0);
            ::execl(ANALYZER_REPLAY, ANALYZER_REPLAY, "--module", ANALYZER_MODULE, "--quiet", "-", nullptr);
            ::_exit(127);
        }
        ::close(fds[0]);
        _in = fds[1];
    }
    ~PipedReplay() {
        if ( _in >= 0 )
            ::close(_in);
        ::kill(_pid, SIGTERM);
        ::waitpid(_pid, nullptr, 0);
    }
    void write(std::string_view bytes) {
        while ( ! bytes.empty() ) {
            ssize_t n = ::write(_in, bytes.data(), bytes.size());
            if ( n <= 0 )
                throw std::runtime_error("the replay ended early");
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    // False when the replay does not come to rest within a minute.
    bool idle() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string last;
        for ( int quiet = 0; quiet < 3; ) {
            if ( std::chrono::steady_clock::now() > deadline )
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            int queued = 0;
            ::ioctl(_in, FIONREAD, &queued);
            std::string stat = readFile("/proc/" + std::to_string(_pid) + "/stat");
            auto at = stat.rfind(')');
            if ( at == std::string::npos || stat[at + 2] == 'Z' )
                return false;
            // The state and the processor times.
            std::istringstream fields(stat.substr(at + 2));
            std::string field, now;
            for ( int i = 3; i <= 15 && fields >> field; i++ )
                if ( i == 3 || i >= 14 )
                    now += field + " ";
            quiet = queued == 0 && now[0] == 'S' && now == last ? quiet + 1 : 0;
            last = now;
        }
        return true;
    }
    size_t residentKiB() const {
        std::istringstream status(readFile("/proc/" + std::to_string(_pid) + "/status"));
        for ( std::string line; std::getline(status, line); )
            if ( line.starts_with("VmRSS:") )
                return std::stoul(line.substr(6));
        return 0;
    }

private:
    pid_t _pid = -1;
    int _in = -1;
};

} // namespace

// A burst of connections that all end: what their parses held goes back to
// the system, and the replay's resident memory comes back near where it
// started, instead of staying at its peak.
TEST(Replay, MemoryComesBackAfterABurstOfConnections) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under AddressSanitizer freed memory stays in the sanitizer's quarantine";
#else
    const int count = 10000;
    const std::string prompt("\xff\xfd\x18\xff\xfb\x01login: ", 13), answer("\xff\xfb\x18us", 5);
    std::vector<Segment> open, ended;
    for ( int k = 0; k < count; k++ ) {
        uint16_t port = static_cast<uint16_t>(10000 + k);
        open.insert(open.end(), {{true, 0, SYN, "", port},
                                 {false, 0, SYN | ACK, "", port, 1},
                                 {true, 1, ACK, "", port, 1},
                                 {false, 1, PSH | ACK, prompt, port, 1},
                                 {true, 1, PSH | ACK, answer, port, 14}});
        ended.insert(ended.end(), {{true, 6, FIN | ACK, "", port, 14},
                                   {false, 14, FIN | ACK, "", port, 7},
                                   {true, 7, ACK, "", port, 15}});
    }
    TempDir tmp;
    writeCapture(tmp.path / "open.pcap", DLT_EN10MB, false, 1000, 5000, open);
    writeCapture(tmp.path / "ended.pcap", DLT_EN10MB, false, 1000, 5000, ended);
    const std::string first = readFile(tmp.path / "open.pcap"), then = readFile(tmp.path / "ended.pcap");
    PipedReplay r;
    r.write(first.substr(0, 24));
    ASSERT_TRUE(r.idle());
    size_t start = r.residentKiB();
    r.write(first.substr(24));
    ASSERT_TRUE(r.idle());
    size_t peak = r.residentKiB();
    r.write(then.substr(24));
    ASSERT_TRUE(r.idle());
    size_t after = r.residentKiB();
    ASSERT_GT(peak, start + 20000) << "the open connections hold some 5 KiB each";
    EXPECT_LT(after, start + (peak - start) / 4)
        << "resident " << start << " KiB at the start, " << peak << " KiB with the connections open, " << after
        << " KiB once they have ended";
#endif
}

// Without --port every TCP connection is taken as Telnet; the help says
// which option keeps a mixed capture to its Telnet connections.
TEST(Replay, HelpNamesThePortForAMixedCapture) {
    int rc;
    auto out = replay("--help", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("--port 23"), std::string::npos) << out;
    EXPECT_NE(out.find("every TCP connection"), std::string::npos) << out;
}

// The help names the script format, so a fixture can be written from it.
TEST(Replay, HelpDescribesTheScriptFormat) {
    int rc;
    auto out = replay("--help", &rc);
    EXPECT_EQ(rc, 0);
    for ( const char* part : {"script format (--script FILE)", "> ff fb 18", "< \"login: \" 0d 0a", "> eod", "# text"} )
        EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
}

namespace {

// Puts into `to` the packets that libpcap reads from `from`, each as it hands
// it out, in a plain capture; returns libpcap's error text, empty when it
// read to the end.
std::string throughLibpcap(const fs::path& from, const fs::path& to) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* in = ::pcap_open_offline(from.c_str(), err);
    if ( ! in )
        return err;
    pcap_t* pd = ::pcap_open_dead(::pcap_datalink(in), 262144);
    pcap_dumper_t* d = ::pcap_dump_open(pd, to.c_str());
    struct pcap_pkthdr* h;
    const u_char* data;
    int rc;
    while ( (rc = ::pcap_next_ex(in, &h, &data)) == 1 ) {
        struct pcap_pkthdr copy = *h;
        copy.len = std::max(copy.len, copy.caplen);
        ::pcap_dump(reinterpret_cast<u_char*>(d), &copy, data);
    }
    std::string result = rc == -1 ? ::pcap_geterr(in) : "";
    ::pcap_dump_close(d);
    ::pcap_close(pd);
    ::pcap_close(in);
    return result;
}

uint32_t get32(const std::string& s, size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

void set32(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }

// The offsets of the records of a capture in this machine's byte order.
std::vector<size_t> records(const std::string& c) {
    std::vector<size_t> at;
    for ( size_t off = 24; off + 16 <= c.size(); off += 16 + get32(c, off + 8) )
        at.push_back(off);
    return at;
}

// Every 16- and 32-bit field of the file header and of each record header
// in the other byte order.
std::string swapped(std::string c) {
    auto swap16 = [&](size_t at) { std::swap(c[at], c[at + 1]); };
    auto swap32 = [&](size_t at) { set32(c, at, __builtin_bswap32(get32(c, at))); };
    auto recs = records(c);
    swap32(0);
    swap16(4);
    swap16(6);
    for ( size_t at : {8, 12, 16, 20} )
        swap32(at);
    for ( size_t r : recs )
        for ( size_t k = 0; k < 16; k += 4 )
            swap32(r + k);
    return c;
}

} // namespace

// Whatever the shape of a classic capture, telnet-replay analyses exactly the
// packets that libpcap reads from it, and ends with libpcap's error where
// libpcap stops with one.
TEST(Replay, ReadsACaptureAsLibpcapDoes) {
    TempDir tmp;
    std::vector<Segment> segs = session();
    // Segments long enough that a small snapshot length cuts them.
    segs.insert(segs.end() - 2, {true, 12, PSH | ACK, std::string(300, 'a') + "\r\n"});
    for ( auto& s : segs )
        if ( s.from_orig && s.flags == (FIN | ACK) )
            s.rel_seq = 314;
    writeCapture(tmp.path / "c.pcap", DLT_EN10MB, false, 1000, 5000, segs);
    const std::string plain = readFile(tmp.path / "c.pcap");
    const auto recs = records(plain);
    ASSERT_GE(recs.size(), 4u);

    struct Case {
        const char* name;
        std::string capture;
    } cases[] = {
        {"as written", plain},
        {"other byte order", swapped(plain)},
        {"cut inside the last record's data", plain.substr(0, plain.size() - 5)},
        {"cut inside a record header", plain.substr(0, recs[3] + 9)},
        {"cut after the file header", plain.substr(0, 24)},
        {"cut inside the file header", plain.substr(0, 20)},
        {"snapshot length below the longest record",
         [&] {
             std::string c = plain;
             set32(c, 16, 200);
             return c;
         }()},
        {"a record longer than libpcap takes",
         [&] {
             std::string c = plain;
             set32(c, recs[2] + 8, 300000);
             return c;
         }()},
        {"a record longer on the wire than captured",
         [&] {
             std::string c = plain;
             set32(c, recs[4] + 12, get32(c, recs[4] + 8) - 1);
             return c;
         }()},
    };
    for ( const auto& c : cases ) {
        SCOPED_TRACE(c.name);
        auto in = tmp.path / "in.pcap", ref = tmp.path / "ref.pcap";
        std::ofstream(in, std::ios::binary) << c.capture;
        std::string error = throughLibpcap(in, ref);
        int rc;
        std::string out = replay(in.string(), &rc);
        if ( ! fs::exists(ref) ) {
            // libpcap opens nothing: the same refusal.
            EXPECT_EQ(rc, 1);
            EXPECT_NE(out.find(error), std::string::npos) << out;
            continue;
        }
        std::string want = replay(ref.string());
        if ( error.empty() ) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(out, want);
            continue;
        }
        EXPECT_EQ(rc, 1);
        std::string line = "telnet-replay: " + in.string() + ": " + error + "\n";
        auto at = out.find(line);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.erase(at, line.size()), want);
    }
}
