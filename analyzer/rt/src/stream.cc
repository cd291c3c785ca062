#include "hilti/rt/stream.h"

#include "hilti/rt/pool.h"
#include "hilti/rt/reference.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace hilti::rt {

void detail::throwNullReference() { throw NullReference("attempt to access null reference"); }

void Stream::appendSlow(const char* data, size_t n) {
    if ( _frozen || _borrowed )
        throw RuntimeError("stream object can't be modified after being frozen");
    if ( n == 0 )
        return;
    if ( _cap - _size < n ) {
        size_t cap = std::max<uint64_t>({_cap * 2, _size + n, 64});
        _own = static_cast<char*>(detail::largeGrow(_own, _cap, _size, cap));
        _cap = cap;
        _data = _own;
    }
    std::memcpy(_own + _size, data, n);
    _size += n;
    _room = _cap;
}

void Stream::trim(uint64_t offset) {
    if ( offset <= _base )
        return;
    if ( offset > endOffset() )
        offset = endOffset();
    // Moving the remaining bytes to the front is done only once the released
    // part is at least as large as what stays, so trimming stays linear overall.
    _trim_pending = offset;
    uint64_t released = _trim_pending - _base;
    if ( _borrowed ) {
        _data += released;
        _size -= released;
        _base = _trim_pending;
    }
    else if ( released >= _size - released || released >= (1u << 20) ) {
        std::memmove(_own, _own + released, _size - released);
        _size -= released;
        _base = _trim_pending;
        // After a burst the bytes that remain are few: the buffer shrinks
        // back, so that a connection does not keep its largest size.
        if ( _cap >= (1u << 20) && _size < _cap / 8 ) {
            uint64_t cap = std::max<uint64_t>(std::bit_ceil(_size * 2), 64);
            _own = static_cast<char*>(detail::largeShrink(_own, _cap, _size, cap));
            _cap = cap;
            _data = _own;
            if ( ! _frozen )
                _room = _cap;
        }
    }
}

} // namespace hilti::rt
