#include "dissect/dissect.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/*
 * The walk is a loop over named steps rather than mutual recursion, so that
 * thousands of stacked tags or labels cost no stack at any optimisation level.
 * Every layer either ends the walk or advances the cursor by at least 4 bytes,
 * which bounds the walk by pkt_len / 4 layers.
 *
 * The cursor is kept in 64 bits: headers are skipped by their claimed lengths
 * before the next bounds test, and near the top of a 4 GiB buffer a 32-bit
 * cursor would wrap to a small offset and restart the walk (or pass a bounds
 * test it must fail).
 */

enum step {
  STEP_END,
  STEP_ETH,
  STEP_PPP,
  STEP_MPLS,
  STEP_IPV4,
  STEP_IPV6,
  STEP_IP_PROTO,
};

struct walk {
  const uint8_t *pkt;
  uint64_t len;
  uint64_t frame; /* innermost Ethernet header so far */
  uint64_t cur;   /* next byte to read */
  uint64_t net;   /* last IPv4/IPv6 header entered */
  uint16_t proto; /* Ethernet type, IP protocol or PPP protocol */
};

enum {
  ETH_HLEN = 14,

  ETHERTYPE_IPV4 = 0x0800,
  ETHERTYPE_8021Q = 0x8100,
  ETHERTYPE_IPV6 = 0x86DD,
  ETHERTYPE_MPLS = 0x8847,
  ETHERTYPE_MPLS_MC = 0x8848,
  ETHERTYPE_PPPOE_SESSION = 0x8864,
  ETHERTYPE_8021AD = 0x88A8,
  ETHERTYPE_VNTAG = 0x8926,
  ETHERTYPE_TEB = 0x6558,
  ETHERTYPE_PPP = 0x880B,
  ETHERTYPE_ERSPAN_I_II = 0x88BE,
  ETHERTYPE_ERSPAN_III = 0x22EB,

  PPP_IPV4 = 0x0021,
  PPP_IPV6 = 0x0057,
  PPP_MPLS = 0x0281,
  PPP_MPLS_MC = 0x0283,

  IP_PROTO_HOPOPTS = 0,
  IP_PROTO_IPIP = 4,
  IP_PROTO_UDP = 17,
  IP_PROTO_IPV6 = 41,
  IP_PROTO_FRAGMENT = 44,
  IP_PROTO_GRE = 47,
  IP_PROTO_DSTOPTS = 60,
  IP_PROTO_UDPLITE = 136,
  IP_PROTO_MPLS = 137,

  PORT_VXLAN = 4789,
  PORT_GENEVE = 6081,
  PORT_MPLS_UDP = 6635,

  MPLS_LABEL_IPV4_NULL = 0,
  MPLS_LABEL_IPV6_NULL = 2,
  MPLS_LABEL_GAL = 13,
};

static inline uint16_t rd16(const uint8_t *p) {
  return (uint16_t)((unsigned)p[0] << 8 | p[1]);
}

static inline uint32_t rd32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static inline bool needs(const struct walk *w, uint64_t n) {
  return w->cur + n <= w->len;
}

/* The caller has made sure that at + 14 <= len. */
static inline enum step inner_ethernet(struct walk *w, uint64_t at) {
  w->frame = at;
  w->proto = rd16(w->pkt + at + 12);
  w->cur = at + ETH_HLEN;
  return STEP_ETH;
}

static inline enum step parse_eth_proto(struct walk *w) {
  const uint8_t *p = w->pkt + w->cur;
  switch (w->proto) {
  case ETHERTYPE_8021Q:
  case ETHERTYPE_8021AD:
    if (!needs(w, 4))
      return STEP_END;
    w->proto = rd16(p + 2);
    w->cur += 4;
    return STEP_ETH;
  case ETHERTYPE_VNTAG:
    if (!needs(w, 6))
      return STEP_END;
    w->proto = rd16(p + 4);
    w->cur += 6;
    return STEP_ETH;
  case ETHERTYPE_PPPOE_SESSION:
    if (!needs(w, 8))
      return STEP_END;
    w->proto = rd16(p + 6);
    w->cur += 8;
    return STEP_PPP;
  case ETHERTYPE_MPLS:
  case ETHERTYPE_MPLS_MC:
    return STEP_MPLS;
  case ETHERTYPE_IPV4:
    return STEP_IPV4;
  case ETHERTYPE_IPV6:
    return STEP_IPV6;
  default:
    w->cur = w->frame;
    return STEP_END;
  }
}

