// The parsers and descriptors of the remaining query-reply units: every
// unit's parse is its schema (replies2.h).
#include "replies2.h"

#include "telnet.h"

namespace Telnet {

#define TELNET_SF_DEFINE_PARSER(type, member, unit)                                                                    \
    View parse##unit(unit& u, View cur) { return sf::parseUnit(u, cur); }
#define TELNET_SF_DEFINE_PARAMETER_PARSER(unit)                                                                        \
    View parse##unit(unit& u, View cur) { return sf::parseUnit(u, cur); }
TELNET_SF_QUERY_REPLY2_UNITS(TELNET_SF_DEFINE_PARSER)
TELNET_SF_QUERY_REPLY2_PARAMETER_UNITS(TELNET_SF_DEFINE_PARAMETER_PARSER)

void buildQueryReply2TypeDescriptors() {
#define TELNET_SF_BUILD(type, member, unit) typeOf<unit>();
#define TELNET_SF_BUILD_PARAMETER(unit) typeOf<unit>();
    TELNET_SF_QUERY_REPLY2_UNITS(TELNET_SF_BUILD)
    TELNET_SF_QUERY_REPLY2_PARAMETER_UNITS(TELNET_SF_BUILD_PARAMETER)
}

} // namespace Telnet
