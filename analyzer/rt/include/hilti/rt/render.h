// Text rendering of values by their descriptors: units as
// "[$name=value, ...]", enums as "Name::Label", unset optionals as
// "(not set)", lists as "[a, b]", bytes as b"..." (renderBytes).
#pragma once

#include <iosfwd>
#include <string>

#include "hilti/rt/type_info.h"
#include "hilti/rt/types.h"

namespace hilti::rt {

void render(const void* value, const TypeInfo* ti, std::string& out);

inline std::string render(const void* value, const TypeInfo* ti) {
    std::string s;
    render(value, ti, s);
    return s;
}

// The text form of an enumeration value: "Name::Label", "Name::Undef" for
// -1, "Name::<unknown-N>" for a value without a label. Name is the
// descriptor's name without its module prefix.
void renderEnum(int64_t value, const TypeInfo* ti, std::string& out);

// The text form of a byte string: b"...", with the bytes escaped as
// escapeBytes does and a double quote as \"; b"" when empty.
void renderBytes(std::string_view b, std::string& out);

namespace detail {
// Where a long byte string's text goes while set: renderBytes writes what
// `out` holds, then the string's text a piece at a time, to this stream,
// and leaves the closing quote in `out`; a debug line costs no copy of a
// long field's text that way.
extern thread_local std::ostream* render_spill;
} // namespace detail

// True when a label other than Undef carries the value.
bool enumHasLabel(int64_t value, const TypeInfo* ti);

} // namespace hilti::rt
