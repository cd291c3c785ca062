/*
 * Finds parsed fields and registered parsers by name with linear scans in which the first match
 * wins, and sets up the global state that holds the parser list.
 */
#include "spicy/rt/parser.h"

#include <fmt/format.h>

namespace spicy::rt {

ContextMismatch::ContextMismatch(const std::string& expected, const std::string& got)
    : hilti::rt::UsageError(
          fmt::format("context mismatch between related units: expected {}, but got {}", expected, got)) {}

// `*type` is written when the name matches; an unbound unit or unknown name gives nullptr and
// leaves it as it was.
const void* ParsedUnit::field(std::string_view name, const hilti::rt::TypeInfo** type) const {
    if ( ! _ti || ! _unit )
        return nullptr;
    for ( const auto& f : _ti->fields )
        if ( f.name == name ) {
            if ( type )
                *type = f.type;
            return f.get(_unit.get());
        }
    return nullptr;
}

namespace detail {

GlobalState* __global_state = nullptr;

// The state is built on the first call; later calls return that same object.
GlobalState* createGlobalState() {
    static GlobalState state;
    __global_state = &state;
    return __global_state;
}

} // namespace detail

const std::vector<const Parser*>& parsers() { return detail::globalState()->parsers; }

const Parser* lookupParser(std::string_view name) {
    for ( const auto* p : parsers() )
        if ( p->name == name )
            return p;
    return nullptr;
}

} // namespace spicy::rt
