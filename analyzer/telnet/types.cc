// The module's descriptors: the one place where the field lists of its
// structs and units are compiled into the type table.
#include "descriptors.h"
#include "telnet.h"

namespace Telnet {

hilti::rt::TypeTable& typeTable() {
    static hilti::rt::TypeTable table;
    return table;
}

#define TELNET_TYPE_OF(T) template const hilti::rt::TypeInfo* typeOf<T>();
#define TELNET_TYPE_OF_UNIT(type, member, unit) TELNET_TYPE_OF(unit)
TELNET_ENUMS(TELNET_TYPE_OF)
TELNET_CORE_TYPES(TELNET_TYPE_OF)
TELNET_SF_ALL_UNITS(TELNET_TYPE_OF_UNIT)
TELNET_SF_ALL_PARAMETER_UNITS(TELNET_TYPE_OF)
#undef TELNET_TYPE_OF
#undef TELNET_TYPE_OF_UNIT

std::vector<const hilti::rt::TypeInfo*> enumerationTypes() {
#define TELNET_ENUM_TYPE(N) typeOf<N>(),
    return {TELNET_ENUMS(TELNET_ENUM_TYPE)};
#undef TELNET_ENUM_TYPE
}

void buildTypeDescriptors() {
#define TELNET_BUILD(T) typeOf<T>();
#define TELNET_BUILD_UNIT(type, member, unit) typeOf<unit>();
    TELNET_ENUMS(TELNET_BUILD)
    TELNET_CORE_TYPES(TELNET_BUILD)
    // The structured-field units of every family, nested units included.
    TELNET_SF_ALL_UNITS(TELNET_BUILD_UNIT)
    TELNET_SF_ALL_PARAMETER_UNITS(TELNET_BUILD)
#undef TELNET_BUILD
#undef TELNET_BUILD_UNIT
}

} // namespace Telnet
