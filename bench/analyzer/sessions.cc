/*
 * Builds synthetic Telnet and TN3270 byte streams and writes them as TCP conversations into pcap
 * files. Seeded generators return one direction's bytes as a string, so the same size and seed
 * give the same traffic again. The session writers then open a PcapWriter, do the handshake and
 * pass payloads to segment, which wraps them in Ethernet, IPv4 and TCP headers. Sequence numbers,
 * the client's address and port and the packet count live in the writer, so the order of calls is
 * the order on the wire. Where is_orig is true, the client is sending to port 23.
 */
#include "sessions.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

using namespace std::string_literals;

namespace bench {

namespace {

// A line of 20 to 139 printable characters and CR LF.
void appendLine(std::string& s, std::mt19937& rng) {
    size_t n = 20 + rng() % 120;
    // The characters run from 0x20 to 0x7e, so a line never holds 0xff, which Telnet data would
    // need doubled, nor a CR or LF before its end.
    for ( size_t i = 0; i < n; i++ )
        s += static_cast<char>(0x20 + rng() % 0x5f);
    s += "\r\n";
}

// One stretch of a session in one direction.
void appendPiece(std::string& s, std::mt19937& rng, bool is_orig) {
    // Draws 7 to 11 fall to the default, so 5 in 12 pieces are text lines. The literals need their
    // s suffix: several contain NUL bytes, and appending a plain char pointer would stop at the
    // first.
    switch ( rng() % 12 ) {
        case 0: s += "\xff\xfb\x18\xff\xfd\x01\xff\xfb\x03"s; break;
        case 1: s += "\xff\xfa\x18\x00xterm-256color\xff\xf0"s; break;
        // The literal is split after \x00 because a hex escape takes every hex digit that follows
        // and would swallow 38400.
        case 2: s += "\xff\xfa\x20\x00" "38400,38400\xff\xf0"s; break;
        case 3: s += "\xff\xfa\x23\x00localhost:7\xff\xf0"s; break;
        case 4: s += "\xff\xfa\x27\x00\x00USER\x01ops\x03MYVAR\x01value\xff\xf0"s; break;
        case 5: s += "\xff\xfa\x1f\x00\x50\x00\x18\xff\xf0\xff\xf1"s; break;
        case 6: s += is_orig ? "ls -l\r\n"s : "bytes \xff\xff escaped\r\n"s; break;
        default: appendLine(s, rng);
    }
}

// What inetutils telnet and telnetd negotiate at the start of a session,
// as a capture of the two shows it: the server's offers and the client's
// answers, each in the pieces they sent, then the prompt and the name.
const std::vector<std::pair<bool, std::string>>& telnetdNegotiation() {
    // Built on the first call and then shared, so the returned reference stays valid. In each
    // pair, true marks bytes from the client.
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

} // namespace

// Appends whole pieces until size is reached, so the result may run past size but never stops
// inside a piece. If given, ends receives the offset just after each piece, in ascending order,
// which is what restOfPiece searches.
std::string direction(size_t size, unsigned seed, bool is_orig, std::vector<size_t>* ends) {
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

// Returns what is left of the piece that pos falls in. With ends {10, 25}, pos 12 gives the 13
// bytes from 12 to 25, while pos 10 is already a boundary and gives an empty view. The view points
// into s, so s must outlive it.
std::string_view restOfPiece(const std::string& s, const std::vector<size_t>& ends, size_t pos) {
    if ( pos == 0 )
        return {};
    auto end = std::lower_bound(ends.begin(), ends.end(), pos);
    return std::string_view(s).substr(pos, (end == ends.end() ? s.size() : *end) - pos);
}

PcapWriter::PcapWriter(const std::string& path) {
    _pcap = pcap_open_dead(DLT_EN10MB, 65535);
    _dump = pcap_dump_open(_pcap, path.c_str());
    if ( ! _dump )
        throw std::runtime_error(pcap_geterr(_pcap));
}

// Takes over f: closing the dump in the destructor closes the stream too, so the caller must not
// close it again.
PcapWriter::PcapWriter(FILE* f) {
    _pcap = pcap_open_dead(DLT_EN10MB, 65535);
    _dump = pcap_dump_fopen(_pcap, f);
    if ( ! _dump )
        throw std::runtime_error(pcap_geterr(_pcap));
}

PcapWriter::~PcapWriter() {
    pcap_dump_close(_dump);
    pcap_close(_pcap);
}

// Writes one packet and advances the sender's sequence number. The payload may hold at most 65,495
// bytes, since the IP length, with 40 bytes of headers, has only 16 bits.
void PcapWriter::segment(bool is_orig, uint8_t flags, std::string_view payload) {
    // A reference, because the update below must reach the stored counter. The acknowledgment is
    // the other side's next sequence number, so everything written so far counts as received.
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
    // SYN and FIN take up one sequence number, as TCP requires. Flags 0x11 with no payload advance
    // it by 1, 0x18 by the payload size alone, and a bare 0x10 not at all.
    seq += static_cast<uint32_t>(payload.size()) + ((flags & 0x03) ? 1 : 0);
    pcap_pkthdr h{};
    // Packets are one millisecond apart: at _n = 1500 the time is 1700000001 s and 500,000 µs.
    h.ts.tv_sec = 1700000000 + static_cast<long>(_n / 1000);
    h.ts.tv_usec = static_cast<long>(_n % 1000) * 1000;
    _n++;
    h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
    pcap_dump(reinterpret_cast<u_char*>(_dump), &h, reinterpret_cast<const u_char*>(f.data()));
}

// Starts with the negotiation, even when size is 0, then adds whole records ending in 0xff 0xef
// until size is reached. No byte inside a record is 0xff; new content that could produce one would
// have to double it.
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
                // Each draw moves the generator on, so adding or reordering draws changes all
                // later bytes for the same seed.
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

// The FINs come after all data, so their sequence numbers follow the last payload byte of each
// side.
void writeSession(const std::string& path, const std::string& orig, const std::string& resp) {
    PcapWriter w(path);
    w.handshake();
    interleave(orig, resp, [&](bool is_orig, std::string_view d) { w.segment(is_orig, 0x18, d); });
    w.segment(true, 0x11, {});
    w.segment(false, 0x11, {});
}

std::pair<std::string, std::string> throughputSession(size_t total, bool tn3270) {
    auto orig = tn3270 ? tn3270Direction(total / 4, 1, true) : direction(total / 4, 1, true);
    // Uses the real size of orig, which can exceed its quarter. For a total of 20, the TN3270
    // opening alone is 31 bytes, and the check gives 0 where the subtraction would wrap.
    size_t rest = total > orig.size() ? total - orig.size() : 0;
    auto resp = tn3270 ? tn3270Direction(rest, 2, false) : direction(rest, 2, false);
    return {std::move(orig), std::move(resp)};
}

// Writes n connections with one prompt and one answer each. When closed is false they end without
// a FIN, so they stay open in the capture.
void writeScannerConnections(const std::string& path, size_t n, const std::string& answer, bool closed) {
    PcapWriter w(path);
    const auto prompt = "\xff\xfd\x18\xff\xfb\x01login: "s;
    for ( size_t k = 0; k < n; k++ ) {
        // 10.0.1.0 upwards, a new client port every 60,000 addresses.
        w.connection(static_cast<uint32_t>(256 + k % 60000), static_cast<uint16_t>(40000 + k / 60000));
        w.handshake();
        w.segment(false, 0x18, prompt);
        w.segment(true, 0x18, answer);
        if ( closed ) {
            w.segment(true, 0x11, {});
            w.segment(false, 0x11, {});
            w.segment(true, 0x10, {});
        }
    }
}

void writeShortConnections(const std::string& path, size_t n) {
    writeScannerConnections(path, n, "\xff\xfb\x18user\r\n"s, true);
}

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

// Works in two passes: first a CR goes before every LF, then a NUL after each CR not followed by
// LF, and 0xff is doubled. A file's CR LF thus becomes CR CR LF and then CR NUL CR LF.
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

void writeBulkSessions(const std::string& path, size_t lines, size_t connections) {
    auto text = telnetdSends(bulkFile(lines));
    PcapWriter w(path);
    for ( size_t k = 0; k < connections; k++ ) {
        w.connection(static_cast<uint32_t>(256 + k), static_cast<uint16_t>(40000 + k));
        w.handshake();
        for ( const auto& [is_orig, bytes] : telnetdNegotiation() )
            w.segment(is_orig, 0x18, bytes);
        for ( size_t at = 0, n = 0; at < text.size(); at += bulk_segment, n++ ) {
            w.segment(false, 0x18, std::string_view(text).substr(at, bulk_segment));
            // The client acknowledges every second segment and the last one: with five segments,
            // after the second, fourth and fifth.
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

size_t bulkLines(size_t size) { return std::max<size_t>(1, size / telnetdSends(bulkFile(1)).size()); }

std::string plainLines(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(size + 256);
    while ( s.size() < size )
        appendLine(s, rng);
    return s;
}

// Sends total bytes from the server by repeating a 1 MiB pattern; handshake and close are left to
// the caller. A line of 0 means no line ends; otherwise it counts the CR LF and must lie between 2
// and 1,048,576.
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
        // Stops at the end of the pattern as well, so a segment there can be short: without line
        // ends, 224 bytes after 724 full ones.
        size_t n = std::min({size_t(1448), total - sent, p.size() - sent % p.size()});
        w.segment(false, 0x18, p.substr(sent % p.size(), n));
        sent += n;
    }
}

} // namespace bench
