#include "hilti/rt/stream.h"

#include "hilti/rt/reference.h"

namespace hilti::rt {

void detail::throwNullReference() { throw NullReference("attempt to access null reference"); }

void Stream::appendSlow(const char* data, size_t n) {
    if ( _frozen || _borrowed )
        throw RuntimeError("stream object can't be modified after being frozen");
    _buf.append(data, n);
    sync();
}

void Stream::trim(uint64_t offset) {
    if ( offset <= _base )
        return;
    if ( offset > endOffset() )
        offset = endOffset();
    // Erasing moves the remaining bytes; do it only once the released part is
    // at least as large as what stays, so trimming stays linear overall.
    _trim_pending = offset;
    uint64_t released = _trim_pending - _base;
    if ( _borrowed ) {
        _data += released;
        _size -= released;
        _base = _trim_pending;
    }
    else if ( released >= _buf.size() - released || released >= (1u << 20) ) {
        _buf.erase(0, released);
        _base = _trim_pending;
        sync();
    }
}

} // namespace hilti::rt
