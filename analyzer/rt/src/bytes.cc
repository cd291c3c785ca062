#include "hilti/rt/bytes.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace hilti::rt {

namespace {
// Bytes written as they stand: printable ASCII but the backslash.
inline bool plainByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }

#ifdef __SSE2__
// Of 16 bytes, the lanes (all ones) of those that are not printable ASCII,
// and of the backslashes.
inline void unplain16(const unsigned char* p, __m128i& unprintable, __m128i& backslash) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compares: 0x80 and above are below 0x20 too.
    unprintable = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
    backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
}

// The sum of the 16 byte counts of `v`.
inline size_t sumBytes(__m128i v) {
    __m128i s = _mm_sad_epu8(v, _mm_setzero_si128());
    return static_cast<size_t>(_mm_cvtsi128_si32(s)) + static_cast<size_t>(_mm_extract_epi16(s, 4));
}
#endif

// The length of the text of `n` bytes at `p`: a backslash takes one byte
// more, any other escape three.
size_t escapedSize(const unsigned char* p, size_t n) {
    size_t size = n, i = 0;
#ifdef __SSE2__
    while ( i + 16 <= n ) {
        // Counted per byte lane, up to 255 steps at a time.
        __m128i unprintable = _mm_setzero_si128(), backslash = _mm_setzero_si128();
        for ( int k = 0; k < 255 && i + 16 <= n; k++, i += 16 ) {
            __m128i u, b;
            unplain16(p + i, u, b);
            unprintable = _mm_sub_epi8(unprintable, u);
            backslash = _mm_sub_epi8(backslash, b);
        }
        size += 3 * sumBytes(unprintable) + sumBytes(backslash);
    }
#endif
    for ( ; i < n; i++ )
        size += static_cast<size_t>(p[i] == '\\') + 3 * static_cast<size_t>(static_cast<unsigned char>(p[i] - 0x20) >= 0x5f);
    return size;
}

// The end of the run of plain bytes at `p`, before `end`.
const unsigned char* plainRun(const unsigned char* p, const unsigned char* end) {
#ifdef __SSE2__
    for ( ; end - p >= 16; p += 16 ) {
        __m128i u, b;
        unplain16(p, u, b);
        if ( auto any = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(u, b))) )
            return p + __builtin_ctz(any);
    }
#endif
    while ( p < end && plainByte(*p) )
        p++;
    return p;
}
} // namespace

void escapeBytes(std::string_view b, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    const auto* end = p + b.size();
    // The room the text takes, exactly: a long text grown as it is
    // written would hold up to twice its size for a while.
    size_t at = out.size();
    out.resize(at + escapedSize(p, b.size()));
    char* w = out.data() + at;
    while ( p < end ) {
        // Text is mostly plain: its runs are copied whole.
        const auto* run = p;
        p = plainRun(p, end);
        std::memcpy(w, run, static_cast<size_t>(p - run));
        w += p - run;
        if ( p == end )
            break;
        unsigned char c = *p++;
        *w++ = '\\';
        if ( c == '\\' )
            *w++ = '\\';
        else {
            *w++ = 'x';
            *w++ = hex[c >> 4];
            *w++ = hex[c & 0xf];
        }
    }
}

std::string escapeBytes(std::string_view b) {
    std::string s;
    escapeBytes(b, s);
    return s;
}

} // namespace hilti::rt