static inline enum step parse_ppp_proto(struct walk *w) {
  switch (w->proto) {
  case PPP_IPV4:
    return STEP_IPV4;
  case PPP_IPV6:
    return STEP_IPV6;
  case PPP_MPLS:
  case PPP_MPLS_MC:
    return STEP_MPLS;
  default:
    return STEP_END;
  }
}

static inline enum step parse_mpls(struct walk *w) {
  uint32_t entry;
  do {
    if (!needs(w, 4))
      return STEP_END;
    entry = rd32(w->pkt + w->cur);
    w->cur += 4;
  } while (!(entry & 0x100));

  switch (entry >> 12) {
  case MPLS_LABEL_IPV4_NULL:
    return STEP_IPV4;
  case MPLS_LABEL_IPV6_NULL:
    return STEP_IPV6;
  case MPLS_LABEL_GAL:
    return STEP_END;
  default:
    break;
  }
  /* Other labels say nothing about the payload: guess from its first nibble,
   * where 0 is a pseudowire control word in front of an Ethernet frame. */
  if (!needs(w, 1))
    return STEP_END;
  switch (w->pkt[w->cur] >> 4) {
  case 4:
    return STEP_IPV4;
  case 6:
    return STEP_IPV6;
  case 0:
    if (!needs(w, 4))
      return STEP_END;
    w->cur += 4;
    break;
  default:
    break;
  }
  if (!needs(w, ETH_HLEN))
    return STEP_END;
  return inner_ethernet(w, w->cur);
}

static inline enum step parse_ipv4(struct walk *w) {
  if (!needs(w, 20))
    return STEP_END;
  const uint8_t *p = w->pkt + w->cur;
  unsigned ihl = p[0] & 0x0F;
  if (ihl <= 4)
    return STEP_END;
  w->net = w->cur;
  w->proto = p[9];
  /* Options are skipped unchecked; the next step's bounds test covers them. */
  w->cur += (uint64_t)ihl * 4;
  return STEP_IP_PROTO;
}

static inline enum step parse_ipv6(struct walk *w) {
  if (!needs(w, 40))
    return STEP_END;
  const uint64_t h = w->cur;
  const uint8_t *p = w->pkt + h;
  w->net = h;
  w->cur = h + 40;
  w->proto = p[6];
  /* Only one extension header is skipped; a second one is treated as an
   * ordinary (unknown) protocol. */
  switch (w->proto) {
  case IP_PROTO_HOPOPTS:
  case IP_PROTO_DSTOPTS:
    if (h + 42 > w->len)
      return STEP_END;
    w->proto = p[40];
    w->cur = h + 40 + ((uint64_t)p[41] + 1) * 8;
    break;
  case IP_PROTO_FRAGMENT:
    if (h + 48 > w->len)
      return STEP_END;
    w->proto = p[40];
    w->cur = h + 48;
    break;
  default:
    break;
  }
  return STEP_IP_PROTO;
}

