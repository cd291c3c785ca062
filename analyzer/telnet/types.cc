#include "telnet.h"

namespace Telnet {

hilti::rt::TypeTable& typeTable() {
    static hilti::rt::TypeTable table;
    return table;
}

namespace {
template<typename... T>
void build() {
    (typeOf<T>(), ...);
}
} // namespace

std::vector<const hilti::rt::TypeInfo*> enumerationTypes() {
#define TELNET_ENUM_TYPE(N) typeOf<N>(),
    return {TELNET_ENUMS(TELNET_ENUM_TYPE)};
#undef TELNET_ENUM_TYPE
}

void buildTypeDescriptors() {
#define TELNET_ENUM_BUILD(N) typeOf<N>();
    TELNET_ENUMS(TELNET_ENUM_BUILD)
#undef TELNET_ENUM_BUILD
    build<StateInfo, TN3270, TN3270Attribute, TN3270E_Header, TN3270Order, TN3270OrderData, TN3270OrderDataContent,
          TN3270OrderEUA, TN3270OrderGE, TN3270OrderMF, TN3270OrderRA, TN3270OrderSA, TN3270OrderSBA, TN3270OrderSF,
          TN3270OrderSFE, TN3270Orig, TN3270OrigMessage, TN3270Resp, TN3270RespMessage, TN3270StructuredField,
          TN3270StructuredFieldPayload, TN3270WriteCommand, TelnetControlCode, TelnetData, TelnetDataBlock,
          TelnetDataOrig, TelnetDataResp, TelnetEnvironValue, TelnetNewEnvironOption, TelnetSubOption,
          TelnetTN3270EDeviceType, TelnetTN3270ERejectReason, TelnetTN3270ESubOption, TelnetTerminalSpeed,
          TelnetTerminalType, TelnetXDisplayLocation>();
    // The structured-field units of every family, nested units included.
#define TELNET_SF_BUILD_UNIT(type, member, unit) typeOf<unit>();
#define TELNET_SF_BUILD_PARAMETER_UNIT(unit) typeOf<unit>();
    TELNET_SF_ALL_UNITS(TELNET_SF_BUILD_UNIT)
    TELNET_SF_ALL_PARAMETER_UNITS(TELNET_SF_BUILD_PARAMETER_UNIT)
#undef TELNET_SF_BUILD_UNIT
#undef TELNET_SF_BUILD_PARAMETER_UNIT
}

} // namespace Telnet
