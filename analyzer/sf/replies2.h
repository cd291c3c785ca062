// The remaining query replies (Alphanumeric Partitions through Graphic Symbol
// Sets).
// Filled family by family; the payload dispatch includes every table.
#pragma once

#include "schema.h"

namespace Telnet {

// type, payload member, unit
#define TELNET_SF_QUERY_REPLY2_UNITS(X)

// The nested units (parameters, bodies, descriptors) below the top-level ones.
#define TELNET_SF_QUERY_REPLY2_PARAMETER_UNITS(X)

} // namespace Telnet