static inline enum step parse_gre(struct walk *w) {
  if (!needs(w, 4))
    return STEP_END;
  const uint8_t *r = w->pkt + w->cur;
  const bool seq = r[0] & 0x10;
  /* Checksum, key, sequence and acknowledgment words, skipped unchecked. */
  unsigned hlen = 4 + ((r[0] & 0x80) ? 4 : 0) + ((r[0] & 0x20) ? 4 : 0) +
                  (seq ? 4 : 0) + ((r[1] & 0x80) ? 4 : 0);
  w->cur += hlen;
  w->proto = rd16(r + 2);

  switch (w->proto) {
  case ETHERTYPE_TEB:
    break;
  case ETHERTYPE_PPP:
    /* HDLC-like address and control bytes, then the PPP protocol. */
    if (!needs(w, 4))
      return STEP_END;
    w->proto = rd16(w->pkt + w->cur + 2);
    w->cur += 4;
    return STEP_PPP;
  case ETHERTYPE_ERSPAN_I_II:
    /* Type I has no sequence number and no ERSPAN header. */
    if (seq) {
      if (!needs(w, 8))
        return STEP_END;
      w->cur += 8;
    }
    break;
  case ETHERTYPE_ERSPAN_III:
    if (!needs(w, 12))
      return STEP_END;
    if (w->pkt[w->cur + 11] & 0x01)
      w->cur += 12 + 8; /* platform-specific sub-header */
    else
      w->cur += 12;
    break;
  default:
    return STEP_ETH;
  }
  if (!needs(w, ETH_HLEN))
    return STEP_END;
  return inner_ethernet(w, w->cur);
}

static inline enum step parse_udp(struct walk *w) {
  if (!needs(w, 8))
    return STEP_END;
  const uint64_t u = w->cur;
  const uint16_t dport = rd16(w->pkt + u + 2);
  w->cur = u + 8;

  switch (dport) {
  case PORT_VXLAN:
    if (!needs(w, 8))
      return STEP_END;
    w->cur = u + 16;
    if (!needs(w, ETH_HLEN))
      return STEP_END;
    return inner_ethernet(w, u + 16);
  case PORT_GENEVE: {
    if (!needs(w, 8))
      return STEP_END;
    const uint8_t *g = w->pkt + u + 8;
    w->cur = u + 8 + 8 + (uint64_t)(g[0] & 0x3F) * 4;
    w->proto = rd16(g + 2);
    if (w->proto != ETHERTYPE_TEB)
      return STEP_ETH;
    if (!needs(w, ETH_HLEN))
      return STEP_END;
    return inner_ethernet(w, w->cur);
  }
  case PORT_MPLS_UDP:
    return STEP_MPLS;
  default:
    w->cur = w->net;
    return STEP_END;
  }
}

static inline enum step parse_ip_proto(struct walk *w) {
  switch (w->proto) {
  case IP_PROTO_IPIP:
    return STEP_IPV4;
  case IP_PROTO_IPV6:
    return STEP_IPV6;
  case IP_PROTO_MPLS:
    return STEP_MPLS;
  case IP_PROTO_GRE:
    return parse_gre(w);
  case IP_PROTO_UDP:
  case IP_PROTO_UDPLITE:
    return parse_udp(w);
  default:
    w->cur = w->net;
    return STEP_END;
  }
}

__attribute__((visibility("default"))) void
get_inner_frame_offset(const uint8_t *pkt, uint32_t pkt_len,
                       uint32_t *frame_offset, uint32_t *stop_offset) {
  *stop_offset = 0;
  if (pkt == NULL || pkt_len <= 13)
    return;

  struct walk w = {
      .pkt = pkt,
      .len = pkt_len,
      .frame = 0,
      .cur = ETH_HLEN,
      .net = 0,
      .proto = rd16(pkt + 12),
  };
  enum step step = STEP_ETH;
  while (step != STEP_END) {
    switch (step) {
    case STEP_ETH:
      step = parse_eth_proto(&w);
      break;
    case STEP_PPP:
      step = parse_ppp_proto(&w);
      break;
    case STEP_MPLS:
      step = parse_mpls(&w);
      break;
    case STEP_IPV4:
      step = parse_ipv4(&w);
      break;
    case STEP_IPV6:
      step = parse_ipv6(&w);
      break;
    case STEP_IP_PROTO:
      step = parse_ip_proto(&w);
      break;
    case STEP_END:
      break;
    }
  }

  /* frame + 14 <= pkt_len always holds; only a cursor past a header that
   * claimed more than was captured can exceed 32 bits. */
  *frame_offset = (uint32_t)w.frame;
  *stop_offset = w.cur > UINT32_MAX ? UINT32_MAX : (uint32_t)w.cur;
}
