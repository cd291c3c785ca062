// The terminal-to-host structured-field units (exception and status reports,
// Inbound 3270DS, text headers, recovery data, type 1 text). Each is parsed
// from the data behind its structured field's ID bytes, as a complete input
// bounded by the structured field; bytes a unit leaves unread are ignored by
// its caller.
//
// This header must stay includable from the module's unit declarations, so it
// only forward-declares the order element it holds.
#pragma once

#include <cstdint>
#include <vector>

#include "enums.h"
#include "schema.h"

namespace Telnet {

using hilti::rt::Bytes;
using spicy::rt::View;

struct TN3270OrderData;

// type, payload member, unit
#define TELNET_SF_INBOUND_UNITS(X)                                                                                     \
    X(0x0080, inbound3270ds, TN3270Inbound3270DS)                                                                      \
    X(0x0F22, exception_status, TN3270ExceptionStatus)                                                                 \
    X(0x0FB1, inbound_text_header, TN3270InboundTextHeader)                                                            \
    X(0x0FC1, type1text, TN3270Type1Text)                                                                              \
    X(0x1031, recoverydata, TN3270RecoveryData)

// The nested units (parameters, bodies, descriptors) below the top-level ones.
#define TELNET_SF_INBOUND_PARAMETER_UNITS(X)                                                                           \
    X(TN3270ExceptionStatusSelfDefiningParameter)                                                                      \
    X(TN3270ExceptionStatusSelfDefiningParameterExceptionCondition)                                                    \
    X(TN3270ExceptionStatusSelfDefiningParameterStatus)

// Exception/Status: fixed bytes, then self-defining parameters. A parameter
// is delimited by its own `len`: one whose id has no case keeps its own
// payload as `data` and the list goes on with the next parameter (taking the
// rest of the list as `data` would hide every parameter behind the first
// unknown one).

struct TN3270ExceptionStatusSelfDefiningParameterExceptionCondition {
    sf::Opt<uint16_t> reserved;
    sf::Opt<uint16_t> excode;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270ExceptionStatusSelfDefiningParameterExceptionCondition,
                   "Telnet::TN3270ExceptionStatusSelfDefiningParameterExceptionCondition", SF_NUM(reserved),
                   SF_NUM(excode))
};

struct TN3270ExceptionStatusSelfDefiningParameterStatus {
    sf::Opt<uint16_t> statcode;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270ExceptionStatusSelfDefiningParameterStatus,
                   "Telnet::TN3270ExceptionStatusSelfDefiningParameterStatus", SF_NUM(statcode))
};

struct TN3270ExceptionStatusSelfDefiningParameter {
    sf::Opt<uint8_t> len;
    sf::Opt<uint8_t> id;
    sf::Opt<Bytes> payload;
    sf::Ref<TN3270ExceptionStatusSelfDefiningParameterExceptionCondition> condition;
    sf::Ref<TN3270ExceptionStatusSelfDefiningParameterStatus> status;
    sf::Opt<Bytes> data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270ExceptionStatusSelfDefiningParameter, "Telnet::TN3270ExceptionStatusSelfDefiningParameter",
                   SF_NUM(len), SF_NUM(id),
                   SF_SIZED(payload, [](const Self& u) { return sf::lengthMinus<uint8_t>(u.len, 2); }),
                   SF_SWITCH([](const Self& u) { return *u.id; }, SF_CASE(1, SF_INNER(condition, payload)),
                             SF_CASE(2, SF_INNER(status, payload)), SF_DEFAULT(SF_INNER_BYTES(data, payload))))
};

struct TN3270ExceptionStatus {
    sf::Opt<uint8_t> partition_id;
    sf::Opt<uint8_t> flags1;
    sf::Opt<uint8_t> flags2;
    sf::Opt<Bytes> self_defining_param_data;
    sf::List<TN3270ExceptionStatusSelfDefiningParameter> self_defining_params;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270ExceptionStatus, "Telnet::TN3270ExceptionStatus", SF_NUM(partition_id), SF_NUM(flags1),
                   SF_NUM(flags2), SF_REST(self_defining_param_data),
                   SF_INNER_LIST(self_defining_params, self_defining_param_data))
};

// Inbound 3270DS: partition, attention identifier and cursor, then orders
// and character data up to the end of the structured field.

struct TN3270Inbound3270DS;

// The order-list parser that fills `data`: it parses TN3270OrderData elements
// until the end of `cur`, appends each completed one and returns the view at
// the end. It belongs to the TN3270 records and orders, which install it at
// load; until then the orders stay raw in `orders_raw` and `data` stays unset.
using Inbound3270DSOrderParser = View (*)(TN3270Inbound3270DS& unit, hilti::rt::Vector<TN3270OrderData>& data, View cur);
void setInbound3270DSOrderParser(Inbound3270DSOrderParser parser);
View parseInbound3270DSData(TN3270Inbound3270DS& unit, View cur);

