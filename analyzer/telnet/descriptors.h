// The descriptor of a type in the module's table. Each of the module's own
// types is described in one file (see below), and everywhere else typeOf is
// only declared (telnet.h): a unit's field list, its nested types and the
// table code are compiled once, not in every file that prints or inspects a
// unit. A file that declares types of its own (a test's units) includes this
// to describe them.
#pragma once

#include "hilti/rt/types.h"
#include "schema.h"

#include "units.h"

namespace Telnet {

hilti::rt::TypeTable& typeTable();

template<typename T>
const hilti::rt::TypeInfo* typeOf() {
    // Descriptors never move once made; looking one up takes a map search.
    static const hilti::rt::TypeInfo* const ti = typeTable().of<T>();
    return ti;
}

// Where the module's descriptors are made: the enumerations and the core
// units in types.cc; a structured-field family's units in the family's own
// file, beside their parsers, with (for a table entry) the value reference
// that the payload's case member links to.
#define TELNET_DEFINE_TYPE_OF(T) template const hilti::rt::TypeInfo* typeOf<T>();
#define TELNET_SF_DEFINE_DESCRIPTORS(type, member, unit)                                                               \
    TELNET_DEFINE_TYPE_OF(unit) TELNET_DEFINE_TYPE_OF(hilti::rt::ValueReference<unit>)
#define TELNET_SF_DEFINE_PARAMETER_DESCRIPTOR(unit) TELNET_DEFINE_TYPE_OF(unit)

// Made elsewhere, so not here: the enumerations and the core units. (Each
// family header says the same of its own units.)
TELNET_ENUMS(TELNET_EXTERN_TYPE_OF)
TELNET_CORE_TYPES(TELNET_EXTERN_TYPE_OF)

} // namespace Telnet
