#include "pcap_source.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace replay {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

std::string addr(int family, const uint8_t* p) {
    // A capture holds few addresses, each in many packets: the texts of the
    // last few are kept.
    struct Entry {
        int family = 0;
        uint8_t raw[16] = {};
        std::string text;
    };
    static Entry recent[4];
    static size_t next = 0;
    size_t len = family == AF_INET ? 4 : 16;
    for ( auto& e : recent )
        if ( e.family == family && std::memcmp(e.raw, p, len) == 0 )
            return e.text;
    char buf[INET6_ADDRSTRLEN];
    ::inet_ntop(family, p, buf, sizeof(buf));
    auto& e = recent[next++ % 4];
    e.family = family;
    std::memcpy(e.raw, p, len);
    e.text = buf;
    return e.text;
}

void tcp(const uint8_t* p, size_t n, std::string src, std::string dst, const std::function<void(const TcpSegment&)>& f) {
    if ( n < 20 )
        return;
    size_t off = static_cast<size_t>(p[12] >> 4) * 4;
    if ( off < 20 || off > n )
        return;
    TcpSegment s;
    s.src = std::move(src);
    s.dst = std::move(dst);
    s.sport = be16(p);
    s.dport = be16(p + 2);
    s.seq = be32(p + 4);
    s.ack = be32(p + 8);
    uint8_t flags = p[13];
    s.fin = flags & 0x01;
    s.syn = flags & 0x02;
    s.rst = flags & 0x04;
    s.has_ack = flags & 0x10;
    s.payload = std::string_view(reinterpret_cast<const char*>(p + off), n - off);
    f(s);
}

void ip(const uint8_t* p, size_t n, const std::function<void(const TcpSegment&)>& f) {
    if ( n < 1 )
        return;
    int version = p[0] >> 4;
    if ( version == 4 ) {
        if ( n < 20 )
            return;
        size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
        size_t total = be16(p + 2);
        if ( ihl < 20 || total < ihl || total > n )
            return;
        uint16_t frag = be16(p + 6);
        if ( (frag & 0x2000) || (frag & 0x1fff) )
            return; // fragments are not reassembled
        if ( p[9] != 6 )
            return;
        tcp(p + ihl, total - ihl, addr(AF_INET, p + 12), addr(AF_INET, p + 16), f);
    }
    else if ( version == 6 ) {
        if ( n < 40 )
            return;
        size_t len = be16(p + 4);
        if ( 40 + len > n )
            return;
        uint8_t next = p[6];
        const uint8_t* q = p + 40;
        size_t left = len;
        // Hop-by-hop, routing and destination options precede the payload.
        while ( next == 0 || next == 43 || next == 60 ) {
            if ( left < 8 )
                return;
            size_t ext = (static_cast<size_t>(q[1]) + 1) * 8;
            if ( ext > left )
                return;
            next = q[0];
            q += ext;
            left -= ext;
        }
        if ( next != 6 )
            return;
        tcp(q, left, addr(AF_INET6, p + 8), addr(AF_INET6, p + 24), f);
    }
}

void ethertype(uint16_t type, const uint8_t* p, size_t n, const std::function<void(const TcpSegment&)>& f) {
    while ( type == 0x8100 || type == 0x88a8 || type == 0x9100 ) {
        if ( n < 4 )
            return;
        type = be16(p + 2);
        p += 4;
        n -= 4;
    }
    if ( type == 0x0800 || type == 0x86dd )
        ip(p, n, f);
}

// libpcap reads a file through stdio, whose buffer of one page costs a
// system call every few packets; a larger one makes that one in hundreds.
// (Mapping the file instead costs more here than the copy it spares: the
// faults and the unmapping of every page.)
pcap_t* openCapture(const std::string& path, std::unique_ptr<char[]>& buffer, char* err) {
    if ( path == "-" )
        return ::pcap_open_offline(path.c_str(), err);
    FILE* file = std::fopen(path.c_str(), "rb");
    if ( ! file ) {
        std::snprintf(err, PCAP_ERRBUF_SIZE, "%s: %s", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    size_t size = size_t(1) << 20;
    buffer.reset(new char[size]); // left unfilled: stdio writes every byte before it is read
    std::setvbuf(file, buffer.get(), _IOFBF, size);
    pcap_t* pc = ::pcap_fopen_offline(file, err);
    if ( ! pc )
        std::fclose(file);
    return pc;
}

} // namespace

std::string readCapture(const std::string& path, const std::function<void(const TcpSegment&)>& f) {
    char err[PCAP_ERRBUF_SIZE];
    std::unique_ptr<char[]> buffer; // outlives the file, which pcap_close closes
    pcap_t* pc = openCapture(path, buffer, err);
    if ( ! pc )
        return err;
    int dlt = ::pcap_datalink(pc);
    struct pcap_pkthdr* hdr;
    const u_char* data;
    int rc;
    while ( (rc = ::pcap_next_ex(pc, &hdr, &data)) == 1 ) {
        const uint8_t* p = data;
        size_t n = hdr->caplen;
        switch ( dlt ) {
            case DLT_EN10MB:
                if ( n >= 14 )
                    ethertype(be16(p + 12), p + 14, n - 14, f);
                break;
            case DLT_LINUX_SLL:
                if ( n >= 16 )
                    ethertype(be16(p + 14), p + 16, n - 16, f);
                break;
            case DLT_LINUX_SLL2:
                if ( n >= 20 )
                    ethertype(be16(p), p + 20, n - 20, f);
                break;
            case DLT_NULL:
            case DLT_LOOP:
                // The family is in host order for NULL, network order for LOOP;
                // the IP version nibble decides either way.
                if ( n >= 4 )
                    ip(p + 4, n - 4, f);
                break;
            case DLT_RAW:
            case DLT_IPV4:
            case DLT_IPV6:
                ip(p, n, f);
                break;
            default:
                if ( dlt == 101 )
                    ip(p, n, f);
                break;
        }
    }
    std::string result;
    if ( rc == -1 )
        result = ::pcap_geterr(pc);
    ::pcap_close(pc);
    return result;
}

} // namespace replay
