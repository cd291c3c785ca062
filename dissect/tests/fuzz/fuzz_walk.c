/* libFuzzer target: any bytes, any length. ASan catches a read past the
 * input (libFuzzer hands over an exactly sized copy); libFuzzer's -timeout
 * catches a walk that does not end. */
#include "dissect/dissect.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > UINT32_MAX)
    return 0;
  const uint32_t len = (uint32_t)size;
  uint32_t frame = 0xFFFFFFFFu, stop = 0xFFFFFFFFu;
  get_inner_frame_offset(data, len, &frame, &stop);

  if (len < 14) {
    if (stop != 0 || frame != 0xFFFFFFFFu)
      abort();
    return 0;
  }
  /* An inner frame is only taken when its whole header was captured. */
  if ((uint64_t)frame + 14 > len)
    abort();
  /* A cursor may pass the end by a skipped header, but by no more than the
   * longest one: an IPv6 extension header (2048 bytes) claimed at the end. */
  if ((uint64_t)stop > (uint64_t)len + 2048)
    abort();

  uint32_t frame2 = 0, stop2 = 0;
  get_inner_frame_offset(data, len, &frame2, &stop2);
  if (frame2 != frame || stop2 != stop)
    abort();
  return 0;
}
