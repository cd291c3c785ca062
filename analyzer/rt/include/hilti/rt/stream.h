// Append-only input streams with stable positions, and views into them.
//
// A position is an absolute offset from the first byte ever appended, so it
// stays valid across appends and trims. The bytes are kept contiguous, which
// lets matchers run over plain pointer ranges; a pointer obtained from a view
// is valid until the next append or trim.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "hilti/rt/bytes.h"
#include "hilti/rt/exception.h"
#include "hilti/rt/pool.h"

namespace hilti::rt {

namespace stream {
class View;
class SafeConstIterator;
} // namespace stream

class Stream {
public:
    Stream() = default;
    explicit Stream(std::string_view data, bool frozen = false) {
        appendSlow(data.data(), data.size());
        if ( frozen )
            freeze();
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() { detail::largeReleaseForReuse(_own, _cap); }

    // A complete stream over bytes that the caller keeps alive and
    // unchanged while the stream exists: an input of its own made of bytes
    // already at hand, without a copy.
    struct Borrow {};
    Stream(Borrow, std::string_view data) : _data(data.data()), _size(data.size()), _frozen(true), _borrowed(true) {}

    // A complete stream over bytes that stay in place and unchanged for as
    // long as the stream exists (their owner holds the stream beside them):
    // byte fields may refer to it as to a stream of its own.
    struct Keep {};
    Stream(Keep, std::string_view data) : Stream(Borrow{}, data) { _origin = this; }

    // A complete stream over `data`, which are the bytes from `offset` (an
    // offset of `within`'s own) on of `within`: byte fields parsed from it
    // refer to `within`, or to where that one's bytes are kept, so they stay
    // valid after this stream is gone, for as long as `within` is. Without
    // `within`, or when byte fields may refer to none of the two, it is a
    // borrowed stream as above.
    Stream(Borrow, std::string_view data, const Stream* within, uint64_t offset) : Stream(Borrow{}, data) {
        if ( within && within->_origin ) {
            _origin = within->_origin;
            _origin_offset = within->_origin == within ? offset : within->_origin_offset + offset;
        }
    }

    void append(const char* data, size_t n) {
        // Input may arrive a byte at a time; a byte that fits is one store.
        if ( n == 1 && _size < _room ) [[likely]] {
            _own[_size++] = *data;
            return;
        }
        appendSlow(data, n);
    }
    void append(std::string_view data) { append(data.data(), data.size()); }
    // Appends one byte where it fits without growing; false (and nothing
    // appended) where it does not.
    bool appendInPlace(char c) {
        if ( _size >= _room ) [[unlikely]]
            return false;
        _own[_size++] = c;
        return true;
    }

    // Marks the end of the data: a parse waiting for more gives up.
    void freeze() {
        _frozen = true;
        _room = 0;
    }
    bool isFrozen() const { return _frozen; }
    // True for a stream over bytes that someone else keeps.
    bool isBorrowed() const { return _borrowed; }
    // For a borrowed stream, the stream whose bytes byte fields may refer to
    // in its place (itself for a kept one), or nullptr: refer to none.
    const Stream* origin() const { return _origin; }
    // Where offset 0 of this stream lies in origin().
    uint64_t originOffset() const { return _origin_offset; }

    // Releases every byte before `offset`; positions keep their values.
    void trim(uint64_t offset);

    uint64_t beginOffset() const { return _base; }
    uint64_t endOffset() const { return _base + _size; }
    uint64_t size() const { return _size; }
    // The bytes its own buffer has room for.
    uint64_t capacity() const { return _cap; }

    const uint8_t* at(uint64_t offset) const {
        if ( offset < _base ) [[unlikely]]
            throw InvalidIterator("stream iterator outside of valid range");
        return reinterpret_cast<const uint8_t*>(_data) + (offset - _base);
    }

    // A view from the current start, open at the end so that it grows with appends.
    stream::View view() const;

private:
    void appendSlow(const char* data, size_t n);

    // The stream's own storage (unused when borrowed): _cap bytes, of which
    // the first _size hold the bytes from _base on.
    char* _own = nullptr;
    uint64_t _cap = 0;
    // _cap while bytes may be appended in place, 0 when frozen or borrowed.
    uint64_t _room = 0;
    // The bytes from _base on: those of _own, or the borrowed ones.
    const char* _data = nullptr;
    uint64_t _size = 0;
    uint64_t _base = 0;
    uint64_t _trim_pending = 0;
    const Stream* _origin = nullptr;
    uint64_t _origin_offset = 0;
    bool _frozen = false;
    bool _borrowed = false;
};

namespace stream {

// A position in a stream: its absolute offset. Units keep several per
// element, so it holds nothing else; the view it is used with names the
// stream.
class SafeConstIterator {
public:
    SafeConstIterator() = default;
    SafeConstIterator(const Stream*, uint64_t offset) : _offset(offset) {}
    uint64_t offset() const { return _offset; }
    bool operator==(const SafeConstIterator& o) const { return _offset == o._offset; }
    SafeConstIterator operator+(uint64_t n) const { return {nullptr, _offset + n}; }

private:
    uint64_t _offset = 0;
};

// An optional position in the size of one: a unit's internal positions
// (where it began, where it is, where a hook asks it to go on) are kept
// for every element of a list. No stream reaches the offset it uses as
// "unset".
class OptionalIterator {
public:
    using value_type = SafeConstIterator;
    OptionalIterator() = default;
    OptionalIterator(const SafeConstIterator& i) : _i(i) {} // NOLINT: set from a position
    OptionalIterator& operator=(const SafeConstIterator& i) {
        _i = i;
        return *this;
    }
    explicit operator bool() const { return _i.offset() != unset; }
    bool has_value() const { return _i.offset() != unset; }
    const SafeConstIterator& operator*() const { return _i; }
    const SafeConstIterator* operator->() const { return &_i; }
    void reset() { _i = SafeConstIterator(nullptr, unset); }

private:
    static constexpr uint64_t unset = ~uint64_t(0);
    SafeConstIterator _i{nullptr, unset};
};

class View {
public:
    View() = default;
    // An open view grows as the stream grows; a closed one ends at `end`.
    View(const Stream* s, uint64_t begin, std::optional<uint64_t> end = {})
        : _stream(s), _begin(begin), _end(end ? *end : open) {}

