/*
 * Throws the overflow exception on behalf of the integer code.
 */
#include "hilti/rt/safe_int.h"

namespace hilti::rt::integer {

void throwOverflow() { throw Overflow("integer overflow"); }

} // namespace hilti::rt::integer
