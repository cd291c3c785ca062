// The parsers of the outbound structured-field units: every unit's parse is
// its schema (outbound.h); the order list of Outbound 3270DS is handed to the
// order-list parser of the TN3270 records. The units' descriptors are
// compiled here too, beside the schemas they come from; the module builds
// them at load, through the unit tables.
#include "outbound.h"

#include "descriptors.h"
#include "telnet.h"

namespace Telnet {

namespace {
Outbound3270DSOrderParser order_parser = nullptr;
} // namespace

void setOutbound3270DSOrderParser(Outbound3270DSOrderParser parser) { order_parser = parser; }

View parseOutbound3270DSData(TN3270Outbound3270DS& unit, View cur) {
    // HOOK (TN3270 records and orders): the order-list parser fills `data`
    // element by element, raising the order and character-data events.
    return sf::parseOrdersOrRaw(unit, order_parser, cur);
}

TELNET_SF_OUTBOUND_UNITS(TELNET_SF_DEFINE_PARSER)
TELNET_SF_OUTBOUND_PARAMETER_UNITS(TELNET_SF_DEFINE_PARAMETER_PARSER)
TELNET_SF_OUTBOUND_UNITS(TELNET_SF_DEFINE_DESCRIPTORS)
TELNET_SF_OUTBOUND_PARAMETER_UNITS(TELNET_SF_DEFINE_PARAMETER_DESCRIPTOR)

} // namespace Telnet
