// The parsers and descriptors of the first query replies: every unit's parse
// is its schema (replies.h); the character-set descriptors are cut by `dl`.
#include "replies.h"

#include "descriptors.h"
#include "telnet.h"

namespace Telnet {

View parseCharSetDescriptors(TN3270QueryReplyCharSets& unit, View cur) {
    auto& list = unit.char_set_descriptors.emplace();
    const uint64_t n = *unit.dl;
    while ( ! spicy::rt::detail::atEod(cur) ) {
        if ( cur.size() < n )
            // Fails with the text of a sized field that runs past the end.
            (void)spicy::rt::parseBytes(cur, n);
        // A `dl` of 0 gives an empty input, on which the descriptor fails at
        // its first field, so the loop always moves on or ends.
        View own(cur.stream(), cur.offset(), cur.offset() + n);
        TN3270QueryReplyCharSetDescriptor d;
        d.ms = unit.flags1->ms;
        d.ch2 = unit.flags1->ch2;
        d.gf = unit.flags1->gf;
        sf::parseUnit(d, own);
        list.push_back(std::move(d));
        cur = cur.advance(n);
    }
    return cur;
}

TELNET_SF_QUERY_REPLY_UNITS(TELNET_SF_DEFINE_PARSER)
TELNET_SF_QUERY_REPLY_PARAMETER_UNITS(TELNET_SF_DEFINE_PARAMETER_PARSER)
TELNET_SF_QUERY_REPLY_UNITS(TELNET_SF_DEFINE_DESCRIPTORS)
TELNET_SF_QUERY_REPLY_PARAMETER_UNITS(TELNET_SF_DEFINE_PARAMETER_DESCRIPTOR)

} // namespace Telnet
