/*
 * Pauses by waiting on the context, so even a zero pause reports one that has ended.
 */
#include "base/delay.h"

namespace base {

Status Delay(const Context& ctx, std::chrono::nanoseconds duration) {
  if (duration.count() <= 0 && !ctx.Done()) return Ok();
  if (!ctx.WaitFor(duration)) return Ok();
  std::optional<Error> why = ctx.Err();
  return Wrap(why ? *why : Cancelled(), "Interrupted");
}

}  // namespace base
