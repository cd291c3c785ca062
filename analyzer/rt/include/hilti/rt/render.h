// Text rendering of values by their descriptors: units as
// "[$name=value, ...]", enums as "Name::Label", unset optionals as
// "(not set)", lists as "[a, b]", bytes as b"..." (renderBytes). In a debug
// line a list of units whose descriptor has `lines_apart` shows as "[...]":
// each of them has written its own lines before it, as it completed.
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
// The stream of the debug line being rendered, set while one is: a long
// byte string's text goes there, renderBytes writing what `out` holds, then
// the string's text a piece at a time, and leaving the closing quote in
// `out`, so a debug line costs no copy of a long field's text; and a list
// of units with `lines_apart` shows as "[...]".
extern thread_local std::ostream* render_spill;
} // namespace detail

// True when a label other than Undef carries the value.
bool enumHasLabel(int64_t value, const TypeInfo* ti);

} // namespace hilti::rt
