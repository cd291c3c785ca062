// The pause between passes of every long-running loop: it ends early, with
// an error, as soon as the loop's context ends.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Success after `duration`, or "Interrupted: <context's error>" (the
// context's error kept as the cause) when the context ends first.
Status Delay(const Context& ctx, std::chrono::nanoseconds duration);

}  // namespace base
