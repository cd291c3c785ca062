// The terminal-to-host structured-field units (exception and status reports,
// Inbound 3270DS, text headers, recovery data, type 1 text).
// Filled family by family; the payload dispatch includes every table.
#pragma once

#include "schema.h"

namespace Telnet {

// type, payload member, unit
#define TELNET_SF_INBOUND_UNITS(X)

// The nested units (parameters, bodies, descriptors) below the top-level ones.
#define TELNET_SF_INBOUND_PARAMETER_UNITS(X)

} // namespace Telnet
