#include "hilti/rt/stream.h"

namespace hilti::rt {

void Stream::trim(uint64_t offset) {
    if ( offset <= _base )
        return;
    if ( offset > endOffset() )
        offset = endOffset();
    // Erasing moves the remaining bytes; do it only once the released part is
    // at least as large as what stays, so trimming stays linear overall.
    _trim_pending = offset;
    uint64_t released = _trim_pending - _base;
    if ( released >= _buf.size() - released || released >= (1u << 20) ) {
        _buf.erase(0, released);
        _base = _trim_pending;
    }
}

} // namespace hilti::rt
