// The query replies a terminal sends first after a Read Partition Query
// (Summary, Usable Area, Implicit Partition, Character Sets, Color,
// Highlighting, Reply Modes, Auxiliary Device, OEM Auxiliary Device).
// Filled family by family; the payload dispatch includes every table.
#pragma once

#include "schema.h"

namespace Telnet {

// type, payload member, unit
#define TELNET_SF_QUERY_REPLY_UNITS(X)

// The nested units (parameters, bodies, descriptors) below the top-level ones.
#define TELNET_SF_QUERY_REPLY_PARAMETER_UNITS(X)

} // namespace Telnet
