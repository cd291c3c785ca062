// The module's 23 events: their names in installation order, the handler
// slots the host fills at runtime start, and one raiser per event.
#pragma once

#include <array>
#include <cstdint>
#include <tuple>
#include <vector>

#include "units.h"
#include "zeek/event.h"
#include "zeek/spicy/rt.h"

namespace hilti::rt {
struct Context;
}

namespace Telnet {

inline constexpr size_t num_events = 23;
extern const std::array<const char*, num_events> eventNames;

// Empty until bindEventHandlers runs; read by the raisers only.
extern std::array<zeek::EventHandlerPtr, num_events> eventHandlerSlots;
void bindEventHandlers(hilti::rt::Context*);
void releaseEventHandlers(hilti::rt::Context*);

using AttributePair = std::tuple<TN3270AttributeType, uint8_t>;
hilti::rt::Vector<AttributePair> convertTN3270Attributes(const hilti::rt::Vector<TN3270Attribute>& attributes);

void raiseControlCode(const TelnetControlCode& u);
void raiseSubOption(const TelnetSubOption& u);
void raiseTerminalType(const TelnetTerminalType& u);
void raiseTerminalSpeed(const TelnetTerminalSpeed& u);
void raiseXDisplayLocation(const TelnetXDisplayLocation& u);
void raiseEnvironValue(const TelnetEnvironValue& u);
void raiseData(const TelnetData& u);
// The event of a plain-mode line from its un-escaped payload.
void raiseDataPayload(const InBytes& unescaped);
// True when the event of a NEW-ENVIRON item has a handler.
bool environValueEventHandled();
// True when the event of a line of text has a handler.
bool dataEventHandled();
// True when any event of an order or of character data has a handler: an
// order list without one skips its raisers.
bool tn3270OrderEventsHandled();
void raiseTN3270Orig(const TN3270OrigMessage& u);
void raiseTN3270Resp(const TN3270RespMessage& u);
void raiseTN3270Order(const TN3270Order& u);
void raiseTN3270OrderSF(const TN3270OrderSF& u);
void raiseTN3270OrderSFE(const TN3270OrderSFE& u);
void raiseTN3270OrderSA(const TN3270OrderSA& u);
void raiseTN3270OrderSBA(const TN3270OrderSBA& u);
void raiseTN3270OrderMF(const TN3270OrderMF& u);
void raiseTN3270OrderRA(const TN3270OrderRA& u);
void raiseTN3270OrderEUA(const TN3270OrderEUA& u);
void raiseTN3270OrderGE(const TN3270OrderGE& u);
void raiseTN3270Data(const TN3270OrderDataContent& u);
void raiseTN3270EHeader(const TN3270E_Header& u);
void raiseTelnetTN3270ESuboptionFunctions(const TelnetTN3270ESubOption& u);
void raiseTelnetTN3270ESuboptionDeviceType(const TelnetTN3270EDeviceType& u);
void raiseTelnetTN3270ERejectReason(const TelnetTN3270ERejectReason& u);

} // namespace Telnet
