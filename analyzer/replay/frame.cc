/*
 * Peels a captured frame layer by layer, from link header through VLAN tags and IP to TCP, and
 * calls back with the segment found. Each layer checks its lengths before it reads and passes on a
 * pointer with the bytes left. Whatever is too short, cut off, fragmented or not TCP is dropped
 * silently, without a call. The callback runs synchronously, and the payload it gets is a view
 * into the frame's own buffer.
 */
#include "frame.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstring>

namespace replay {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before its shift, since a high first byte shifted by 24 would not fit a
// signed int.
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

Address addr(size_t size, const uint8_t* p) {
    // The bytes past an IPv4 address stay zero; ConnKey copies, compares and hashes all 16.
    Address a;
    a.size = static_cast<uint8_t>(size);
    std::memcpy(a.bytes, p, size);
    return a;
}

// The shift that the window-scale option among a SYN's `n` bytes of
// options asks for, or -1 where it has none.
int8_t windowScale(const uint8_t* o, size_t n) {
    size_t i = 0;
    // Kind 0 ends the list and kind 1 is a single byte of padding; the other kinds carry a length
    // that counts their kind and length bytes too.
    while ( i < n && o[i] != 0 ) {
        if ( o[i] == 1 ) {
            i++;
            continue;
        }
        // A length of 0 would keep the loop at the same place forever, and one past the end would
        // read into the payload.
        if ( i + 1 >= n || o[i + 1] < 2 || i + o[i + 1] > n )
            return -1;
        if ( o[i] == 3 && o[i + 1] == 3 )
            return static_cast<int8_t>(std::min<uint8_t>(o[i + 2], 14)); // RFC 7323 caps the shift at 14
        i += o[i + 1];
    }
    return -1;
}

void tcp(const uint8_t* p, size_t n, const Address& src, const Address& dst, int64_t time,
         const std::function<void(const TcpSegment&)>& f) {
    if ( n < 20 )
        return;
    // The upper four bits count 32-bit words: 0x50 gives 5, a header of 20 bytes without options.
    size_t off = static_cast<size_t>(p[12] >> 4) * 4;
    if ( off < 20 || off > n )
        return;
    TcpSegment s;
    s.src = src;
    s.dst = dst;
    s.sport = be16(p);
    s.dport = be16(p + 2);
    s.seq = be32(p + 4);
    s.ack = be32(p + 8);
    uint8_t flags = p[13];
    s.fin = flags & 0x01;
    s.syn = flags & 0x02;
    s.rst = flags & 0x04;
    s.has_ack = flags & 0x10;
    s.window = be16(p + 14);
    if ( s.syn )
        s.wscale = windowScale(p + 20, off - 20);
    // The view is good only as long as the frame's buffer, so a receiver that keeps the segment
    // has to copy the bytes.
    s.payload = std::string_view(reinterpret_cast<const char*>(p + off), n - off);
    s.time = time;
    f(s);
}

void ip(const uint8_t* p, size_t n, int64_t time, const std::function<void(const TcpSegment&)>& f) {
    if ( n < 1 )
        return;
    int version = p[0] >> 4;
    if ( version == 4 ) {
        if ( n < 20 )
            return;
        size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
        // The header's own length, not the frame's, bounds the packet. A 40-byte packet in a
        // 60-byte Ethernet frame arrives here with n at 46, and the 6 bytes of padding must not
        // become payload.
        size_t total = be16(p + 2);
        if ( ihl < 20 || total < ihl || total > n )
            return;
        // Either more fragments follow or the offset is not zero; a packet with only the
        // don't-fragment bit (0x4000) passes.
        uint16_t frag = be16(p + 6);
        if ( (frag & 0x2000) || (frag & 0x1fff) )
            return; // fragments are not reassembled
        if ( p[9] != 6 )
            return;
        tcp(p + ihl, total - ihl, addr(4, p + 12), addr(4, p + 16), time, f);
    }
    else if ( version == 6 ) {
        if ( n < 40 )
            return;
        // This length leaves out the fixed header of 40 bytes but includes the extension headers.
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
            // The length byte counts units of 8 bytes beyond the first 8: 0 means 8 bytes, 2 means
            // 24.
            size_t ext = (static_cast<size_t>(q[1]) + 1) * 8;
            if ( ext > left )
                return;
            next = q[0];
            q += ext;
            left -= ext;
        }
        // A fragment header (44) is not skipped above, so IPv6 fragments end here as well.
        if ( next != 6 )
            return;
        tcp(q, left, addr(16, p + 8), addr(16, p + 24), time, f);
    }
}

void ethertype(uint16_t type, const uint8_t* p, size_t n, int64_t time,
               const std::function<void(const TcpSegment&)>& f) {
    // p is just past the type field, so a tag's two bytes come first and the inner type follows.
    // Stacked tags take one round each.
    while ( type == 0x8100 || type == 0x88a8 || type == 0x9100 ) {
        if ( n < 4 )
            return;
        type = be16(p + 2);
        p += 4;
        n -= 4;
    }
    if ( type == 0x0800 || type == 0x86dd )
        ip(p, n, time, f);
}

} // namespace

void decodeFrame(int dlt, const uint8_t* p, size_t n, int64_t time, const std::function<void(const TcpSegment&)>& f) {
    switch ( dlt ) {
        case DLT_EN10MB:
            if ( n >= 14 )
                ethertype(be16(p + 12), p + 14, n - 14, time, f);
            break;
        case DLT_LINUX_SLL:
            if ( n >= 16 )
                ethertype(be16(p + 14), p + 16, n - 16, time, f);
            break;
        // Unlike the first version, this header starts with the protocol field.
        case DLT_LINUX_SLL2:
            if ( n >= 20 )
                ethertype(be16(p), p + 20, n - 20, time, f);
            break;
        case DLT_NULL:
        case DLT_LOOP:
            // The family is in host order for NULL, network order for LOOP;
            // the IP version nibble decides either way.
            if ( n >= 4 )
                ip(p + 4, n - 4, time, f);
            break;
        case DLT_RAW:
        case DLT_IPV4:
        case DLT_IPV6:
            ip(p, n, time, f);
            break;
        default:
            if ( dlt == 101 )
                ip(p, n, time, f);
            break;
    }
}

std::string Address::text() const {
    if ( size == 4 ) {
        // Twice per connection: the library's own formatting of IPv4 costs
        // about as much as the parse of a short one, and a string grown a
        // character at a time a third of that.
        char t[16];
        size_t n = 0;
        for ( int i = 0; i < 4; i++ ) {
            if ( i )
                t[n++] = '.';
            uint8_t b = bytes[i];
            if ( b >= 100 )
                t[n++] = static_cast<char>('0' + b / 100);
            // The test is on the whole value, so an inner zero is kept: 205 gives 2, then 20 % 10
            // = 0, then 5.
            if ( b >= 10 )
                t[n++] = static_cast<char>('0' + b / 10 % 10);
            t[n++] = static_cast<char>('0' + b % 10);
        }
        return std::string(t, n);
    }
    // Sizes other than 4 are printed as IPv6, so an address never filled in reads "::".
    char buf[INET6_ADDRSTRLEN];
    ::inet_ntop(size == 4 ? AF_INET : AF_INET6, bytes, buf, sizeof(buf));
    return buf;
}

} // namespace replay
