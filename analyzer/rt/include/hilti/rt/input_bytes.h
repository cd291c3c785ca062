// Byte fields that refer into the input a unit keeps anyway.
//
// A data element's fields (its text, its 0xFF run, its line end, its
// payload) are stretches of the direction's stream, which stays whole
// until the element's block completes. Copying each into storage of its
// own cost more than the parse itself, and a long block held every byte
// several times over. An InputBytes names such a stretch by its stream and
// offsets (not by a pointer: a stream moves its bytes when it grows), or
// holds bytes of its own where no stream keeps them.
//
// A value that refers must not outlive its stream, and the stream must not
// release the bytes in front of it while the value is read (trimming is
// caught: reading bytes released from the front is an InvalidIterator
// error, not a read of freed memory). Whoever hands such values beyond the
// stream's life calls own() on them first.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "hilti/rt/bytes.h"
#include "hilti/rt/pool.h"
#include "hilti/rt/stream.h"

namespace hilti::rt {

class OptionalInputBytes;

class InputBytes {
public:
    // Empty bytes of its own.
    InputBytes() noexcept = default;
    InputBytes(std::string_view b) { copyFrom(b); }                    // NOLINT: bytes as a field value
    InputBytes(const Bytes& b) { copyFrom(b.view()); }                 // NOLINT
    InputBytes(const char* p, size_t n) { copyFrom(std::string_view(p, n)); }

    // The n bytes at `offset` of `s`, which must have arrived. Refers to
    // them where the stream holds them itself, or where a borrowed stream
    // names the stream that keeps them; copies them from any other borrowed
    // stream (whose bytes belong to someone who may drop them) and where
    // the offsets do not fit.
    [[gnu::always_inline]] static InputBytes refer(const Stream& s, uint64_t offset, uint64_t n) {
        if ( n == 0 )
            return {};
        const Stream* to = &s;
        uint64_t at = offset;
        if ( s.isBorrowed() ) {
            to = s.origin();
            at += s.originOffset();
        }
        auto p = reinterpret_cast<uintptr_t>(to);
        if ( ! to || (p >> pointer_bits) != 0 || at >= (uint64_t(1) << offset_bits) || n >= (uint64_t(1) << size_bits) )
            [[unlikely]]
            return InputBytes(reinterpret_cast<const char*>(s.at(offset)), n);
        InputBytes b;
        b.setRef(p, at, n);
        return b;
    }

    InputBytes(const InputBytes& o) {
        if ( o.tag() == tag_own && o._w1 )
            copyFrom(o.view());
        else {
            _w0 = o._w0;
            _w1 = o._w1;
        }
    }
    InputBytes(InputBytes&& o) noexcept : _w0(o._w0), _w1(o._w1) {
        o._w0 = 0;
        o._w1 = 0;
    }
    InputBytes& operator=(const InputBytes& o) {
        if ( this != &o )
            *this = InputBytes(o);
        return *this;
    }
    InputBytes& operator=(InputBytes&& o) noexcept {
        if ( this != &o ) {
            release();
            _w0 = std::exchange(o._w0, 0);
            _w1 = std::exchange(o._w1, 0);
        }
        return *this;
    }
    ~InputBytes() { release(); }

    uint64_t size() const {
        if ( tag() == tag_ref )
            return (_w1 >> offset_bits) | ((_w0 >> pointer_bits) << size_lo_bits);
        return _w1;
    }
    bool empty() const { return size() == 0; }

    std::string_view view() const {
        if ( tag() == tag_ref ) [[likely]]
            return {reinterpret_cast<const char*>(stream()->at(_w1 & offset_mask)), size()};
        return {ownData(), _w1};
    }
    const char* data() const { return view().data(); }
    char operator[](size_t i) const { return view()[i]; }
    const char* begin() const { return data(); }
    const char* end() const {
        auto v = view();
        return v.data() + v.size();
    }

    // True while the bytes are a stretch of a stream.
    bool refers() const { return tag() == tag_ref; }
    // Where the stretch begins in stream() (refers() only).
    uint64_t offset() const { return _w1 & offset_mask; }
    // The stream referred to, or nullptr.
    const Stream* stream() const {
        return tag() == tag_ref ? reinterpret_cast<const Stream*>(_w0 & pointer_mask & ~tag_mask) : nullptr;
    }

    // Copies the bytes referred to into storage of its own, so that the
    // value no longer depends on the stream.
    void own() {
        if ( tag() == tag_ref )
            *this = InputBytes(view());
    }

