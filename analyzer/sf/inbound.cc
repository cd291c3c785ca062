// The parsers and descriptors of the inbound structured-field units: every
// unit's parse is its schema (inbound.h); the order list of Inbound 3270DS
// is handed to the order-list parser of the TN3270 records.
#include "inbound.h"

#include "descriptors.h"
#include "telnet.h"

namespace Telnet {

namespace {
Inbound3270DSOrderParser order_parser = nullptr;
} // namespace

void setInbound3270DSOrderParser(Inbound3270DSOrderParser parser) { order_parser = parser; }

View parseInbound3270DSData(TN3270Inbound3270DS& unit, View cur) {
    // HOOK (TN3270 records and orders): the order-list parser fills `data`
    // element by element, raising the order and character-data events.
    return sf::parseOrdersOrRaw(unit, order_parser, cur);
}

TELNET_SF_INBOUND_UNITS(TELNET_SF_DEFINE_PARSER)
TELNET_SF_INBOUND_PARAMETER_UNITS(TELNET_SF_DEFINE_PARAMETER_PARSER)
TELNET_SF_INBOUND_UNITS(TELNET_SF_DEFINE_DESCRIPTORS)
TELNET_SF_INBOUND_PARAMETER_UNITS(TELNET_SF_DEFINE_PARAMETER_DESCRIPTOR)

} // namespace Telnet
