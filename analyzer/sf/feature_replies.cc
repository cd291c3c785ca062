// The parsers and descriptors of the remaining query-reply units: every
// unit's parse is its schema (feature_replies.h).
#include "feature_replies.h"

#include "descriptors.h"
#include "telnet.h"

namespace Telnet {

TELNET_SF_FEATURE_REPLY_UNITS(TELNET_SF_DEFINE_PARSER)
TELNET_SF_FEATURE_REPLY_PARAMETER_UNITS(TELNET_SF_DEFINE_PARAMETER_PARSER)
TELNET_SF_FEATURE_REPLY_UNITS(TELNET_SF_DEFINE_DESCRIPTORS)
TELNET_SF_FEATURE_REPLY_PARAMETER_UNITS(TELNET_SF_DEFINE_PARAMETER_DESCRIPTOR)

} // namespace Telnet
