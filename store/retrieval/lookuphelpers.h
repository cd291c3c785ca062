// The helper threads of the process's lookups: one pool for the per-day
// steps of every finder's lookups, one for the checks of the archive
// members a lookup names. Each is made on first use (the finders make them
// when they start, before the first request) and never torn down.
#pragma once

#include "base/helperpool.h"

namespace retrieval {

// With the lookup's own thread, one lookup asks 16 days (or checks 16
// members) at once.
inline constexpr int kLookupHelpers = 15;

base::HelperPool& LookupHelpers();
base::HelperPool& MemberCheckHelpers();

}  // namespace retrieval
