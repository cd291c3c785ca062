#include "hilti/rt/type_info.h"

#include "hilti/rt/types.h"

namespace hilti::rt {

namespace type_info {

namespace {
TypeInfo make(const char* display, Tag tag) {
    TypeInfo ti;
    ti.display = display;
    ti.tag = tag;
    return ti;
}
} // namespace

#define HILTI_RT_BUILTIN(fn, display, tag)                                                                             \
    const TypeInfo* fn() {                                                                                             \
        static const TypeInfo ti = make(display, Tag::tag);                                                            \
        return &ti;                                                                                                    \
    }

HILTI_RT_BUILTIN(bool_, "bool", Bool)
HILTI_RT_BUILTIN(bytes, "bytes", Bytes)
HILTI_RT_BUILTIN(stream_iterator, "iterator<stream>", StreamIterator)
HILTI_RT_BUILTIN(uint8, "uint<8>", UInt8)
HILTI_RT_BUILTIN(uint16, "uint<16>", UInt16)
HILTI_RT_BUILTIN(uint32, "uint<32>", UInt32)
HILTI_RT_BUILTIN(uint64, "uint<64>", UInt64)
HILTI_RT_BUILTIN(int64, "int<64>", Int64)

} // namespace type_info

const TypeInfo* TypeTable::find(std::string_view display) const {
    for ( const auto& ti : _all )
        if ( ti.display == display )
            return &ti;
    return nullptr;
}

} // namespace hilti::rt
