// The module's descriptors: its enumerations and core units are described
// here; buildTypeDescriptors makes every descriptor at load, in one order.
#include "descriptors.h"
#include "payload.h"
#include "telnet.h"

namespace Telnet {

hilti::rt::TypeTable& typeTable() {
    static hilti::rt::TypeTable table;
    return table;
}

// The structured-field units' descriptors are made in their families' files.
TELNET_ENUMS(TELNET_DEFINE_TYPE_OF)
TELNET_CORE_TYPES(TELNET_DEFINE_TYPE_OF)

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