    // Appends `b`: a stretch that continues the one referred to, in the same
    // stream, extends it; anything else makes the bytes its own (growing
    // them geometrically, so that appending stays linear).
    void append(const InputBytes& b) {
        // A block's first line: the bytes become that stretch.
        if ( _w0 == 0 && b.tag() == tag_ref ) {
            _w0 = b._w0;
            _w1 = b._w1;
            return;
        }
        // The common case, a block's next line right behind the last one.
        if ( tag() == tag_ref && b.tag() == tag_ref && (_w0 & pointer_mask) == (b._w0 & pointer_mask) ) {
            uint64_t have = size(), n = b.size(), off = _w1 & offset_mask;
            if ( (b._w1 & offset_mask) == off + have && have + n < (uint64_t(1) << size_bits) ) {
                setRef(_w0 & pointer_mask & ~tag_mask, off, have + n);
                return;
            }
        }
        appendSlow(b);
    }

    Bytes bytes() const { return Bytes(view()); }
    std::string str() const { return std::string(view()); }

    friend bool operator==(const InputBytes& a, const InputBytes& b) { return a.view() == b.view(); }
    friend bool operator==(const InputBytes& a, std::string_view b) { return a.view() == b; }
    // Any text or byte string (Bytes among them) compares by its bytes.
    template<typename T>
        requires(std::is_convertible_v<const T&, std::string_view> && ! std::is_same_v<T, InputBytes>)
    friend bool operator==(const InputBytes& a, const T& b) {
        return a.view() == std::string_view(b);
    }

private:
    friend class OptionalInputBytes;

    // Storage of its own: _w0 the block (or 0), _w1 the size; the block's
    // capacity follows from the size. A reference: _w0 the stream's
    // address, the tag and the high bits of the size; _w1 the offset and
    // the low bits of the size. "Unset" (for OptionalInputBytes) is its own tag.
    static constexpr uintptr_t tag_own = 0;
    static constexpr uintptr_t tag_ref = 1;
    static constexpr uintptr_t tag_unset = 2;
    static constexpr uintptr_t tag_mask = 3;
    static constexpr unsigned pointer_bits = 48;
    static constexpr unsigned offset_bits = 44;
    static constexpr unsigned size_lo_bits = 64 - offset_bits;
    static constexpr unsigned size_bits = size_lo_bits + (64 - pointer_bits);
    static constexpr uintptr_t pointer_mask = (uintptr_t(1) << pointer_bits) - 1;
    static constexpr uint64_t offset_mask = (uint64_t(1) << offset_bits) - 1;

    uintptr_t tag() const { return _w0 & tag_mask; }
    void setRef(uintptr_t stream, uint64_t offset, uint64_t n) {
        _w0 = stream | tag_ref | ((n >> size_lo_bits) << pointer_bits);
        _w1 = offset | ((n & ((uint64_t(1) << size_lo_bits) - 1)) << offset_bits);
    }
    void appendSlow(const InputBytes& b);
    const char* ownData() const { return reinterpret_cast<const char*>(_w0 & ~tag_mask); }
    static size_t capacityFor(uint64_t n) { return n == 0 ? 0 : n <= 16 ? 16 : std::bit_ceil(n); }

    void copyFrom(std::string_view b) {
        if ( b.empty() )
            return;
        void* p = detail::poolAllocate(capacityFor(b.size()));
        std::memcpy(p, b.data(), b.size());
        _w0 = reinterpret_cast<uintptr_t>(p);
        _w1 = b.size();
    }
    void release() {
        // Most fields refer; dropping one is two stores.
        if ( tag() == tag_own && _w0 ) [[unlikely]]
            releaseOwn();
        _w0 = 0;
        _w1 = 0;
    }
    [[gnu::noinline]] void releaseOwn() { detail::poolRelease(reinterpret_cast<void*>(_w0), capacityFor(_w1)); }

    uintptr_t _w0 = 0;
    uint64_t _w1 = 0;
};

// An optional byte field in the size of InputBytes.
class OptionalInputBytes {
public:
    using value_type = InputBytes;

    OptionalInputBytes() noexcept { _v._w0 = InputBytes::tag_unset; }
    OptionalInputBytes(InputBytes v) noexcept : _v(std::move(v)) {} // NOLINT: set from a value
    OptionalInputBytes& operator=(InputBytes v) noexcept {
        _v = std::move(v);
        return *this;
    }

    explicit operator bool() const { return _v.tag() != InputBytes::tag_unset; }
    bool has_value() const { return _v.tag() != InputBytes::tag_unset; }
    const InputBytes& operator*() const { return _v; }
    InputBytes& operator*() { return _v; }
    const InputBytes* operator->() const { return &_v; }
    InputBytes* operator->() { return &_v; }

    template<typename... A>
    InputBytes& emplace(A&&... args) {
        _v = InputBytes(std::forward<A>(args)...);
        return _v;
    }
    void reset() {
        _v = InputBytes();
        _v._w0 = InputBytes::tag_unset;
    }

private:
    InputBytes _v;
};

} // namespace hilti::rt
