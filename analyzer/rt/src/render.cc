/*
 * Renders runtime values as text by walking a value and its type information side by side;
 * render() appends to `out` and calls itself for fields, elements and referenced values. When the
 * thread's render_spill is set, renderBytes() writes long strings to that stream in pieces and
 * empties `out` as it goes. Text then leaves in order, and whatever remains in `out` at the end
 * has to follow it to the same stream.
 */
#include "hilti/rt/render.h"

#include <fmt/format.h>

#include <ostream>

namespace hilti::rt {

using type_info::Tag;

namespace {
std::string_view shortName(const TypeInfo* ti) {
    // The view refers to the type's own string; "A::B::C" is cut to "C", and a name without "::"
    // stays whole.
    std::string_view n = ti->id ? std::string_view(*ti->id) : std::string_view(ti->display);
    if ( auto i = n.rfind("::"); i != std::string_view::npos )
        n.remove_prefix(i + 2);
    return n;
}
} // namespace

namespace {
// The text of a byte string between its quotes: the escapes of
// escapeBytes, and \" for a double quote.
void renderBytesText(std::string_view b, std::string& out) {
    size_t from = 0;
    for ( size_t i = b.find('"'); i != std::string_view::npos; i = b.find('"', from) ) {
        escapeBytes(b.substr(from, i - from), out);
        // Appended directly, so that this backslash does not pass through escapeBytes() itself.
        out += "\\\"";
        from = i + 1;
    }
    escapeBytes(b.substr(from), out);
}

// Both the length up to which a string is rendered in one go and the number of input bytes per
// piece beyond it.
constexpr size_t spill_piece = size_t(64) << 10;
} // namespace

thread_local std::ostream* detail::render_spill = nullptr;

void renderBytes(std::string_view b, std::string& out) {
    std::ostream* spill = detail::render_spill;
    if ( ! spill || b.size() <= spill_piece ) {
        // The 3 covers the `b` and both quotes; escapes can still make the string grow further.
        out.reserve(out.size() + b.size() + 3);
        out += "b\"";
        renderBytesText(b, out);
        out += '"';
        return;
    }
    // What `out` holds goes first; each byte's text stands on its own, so
    // the string is rendered a piece at a time.
    out += "b\"";
    // Each turn first writes out the text of the turn before, the first one also what callers had
    // gathered. A string of 150000 bytes is cut at 65536 and 131072, and the text of its last
    // piece goes out after the loop.
    for ( size_t at = 0; at < b.size(); at += spill_piece ) {
        spill->write(out.data(), static_cast<std::streamsize>(out.size()));
        out.clear();
        renderBytesText(b.substr(at, spill_piece), out);
    }
    spill->write(out.data(), static_cast<std::streamsize>(out.size()));
    out.clear();
    out += '"';
}

// A value whose label is "Undef" counts as having none.
bool enumHasLabel(int64_t value, const TypeInfo* ti) {
    for ( const auto& l : ti->labels )
        if ( l.value == value && l.name != "Undef" )
            return true;
    return false;
}

void renderEnum(int64_t value, const TypeInfo* ti, std::string& out) {
    out += shortName(ti);
    out += "::";
    for ( const auto& l : ti->labels )
        if ( l.value == value ) {
            out += l.name;
            return;
        }
    // Shown as unsigned, so an unlabelled -1 appears as 18446744073709551615.
    out += fmt::format("<unknown-{}>", static_cast<uint64_t>(value));
}

void render(const void* v, const TypeInfo* ti, std::string& out) {
    // Has to come before the switch, whose cases read through `v`. Results of the accessors below
    // are passed on unchecked, so a null one ends up here.
    if ( ! v ) {
        out += "(not set)";
        return;
    }
    switch ( ti->tag ) {
        case Tag::Bool: out += *static_cast<const bool*>(v) ? "True" : "False"; return;
        case Tag::Bytes:
            // A type's own bytes_view takes precedence; without one the value is read as a Bytes.
            renderBytes(ti->bytes_view ? ti->bytes_view(v) : static_cast<const Bytes*>(v)->view(), out);
            return;
        case Tag::StreamIterator:
            out += fmt::format("<offset={}>", static_cast<const stream::SafeConstIterator*>(v)->offset());
            return;
        case Tag::UInt8: out += fmt::format("{}", *static_cast<const uint8_t*>(v)); return;
        case Tag::UInt16: out += fmt::format("{}", *static_cast<const uint16_t*>(v)); return;
        case Tag::UInt32: out += fmt::format("{}", *static_cast<const uint32_t*>(v)); return;
        case Tag::UInt64: out += fmt::format("{}", *static_cast<const uint64_t*>(v)); return;
        case Tag::Int64: out += fmt::format("{}", *static_cast<const int64_t*>(v)); return;
        case Tag::Enum: renderEnum(*static_cast<const int64_t*>(v), ti, out); return;
        case Tag::Struct: {
            out += '[';
            bool first = true;
            for ( const auto& f : ti->fields ) {
                // Skipped before the separator is written, so a hidden field leaves no stray
                // comma.
                if ( f.internal )
                    continue;
                if ( ! first )
                    out += ", ";
                first = false;
                out += '$';
                out += f.name;
                out += '=';
                render(f.get(v), f.type, out);
            }
            out += ']';
            return;
        }
        case Tag::Tuple: {
            out += '(';
            for ( size_t i = 0; i < ti->elements.size(); i++ ) {
                if ( i )
                    out += ", ";
                render(ti->elements[i].get(v), ti->elements[i].type, out);
            }
            out += ')';
            return;
        }
        case Tag::Vector: {
            // While spilling, a vector whose element type has lines_apart is reduced to a
            // placeholder and its elements are not visited.
            if ( detail::render_spill && ti->elem->lines_apart ) {
                out += "[...]";
                return;
            }
            out += '[';
            size_t n = ti->size(v);
            for ( size_t i = 0; i < n; i++ ) {
                if ( i )
                    out += ", ";
                render(ti->at(v, i), ti->elem, out);
            }
            out += ']';
            return;
        }
        case Tag::ValueReference:
        case Tag::StrongReference: {
            // A null reference prints as "Null", in contrast to an empty optional, whose null goes
            // through render() and prints as "(not set)".
            const void* p = ti->deref(v);
            if ( ! p )
                out += "Null";
            else
                render(p, ti->elem, out);
            return;
        }
        case Tag::Optional: render(ti->deref(v), ti->elem, out); return;
        case Tag::Exception: out += static_cast<const Exception*>(v)->description(); return;
    }
}

} // namespace hilti::rt
