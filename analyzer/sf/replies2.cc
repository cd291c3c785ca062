// The parsers and descriptors of the remaining query-reply units: every
// unit's parse is its schema (replies2.h).
#include "replies2.h"

#include "descriptors.h"
#include "telnet.h"

namespace Telnet {

TELNET_SF_QUERY_REPLY2_UNITS(TELNET_SF_DEFINE_PARSER)
TELNET_SF_QUERY_REPLY2_PARAMETER_UNITS(TELNET_SF_DEFINE_PARAMETER_PARSER)
TELNET_SF_QUERY_REPLY2_UNITS(TELNET_SF_DEFINE_DESCRIPTORS)
TELNET_SF_QUERY_REPLY2_PARAMETER_UNITS(TELNET_SF_DEFINE_PARAMETER_DESCRIPTOR)

} // namespace Telnet