struct TN3270Inbound3270DS {
    sf::Opt<uint8_t> partition_id;
    sf::Opt<uint8_t> aid;
    sf::Opt<uint16_t> cursor;
    sf::List<TN3270OrderData> data;
    sf::Error __error;
    // Not a field: the order bytes while no order-list parser is installed.
    sf::Opt<Bytes> orders_raw;
    TELNET_SF_UNIT(TN3270Inbound3270DS, "Telnet::TN3270Inbound3270DS", SF_NUM(partition_id), SF_NUM(aid),
                   SF_NUM(cursor), SF_CUSTOM(data, &parseInbound3270DSData))
};

// Inbound Text Header: three reserved bytes after `aid`.
struct TN3270InboundTextHeader {
    sf::Opt<uint8_t> partition_id;
    sf::Opt<uint8_t> aid;
    sf::Opt<uint8_t> lvl;
    sf::Opt<uint16_t> cro;
    sf::Opt<uint16_t> cc;
    sf::Opt<uint16_t> rw;
    sf::Opt<uint16_t> cw;
    sf::Opt<uint16_t> hw;
    sf::Opt<uint16_t> ww;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270InboundTextHeader, "Telnet::TN3270InboundTextHeader", SF_NUM(partition_id), SF_NUM(aid),
                   SF_SKIP(uint8_t), SF_SKIP(uint8_t), SF_SKIP(uint8_t), SF_NUM(lvl), SF_NUM(cro), SF_NUM(cc),
                   SF_NUM(rw), SF_NUM(cw), SF_NUM(hw), SF_NUM(ww))
};

// Recovery Data: a reserved byte, then 22 integers; `spd` is 16 bits wide,
// `horizon` and `checkpoint` 32.
struct TN3270RecoveryData {
    sf::Opt<uint8_t> flags;
    sf::Opt<uint8_t> sld;
    sf::Opt<uint8_t> char_set;
    sf::Opt<uint16_t> vertical;
    sf::Opt<uint16_t> v_offset;
    sf::Opt<uint16_t> v_sequence;
    sf::Opt<uint16_t> v_length;
    sf::Opt<uint16_t> spd;
    sf::Opt<uint32_t> horizon;
    sf::Opt<uint16_t> h_offset;
    sf::Opt<uint16_t> h_sequence;
    sf::Opt<uint16_t> h_length;
    sf::Opt<uint8_t> color;
    sf::Opt<uint8_t> hilite;
    sf::Opt<uint16_t> pages;
    sf::Opt<uint16_t> lines;
    sf::Opt<uint32_t> checkpoint;
    sf::Opt<uint16_t> c_offset;
    sf::Opt<uint16_t> c_sequence;
    sf::Opt<uint16_t> c_seqoff;
    sf::Opt<uint16_t> c_scsoff;
    sf::Opt<uint8_t> prime;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270RecoveryData, "Telnet::TN3270RecoveryData", SF_SKIP(uint8_t), SF_NUM(flags), SF_NUM(sld),
                   SF_NUM(char_set), SF_NUM(vertical), SF_NUM(v_offset), SF_NUM(v_sequence), SF_NUM(v_length),
                   SF_NUM(spd), SF_NUM(horizon), SF_NUM(h_offset), SF_NUM(h_sequence), SF_NUM(h_length),
                   SF_NUM(color), SF_NUM(hilite), SF_NUM(pages), SF_NUM(lines), SF_NUM(checkpoint),
                   SF_NUM(c_offset), SF_NUM(c_sequence), SF_NUM(c_seqoff), SF_NUM(c_scsoff), SF_NUM(prime))
};

// Type 1 Text: the text runs to the end of the structured field.
struct TN3270Type1Text {
    sf::Opt<uint8_t> partition_id;
    sf::Opt<Bytes> data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270Type1Text, "Telnet::TN3270Type1Text", SF_NUM(partition_id), SF_SKIP(uint16_t),
                   SF_REST(data))
};

// Unit parsers, one per unit: parse at `cur`, write the debug line, return
// the view after the unit; and for each table entry its payload case.
TELNET_SF_INBOUND_UNITS(TELNET_SF_DECLARE_PARSER)
TELNET_SF_INBOUND_PARAMETER_UNITS(TELNET_SF_DECLARE_PARAMETER_PARSER)
TELNET_SF_INBOUND_UNITS(TELNET_SF_EXTERN_DESCRIPTORS)
TELNET_SF_INBOUND_PARAMETER_UNITS(TELNET_SF_EXTERN_PARAMETER_DESCRIPTOR)

} // namespace Telnet
