// Module Telnet: its type descriptors, constants, connection state and the
// steps its parsers share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "hilti/rt/regexp.h"
#include "hilti/rt/types.h"
#include "spicy/rt/parse.h"

#include "units.h"

namespace Telnet {

// The build's scope identifier: 16 lower-case hexadecimal digits.
extern const char* const buildScope;

// The module's descriptors, built once at load. typeOf is defined in
// descriptors.h and instantiated once per type where the type is described.
hilti::rt::TypeTable& typeTable();
template<typename T>
const hilti::rt::TypeInfo* typeOf();

// The debug line of unit `u` (spicy::rt::printUnitLine), with its type's
// descriptor; nothing is rendered while no debug lines are printed.
template<typename U>
void printLine(const char* name, std::initializer_list<bool> params, const U& u) {
    if ( spicy::rt::printing() )
        spicy::rt::printUnitLine(name, params, &u, typeOf<U>());
}

// The fifteen regular-expression constants, numbered from 1.
inline constexpr int num_constants = 15;
namespace detail {
// Filled at load, before anything parses.
extern const hilti::rt::RegExp* compiled_constants[num_constants];
} // namespace detail
inline const hilti::rt::RegExp& constant(int n) { return *detail::compiled_constants[n - 1]; }

// Load-time step: parser records, constants, descriptors, then the module
// registration. Runs once per load.
void buildTelnetTypeInfo();
void registerTelnetModule();
// Module initialisation, run by the runtime at its start: registers the two
// public parsers.
void initTelnetModule();

// Each pair of 0xFF reduced to one, a lone 0xFF dropped.
Bytes unescapeTelnetData(std::string_view data);

// A new StateInfo, all flags false, as a unit context.
spicy::rt::UnitContext createStateInfoContext();

// End-of-unit state rules.
void updateStateAfterControlCode(StateInfo& state, const TelnetControlCode& cc);
void updateStateAfterTerminalType(StateInfo& state);

// The parser records of the public units (filled by initTelnetModule).
spicy::rt::Parser& parserTelnetDataOrig();
spicy::rt::Parser& parserTelnetDataResp();

// Unit parsers. Each parses at `cur` and returns the view after the unit.
using spicy::rt::View;
View parseTelnetDataBlock(TelnetDataBlock& unit, View cur, StateInfo& state);
// An element whose first byte is still to come takes the mode of `state`
// at the moment it arrives, where a state is given (the block's element);
// otherwise it keeps the one it has.
View parseTelnetData(TelnetData& unit, View cur, const StateInfo* state = nullptr);
View parseTelnetControlCode(TelnetControlCode& unit, View cur, StateInfo& state);
View parseTelnetSubOption(TelnetSubOption& unit, View cur, StateInfo& state);
View parseTelnetTerminalType(TelnetTerminalType& unit, View cur, StateInfo& state);
View parseTelnetTerminalSpeed(TelnetTerminalSpeed& unit, View cur);
View parseTelnetXDisplayLocation(TelnetXDisplayLocation& unit, View cur);
View parseTelnetNewEnvironOption(TelnetNewEnvironOption& unit, View cur);
View parseTelnetEnvironValue(TelnetEnvironValue& unit, View cur);
View parseTelnetTN3270ESubOption(TelnetTN3270ESubOption& unit, View cur);
View parseTelnetTN3270EDeviceType(TelnetTN3270EDeviceType& unit, View cur);
View parseTelnetTN3270ERejectReason(TelnetTN3270ERejectReason& unit, View cur);

// TN3270 units. The record parsers read the bytes they are given as a
// complete input; messages and headers consume it to the end. Their byte
// fields refer into that input; parseTN3270 holds the record's bytes in the
// record itself, so a record's fields live as long as the record.
View parseTN3270(TN3270& unit, View cur, const StateInfo& state);
View parseTN3270E_Header(TN3270E_Header& unit, View cur, bool is_orig);
View parseTN3270OrigMessage(TN3270OrigMessage& unit, View cur);
View parseTN3270RespMessage(TN3270RespMessage& unit, View cur);
View parseTN3270WriteCommand(TN3270WriteCommand& unit, View cur);
List<TN3270StructuredField> parseTN3270StructuredFieldList(std::string_view data, bool is_orig);
View parseTN3270StructuredField(TN3270StructuredField& unit, View cur);
View parseTN3270StructuredFieldPayload(TN3270StructuredFieldPayload& unit, View cur);
// Runs the one case of the payload's type, from right after the type bytes.
View dispatchTN3270StructuredFieldPayload(TN3270StructuredFieldPayload& unit, View cur);
// The order list of an Outbound 3270DS structured field, up to its end.
View parseOutbound3270DSOrders(TN3270Outbound3270DS& unit, hilti::rt::Vector<TN3270OrderData>& data, View cur);
View parseInbound3270DSOrders(TN3270Inbound3270DS& unit, hilti::rt::Vector<TN3270OrderData>& data, View cur);
View parseTN3270OrderData(TN3270OrderData& unit, View cur);
View parseTN3270OrderDataContent(TN3270OrderDataContent& unit, View cur);
View parseTN3270Order(TN3270Order& unit, View cur);
View parseTN3270Attribute(TN3270Attribute& unit, View cur);

// Option productions of WILL, WONT, DO and DONT, and the empty production.
View readWillOption(TelnetControlCode& unit, View cur);
View readWontOption(TelnetControlCode& unit, View cur);
View readDoOption(TelnetControlCode& unit, View cur);
View readDontOption(TelnetControlCode& unit, View cur);
View noCommandOperand(View cur);

// Hooks of the data block and of Telnet data.
void markBlockStart(TelnetDataBlock& unit);
void rewindBlockToStart(TelnetDataBlock& unit);
void setUnescapedData(TelnetDataBlock& block, const hilti::rt::Stream& s, uint64_t start, uint64_t n);
void markDataStart(TelnetData& unit);

} // namespace Telnet
