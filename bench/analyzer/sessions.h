// Synthetic Telnet and TN3270 sessions and the captures that carry them:
// the traffic over which the session bench measures telnet-replay and
// tshark.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

// At least `size` bytes of whole pieces; `ends`, if given, receives where
// each piece ends, so that a cut can be moved to the end of a whole unit.
std::string direction(size_t size, unsigned seed, bool is_orig, std::vector<size_t>* ends = nullptr);

// The bytes from `pos` to the end of the piece that holds it; nothing at
// the start of one.
std::string_view restOfPiece(const std::string& s, const std::vector<size_t>& ends, size_t pos);

// Ethernet, IPv4 and TCP headers in front of `payload`.
class PcapWriter {
public:
    explicit PcapWriter(const std::string& path);
    // Onto an open file (a pipe), which the writer closes.
    explicit PcapWriter(FILE* f);
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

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

    // A segment of the connection with the TCP `flags` given, from the
    // originator or the responder.
    void segment(bool is_orig, uint8_t flags, std::string_view payload);
    // The connection's handshake: SYN, SYN+ACK, ACK.
    void handshake() {
        segment(true, 0x02, {});
        segment(false, 0x12, {});
        segment(true, 0x10, {});
    }
    void flush() { pcap_dump_flush(_dump); }

private:
    pcap_t* _pcap = nullptr;
    pcap_dumper_t* _dump = nullptr;
    uint32_t _client = 1;
    uint16_t _client_port = 40000;
    uint32_t _seq_o = 1000, _seq_r = 5000;
    uint64_t _n = 0;
};

// 3270 records, each ended by IAC EOR; 0xFF never occurs inside them.
std::string tn3270Direction(size_t size, unsigned seed, bool is_orig);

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

// A capture of one session: its handshake, the two directions interleaved,
// and a FIN from each side.
void writeSession(const std::string& path, const std::string& orig, const std::string& resp);

// A quarter of `total` from the originator, the rest from the responder.
std::pair<std::string, std::string> throughputSession(size_t total, bool tn3270);

// `n` connections as a scanner makes them on port 23: handshake, the
// server's negotiation and prompt, the client's answer; then, unless they
// are left open, FINs both ways and the last ACK.
void writeScannerConnections(const std::string& path, size_t n, const std::string& answer, bool closed);

// `n` short connections: the client answers with its terminal type and a
// user name.
void writeShortConnections(const std::string& path, size_t n);

// The file a bulk session's server sends with `cat`: `lines` lines of text
// with CR LF, as a log or a listing saved on another system holds them, and
// in every thousandth line a byte 0xFF.
std::string bulkFile(size_t lines);

// What inetutils telnetd sends of `file` in a plain (not binary) session:
// its terminal turns each LF into CR LF, and the server sends a CR that no
// LF follows as CR NUL and each 0xFF doubled. So every line of a CR LF file
// goes out as its text, CR NUL, CR LF.
std::string telnetdSends(std::string_view file);

// The segments in which telnetd's bulk output crosses loopback, whole as
// GRO and TSO leave them: 52,736 bytes, of which a receiver acknowledges
// every second.
constexpr size_t bulk_segment = 52736;

// `connections` sessions shaped as a real inetutils telnetd session, one
// after the other, as a pcap: the negotiation and login of telnet and
// telnetd, then the server's `cat` of bulkFile(`lines`) as telnetd sends it,
// in segments of bulk_segment bytes, then the client's "bye" and FINs.
void writeBulkSessions(const std::string& path, size_t lines, size_t connections);

// The lines of a bulk session of about `size` bytes on the wire.
size_t bulkLines(size_t size);

// Text lines of 20 to 139 printable characters and CR LF, with no 0xFF:
// what a long `cat` over Telnet sends after the negotiation.
std::string plainLines(size_t size, unsigned seed);

// `total` bytes of printable text, `line` bytes a line with its CR LF
// (none at all for 0), from the responder in full segments.
void sendText(PcapWriter& w, size_t total, size_t line);

} // namespace bench
