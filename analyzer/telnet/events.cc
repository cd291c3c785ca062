/*
 * Turns parsed Telnet and TN3270 units into host events. bindEventHandlers looks up each entry of
 * eventNames and stores the handler at the same index of eventHandlerSlots; a raiser later picks
 * that slot through Slot, so names, slots and enumerators must share one order. Raisers unwrap a
 * unit's optional fields with set, which throws UnsetOptional for an unset one, or with orEmpty,
 * and hand the values to raise. Where a raiser tests handled first, an unset field goes unnoticed
 * as long as the event has no handler.
 */
#include "events.h"

#include "zeek/spicy/rt.h"

namespace Telnet {

// The position is the slot number: entry 6, Telnet::data, is what the enumerator Data reaches.
// Moving an entry without its enumerator would send values to another event's handler.
const std::array<const char*, num_events> eventNames = {
    "Telnet::control_code",
    "Telnet::sub_option",
    "Telnet::terminal_type",
    "Telnet::terminal_speed",
    "Telnet::x_display_location",
    "Telnet::environ_value",
    "Telnet::data",
    "Telnet::tn3270_orig",
    "Telnet::tn3270_resp",
    "Telnet::tn3270_order",
    "Telnet::tn3270_order_sf",
    "Telnet::tn3270_order_sfe",
    "Telnet::tn3270_order_sa",
    "Telnet::tn3270_order_sba",
    "Telnet::tn3270_order_mf",
    "Telnet::tn3270_order_ra",
    "Telnet::tn3270_order_eua",
    "Telnet::tn3270_order_ge",
    "Telnet::tn3270_data",
    "Telnet::tn3270e_header",
    "Telnet::telnet_tn3270e_suboption_functions",
    "Telnet::telnet_tn3270e_suboption_device_type",
    "Telnet::telnet_tn3270e_reject_reason",
};

std::array<zeek::EventHandlerPtr, num_events> eventHandlerSlots;

// Runs as the init_globals step of the hooks module; until then the slots are empty and handled()
// is false for them.
void bindEventHandlers(hilti::rt::Context*) {
    for ( size_t i = 0; i < num_events; i++ )
        eventHandlerSlots[i] = zeek::spicy::rt::internal_handler(eventNames[i]);
}

// Counterpart of bindEventHandlers, run as destroy_globals: overwriting the slots drops the
// handlers while the array itself lives on.
void releaseEventHandlers(hilti::rt::Context*) {
    for ( auto& s : eventHandlerSlots )
        s = zeek::EventHandlerPtr();
}

namespace {

// The values count up from 0 in step with eventNames, ending with RejectReason at 22, the last
// index when num_events is 23.
enum Slot : size_t {
    ControlCode,
    SubOption,
    TerminalType,
    TerminalSpeed,
    XDisplayLocation,
    EnvironValue,
    Data,
    TN3270OrigEv,
    TN3270RespEv,
    TN3270OrderEv,
    TN3270OrderSFEv,
    TN3270OrderSFEEv,
    TN3270OrderSAEv,
    TN3270OrderSBAEv,
    TN3270OrderMFEv,
    TN3270OrderRAEv,
    TN3270OrderEUAEv,
    TN3270OrderGEEv,
    TN3270DataEv,
    TN3270EHeaderEv,
    Functions,
    DeviceType,
    RejectReason,
};

// Kept out of line and cold so that the inlined set() costs its callers only a test and a call.
[[noreturn, gnu::noinline, gnu::cold]] void throwUnset() { throw hilti::rt::UnsetOptional("unset optional value"); }

// A field the event reads without a fallback must be set.
template<typename T>
inline const T& set(const std::optional<T>& f) {
    if ( ! f ) [[unlikely]]
        throwUnset();
    return *f;
}

inline const InBytes& set(const OptIn& f) {
    if ( ! f ) [[unlikely]]
        throwUnset();
    return *f;
}

// For fields that may rightly be absent. The empty value is static because a reference to it is
// returned.
const InBytes& orEmpty(const OptIn& f) {
    static const InBytes empty;
    return f ? *f : empty;
}

template<typename... T>
void raise(Slot s, const T&... values) {
    zeek::spicy::rt::raise(eventHandlerSlots[s], values...);
}

// Lets a raiser skip unwrapping and converting fields for an event without a handler.
bool handled(Slot s) { return static_cast<bool>(eventHandlerSlots[s]); }

} // namespace

bool environValueEventHandled() { return handled(EnvironValue); }
bool dataEventHandled() { return handled(Data); }

// Covers slots 9 to 18, the orders and their character data. An order event missing from this test
// would be lost whenever it is the only one handled, as the caller then skips the raisers.
bool tn3270OrderEventsHandled() {
    // Asked once per order list: the slots are tested without a branch each.
    return handled(TN3270OrderEv) | handled(TN3270OrderSFEv) | handled(TN3270OrderSFEEv) | handled(TN3270OrderSAEv) |
           handled(TN3270OrderSBAEv) | handled(TN3270OrderMFEv) | handled(TN3270OrderRAEv) | handled(TN3270OrderEUAEv) |
           handled(TN3270OrderGEEv) | handled(TN3270DataEv);
}

// Keeps the order of the attributes. One unset type or value throws, and since the raisers convert
// before they raise, no event goes out with a partial list.
hilti::rt::Vector<AttributePair> convertTN3270Attributes(const hilti::rt::Vector<TN3270Attribute>& attributes) {
    hilti::rt::Vector<AttributePair> out;
    out.reserve(attributes.size());
    for ( const auto& a : attributes )
        out.emplace_back(set(a.attrib_type), set(a.attrib_value));
    return out;
}

// SB raises nothing here, because its sub-option has been parsed by then and raised its own
// events. The set() in the test also makes the later *u.code valid.
void raiseControlCode(const TelnetControlCode& u) {
    if ( set(u.code) == TelnetCode::SB )
        return;
    raise(ControlCode, *u.code, u.option_code);
}

void raiseSubOption(const TelnetSubOption& u) {
    switch ( set(u.subcommand) ) {
        case TelnetOptionCode::TerminalType:
        case TelnetOptionCode::TerminalSpeed:
        case TelnetOptionCode::XDisplayLocation:
        // These four have raisers of their own. TN3270E is not among them, so it raises this
        // general event as well as its specific ones, with an empty payload because its parser
        // fills u.tn3270e instead.
        case TelnetOptionCode::NewEnvironmentOption: return;
        default: break;
    }
    raise(SubOption, *u.subcommand, orEmpty(u.payload));
}

// The parser reads a payload only when the action is Is, so testing the action first keeps
// set(u.payload) from throwing on any other. The action itself must be set even without a handler.
void raiseTerminalType(const TelnetTerminalType& u) {
    if ( set(u.action) == TelnetAction::Is && handled(TerminalType) )
        raise(TerminalType, set(u.payload));
}

void raiseTerminalSpeed(const TelnetTerminalSpeed& u) {
    if ( set(u.action) == TelnetAction::Is && handled(TerminalSpeed) )
        raise(TerminalSpeed, set(u.payload));
}

void raiseXDisplayLocation(const TelnetXDisplayLocation& u) {
    if ( set(u.action) == TelnetAction::Is && handled(XDisplayLocation) )
        raise(XDisplayLocation, set(u.payload));
}

void raiseEnvironValue(const TelnetEnvironValue& u) {
    if ( handled(EnvironValue) )
        raise(EnvironValue, set(u.env_type), set(u.env_value));
}

// The data events, by far the most frequent, keep their raise inlined,
// whichever other events raise texts too.
[[gnu::flatten]] void raiseDataPayload(const InBytes& unescaped) { raise(Data, unescaped); }

// Tests the raw payload but sends the un-escaped one. A TN3270-mode element or one that covers no
// byte raises nothing.
[[gnu::flatten]] void raiseData(const TelnetData& u) {
    if ( u.plain_mode && u.payload && ! u.payload->empty() )
        raise(Data, u.unescaped_payload);
}

void raiseTN3270Orig(const TN3270OrigMessage& u) {
    if ( handled(TN3270OrigEv) )
        raise(TN3270OrigEv, set(u.aid));
}

void raiseTN3270Resp(const TN3270RespMessage& u) {
    if ( handled(TN3270RespEv) )
        raise(TN3270RespEv, set(u.command_code));
}

void raiseTN3270Order(const TN3270Order& u) {
    if ( handled(TN3270OrderEv) )
        raise(TN3270OrderEv, set(u.order_type));
}

void raiseTN3270OrderSF(const TN3270OrderSF& u) {
    if ( handled(TN3270OrderSFEv) )
        raise(TN3270OrderSFEv, set(u.attrib));
}

void raiseTN3270OrderSFE(const TN3270OrderSFE& u) {
    if ( handled(TN3270OrderSFEEv) )
        raise(TN3270OrderSFEEv, convertTN3270Attributes(set(u.attributes)));
}

void raiseTN3270OrderSA(const TN3270OrderSA& u) {
    if ( ! handled(TN3270OrderSAEv) )
        return;
    // Tested by hand because the field holds a reference to the attribute: below, the first star
    // opens the optional and the second follows the reference.
    if ( ! u.attrib )
        throw hilti::rt::UnsetOptional("unset optional value");
    const auto& a = **u.attrib;
    raise(TN3270OrderSAEv, set(a.attrib_type), set(a.attrib_value));
}

void raiseTN3270OrderSBA(const TN3270OrderSBA& u) {
    if ( handled(TN3270OrderSBAEv) )
        raise(TN3270OrderSBAEv, set(u.buffer_address));
}

void raiseTN3270OrderMF(const TN3270OrderMF& u) {
    if ( handled(TN3270OrderMFEv) )
        raise(TN3270OrderMFEv, convertTN3270Attributes(set(u.attributes)));
}

void raiseTN3270OrderRA(const TN3270OrderRA& u) {
    if ( handled(TN3270OrderRAEv) )
        raise(TN3270OrderRAEv, set(u.stop_address), set(u.char_to_be_repeated));
}

void raiseTN3270OrderEUA(const TN3270OrderEUA& u) {
    if ( handled(TN3270OrderEUAEv) )
        raise(TN3270OrderEUAEv, set(u.stop_address));
}

void raiseTN3270OrderGE(const TN3270OrderGE& u) {
    if ( handled(TN3270OrderGEEv) )
        raise(TN3270OrderGEEv, set(u.character_code));
}

// An unset or empty run of data is passed over silently, where other raisers would throw for an
// unset field.
void raiseTN3270Data(const TN3270OrderDataContent& u) {
    if ( u.data && ! u.data->empty() )
        raise(TN3270DataEv, *u.data);
}

void raiseTN3270EHeader(const TN3270E_Header& u) {
    if ( handled(TN3270EHeaderEv) )
        raise(TN3270EHeaderEv, set(u.data_type), set(u.request_flag), set(u.response_flag), set(u.seq_number),
              set(u.payload));
}

// Called for every TN3270E sub-option that parses, whatever its first byte; functions is filled
// only when that byte is Functions, hence the test before set().
void raiseTelnetTN3270ESuboptionFunctions(const TelnetTN3270ESubOption& u) {
    if ( set(u.first_byte) == TN3270E::Functions && handled(Functions) )
        raise(Functions, set(u.functions));
}

// The resource and the associated device are filled only if their keyword was matched in the body,
// so a request without them reports empty texts instead of throwing.
void raiseTelnetTN3270ESuboptionDeviceType(const TelnetTN3270EDeviceType& u) {
    if ( handled(DeviceType) )
        raise(DeviceType, u.is_request, orEmpty(u.device_type), orEmpty(u.connect_resource),
              orEmpty(u.associate_device));
}

void raiseTelnetTN3270ERejectReason(const TelnetTN3270ERejectReason& u) {
    if ( handled(RejectReason) )
        raise(RejectReason, set(u.reason));
}

} // namespace Telnet
