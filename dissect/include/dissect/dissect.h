/* Finds the innermost Ethernet frame of an encapsulated packet. */
#ifndef DISSECT_DISSECT_H
#define DISSECT_DISSECT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Walks the encapsulations of the Ethernet frame at `pkt` (VLAN/QinQ tags,
 * VN-tag, PPPoE, MPLS and pseudowires, IP-in-IP, GRE with ERSPAN and PPP,
 * VXLAN, Geneve, MPLS-in-UDP).
 *
 * On return `*frame_offset` is the offset of the innermost Ethernet header
 * found and `*stop_offset` the offset of the next byte the walk would have
 * read. For a frame of fewer than 14 bytes (or a null `pkt`) `*stop_offset`
 * is 0 and `*frame_offset` is left as the caller set it. A truncated header
 * ends the walk with both results as far as it got, so `*stop_offset` may lie
 * beyond `pkt_len` when a header claimed more bytes than were captured; no
 * byte at or beyond `pkt_len` is read.
 *
 * Stateless, reentrant and allocation-free; both out-pointers must be valid.
 */
void get_inner_frame_offset(const uint8_t *pkt, uint32_t pkt_len,
                            uint32_t *frame_offset, uint32_t *stop_offset);

#ifdef __cplusplus
}
#endif

#endif