    const Stream* stream() const { return _stream; }
    uint64_t offset() const { return _begin; }
    SafeConstIterator begin() const { return {_stream, _begin}; }
    std::optional<uint64_t> endOffset() const {
        if ( _end == open )
            return {};
        return _end;
    }
    bool isOpenEnding() const { return _end == open; }

    // Bytes available now.
    uint64_t size() const {
        if ( ! _stream )
            return 0;
        uint64_t e = _stream->endOffset();
        if ( _end < e )
            e = _end;
        return e > _begin ? e - _begin : 0;
    }

    // True when no byte beyond those available can ever arrive.
    bool isComplete() const {
        if ( ! _stream )
            return true;
        if ( _end != open && _stream->endOffset() >= _end )
            return true;
        return _stream->isFrozen();
    }

    const uint8_t* data() const { return _stream->at(_begin); }
    std::string_view chars() const { return {reinterpret_cast<const char*>(data()), size()}; }
    uint8_t operator[](uint64_t i) const { return data()[i]; }

    View advance(uint64_t n) const { return View(_stream, _begin + n, _end, Raw{}); }
    View advanceTo(uint64_t offset) const { return View(_stream, offset, _end, Raw{}); }
    View advanceTo(const SafeConstIterator& i) const { return advanceTo(i.offset()); }
    // The first n bytes of this view, as a closed view.
    View limit(uint64_t n) const {
        uint64_t e = _begin + n;
        if ( _end < e )
            e = _end;
        return View(_stream, _begin, e, Raw{});
    }

    // Copies n available bytes (n <= size()).
    Bytes bytes(uint64_t n) const { return Bytes(reinterpret_cast<const char*>(data()), n); }

    bool operator==(const View& o) const { return _stream == o._stream && _begin == o._begin && _end == o._end; }

private:
    // The end of an open view: no offset reaches it.
    static constexpr uint64_t open = ~uint64_t(0);
    struct Raw {};
    View(const Stream* s, uint64_t begin, uint64_t end, Raw) : _stream(s), _begin(begin), _end(end) {}

    const Stream* _stream = nullptr;
    uint64_t _begin = 0;
    uint64_t _end = open;
};

} // namespace stream

inline stream::View Stream::view() const { return stream::View(this, _base); }

} // namespace hilti::rt
