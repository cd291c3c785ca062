// The units, records and the connection state of module Telnet, each with
// its fields in declaration order. Parameters of a unit are plain members
// outside the field list.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "hilti/rt/bytes.h"
#include "hilti/rt/exception.h"
#include "hilti/rt/input_bytes.h"
#include "hilti/rt/reference.h"
#include "hilti/rt/stream.h"
#include "hilti/rt/types.h"

#include "enums.h"

namespace Telnet {

using hilti::rt::Bytes;
using Error = hilti::rt::ErrorSlot;
using Iter = hilti::rt::stream::SafeConstIterator;
using Pos = hilti::rt::stream::OptionalIterator;
// Byte fields of the data units, which refer into the direction's stream.
using InBytes = hilti::rt::InputBytes;
using OptIn = hilti::rt::OptionalInputBytes;
template<typename T>
using Ref = hilti::rt::OptionalRef<T>;
template<typename T>
using List = std::optional<hilti::rt::Vector<T>>;
template<typename T>
using Opt = std::optional<T>;

struct StateInfo {
    bool do_eor = false;
    bool do_binary = false;
    bool terminal_type = false;
    bool tn3270 = false;
    bool tn3270e = false;
    Error __error;
    HILTI_RT_STRUCT(StateInfo, "Telnet::StateInfo", do_eor, do_binary, terminal_type, tn3270, tn3270e)
};

// Telnet units, from the public units down.

struct TelnetEnvironValue {
    Opt<NewEvironTypes> env_type;
    Opt<Bytes> env_value;
    Error __error;
    bool is_orig = false;
    HILTI_RT_STRUCT(TelnetEnvironValue, "Telnet::TelnetEnvironValue", env_type, env_value)
};

struct TelnetTerminalType {
    Opt<TelnetAction> action;
    OptIn payload;
    Error __error;
    bool is_orig = false;
    HILTI_RT_STRUCT(TelnetTerminalType, "Telnet::TelnetTerminalType", action, payload)
};

struct TelnetTerminalSpeed {
    Opt<TelnetAction> action;
    OptIn payload;
    Error __error;
    bool is_orig = false;
    HILTI_RT_STRUCT(TelnetTerminalSpeed, "Telnet::TelnetTerminalSpeed", action, payload)
};

struct TelnetXDisplayLocation {
    Opt<TelnetAction> action;
    OptIn payload;
    Error __error;
    bool is_orig = false;
    HILTI_RT_STRUCT(TelnetXDisplayLocation, "Telnet::TelnetXDisplayLocation", action, payload)
};

struct TelnetNewEnvironOption {
    Opt<TelnetAction> action;
    OptIn payload;
    List<TelnetEnvironValue> values;
    Error __error;
    bool is_orig = false;
    // Set where the caller drops the finished unit: it is seen only through
    // its events and debug lines.
    bool dropped = false;
    HILTI_RT_STRUCT(TelnetNewEnvironOption, "Telnet::TelnetNewEnvironOption", action, payload, values)
};

struct TelnetTN3270EDeviceType {
    OptIn device_type;
    Opt<Bytes> connect;
    OptIn connect_resource;
    Opt<Bytes> associate;
    OptIn associate_device;
    Error __error;
    bool is_orig = false;
    bool is_request = false;
    HILTI_RT_STRUCT(TelnetTN3270EDeviceType, "Telnet::TelnetTN3270EDeviceType", device_type, connect,
                    connect_resource, associate, associate_device)
};

struct TelnetTN3270ERejectReason {
    Opt<TN3270EReasonCodes> reason;
    Error __error;
    bool is_orig = false;
    HILTI_RT_STRUCT(TelnetTN3270ERejectReason, "Telnet::TelnetTN3270ERejectReason", reason)
};

struct TelnetTN3270ESubOption {
    Opt<TN3270E> first_byte;
    Opt<TN3270E> second_byte;
    Ref<TelnetTN3270EDeviceType> dev_request;
    Ref<TelnetTN3270EDeviceType> dev_is;
    Ref<TelnetTN3270ERejectReason> dev_reject;
    OptIn functions;
    Error __error;
    bool is_orig = false;
    HILTI_RT_STRUCT(TelnetTN3270ESubOption, "Telnet::TelnetTN3270ESubOption", first_byte, second_byte, dev_request,
                    dev_is, dev_reject, functions)
};

struct TelnetSubOption {
    Opt<TelnetOptionCode> subcommand;
    Ref<TelnetTerminalType> terminal_type;
    Ref<TelnetNewEnvironOption> new_environ_option;
    Ref<TelnetTerminalSpeed> terminal_speed;
    Ref<TelnetXDisplayLocation> x_display_location;
    Ref<TelnetTN3270ESubOption> tn3270e;
    OptIn payload;
    Opt<Bytes> suboption_end;
    Error __error;
    bool is_orig = false;
    // Set where the caller drops the finished unit: it is seen only through
    // its events and debug lines.
    bool dropped = false;
    HILTI_RT_STRUCT(TelnetSubOption, "Telnet::TelnetSubOption", subcommand, terminal_type, new_environ_option,
                    terminal_speed, x_display_location, tn3270e, payload, suboption_end)
};

struct TelnetControlCode {
    Opt<TelnetCode> code;
    TelnetOptionCode option_code = TelnetOptionCode::Undef;
    Opt<TelnetOptionCode> will;
    Opt<TelnetOptionCode> wont;
    Opt<TelnetOptionCode> do_;
    Opt<TelnetOptionCode> dont;
    Ref<TelnetSubOption> sb;
    Error __error;
    bool is_orig = false;
    // Set where the caller drops the finished unit: it is seen only through
    // its events and debug lines.
    bool dropped = false;
    HILTI_RT_STRUCT(TelnetControlCode, "Telnet::TelnetControlCode", code, option_code, will, wont, do_, dont, sb)
};

// A block holds one per line of text, so the members are ordered to pack.
struct TelnetData {
    Iter start;
    uint64_t data_size = 0;
    InBytes unescaped_payload;
    OptIn data;
    OptIn data_no_crlf;
    OptIn ffs;
    OptIn crlfs;
    OptIn payload;
    Pos __begin;
    Pos __position;
    Pos __position_update;
    Error __error;
    bool has_iac = false;
    bool is_orig = false;
    bool plain_mode = false;
    HILTI_RT_STRUCT(TelnetData, "Telnet::TelnetData", start, data_size, has_iac, unescaped_payload, data,
                    data_no_crlf, ffs, crlfs, payload, __begin, __position, __position_update)
};

struct TN3270;

struct TelnetDataBlock {
    Iter start;
    InBytes data_unescaped;
    OptIn first_byte;
    OptIn second_byte;
    Ref<TelnetControlCode> code;
    List<TelnetData> data;
    Ref<TN3270> tn3270;
    Pos __begin;
    Pos __position;
    Pos __position_update;
    Error __error;
    bool is_orig = false;
    // Set where the caller drops the finished unit: it is seen only through
    // its events and debug lines.
    bool dropped = false;
    HILTI_RT_STRUCT(TelnetDataBlock, "Telnet::TelnetDataBlock", start, data_unescaped, first_byte, second_byte, code,
                    data, tn3270, __begin, __position, __position_update)
};

struct TelnetDataOrig {
    List<TelnetDataBlock> blocks;
    hilti::rt::StrongReference<StateInfo> __context;
    Error __error;
    HILTI_RT_STRUCT(TelnetDataOrig, "Telnet::TelnetDataOrig", blocks, __context)
};

struct TelnetDataResp {
    List<TelnetDataBlock> blocks;
    hilti::rt::StrongReference<StateInfo> __context;
    Error __error;
    HILTI_RT_STRUCT(TelnetDataResp, "Telnet::TelnetDataResp", blocks, __context)
};

// TN3270 records, messages, structured-field framing and orders.

// The 3270DS structured fields, whose order lists the order parser fills.
struct TN3270Outbound3270DS;
struct TN3270Inbound3270DS;

struct TN3270Attribute {
    Opt<TN3270AttributeType> attrib_type;
    Opt<uint8_t> attrib_value;
    Error __error;
    HILTI_RT_STRUCT(TN3270Attribute, "Telnet::TN3270Attribute", attrib_type, attrib_value)
};

struct TN3270OrderSF {
    Opt<uint8_t> attrib;
    Error __error;
    HILTI_RT_STRUCT(TN3270OrderSF, "Telnet::TN3270OrderSF", attrib)
};

struct TN3270OrderSFE {
    Opt<uint8_t> num_attribs;
    List<TN3270Attribute> attributes;
    Error __error;
    HILTI_RT_STRUCT(TN3270OrderSFE, "Telnet::TN3270OrderSFE", num_attribs, attributes)
};

struct TN3270OrderSA {
    Ref<TN3270Attribute> attrib;
    Error __error;
    HILTI_RT_STRUCT(TN3270OrderSA, "Telnet::TN3270OrderSA", attrib)
};

struct TN3270OrderSBA {
    Opt<uint16_t> buffer_address;
    Error __error;
    HILTI_RT_STRUCT(TN3270OrderSBA, "Telnet::TN3270OrderSBA", buffer_address)
};

struct TN3270OrderMF {
    Opt<uint8_t> num_attribs;
    List<TN3270Attribute> attributes;
    Error __error;
    HILTI_RT_STRUCT(TN3270OrderMF, "Telnet::TN3270OrderMF", num_attribs, attributes)
};

struct TN3270OrderRA {
    Opt<uint16_t> stop_address;
    Opt<uint8_t> char_to_be_repeated;
    Error __error;
    HILTI_RT_STRUCT(TN3270OrderRA, "Telnet::TN3270OrderRA", stop_address, char_to_be_repeated)
};

struct TN3270OrderEUA {
    Opt<uint16_t> stop_address;
    Error __error;
    HILTI_RT_STRUCT(TN3270OrderEUA, "Telnet::TN3270OrderEUA", stop_address)
};

struct TN3270OrderGE {
    Opt<uint8_t> character_code;
    Error __error;
    HILTI_RT_STRUCT(TN3270OrderGE, "Telnet::TN3270OrderGE", character_code)
};

struct TN3270Order {
    OptIn order;
    Opt<TN3270OrderType> order_type;
    Ref<TN3270OrderSF> sf;
    Ref<TN3270OrderSFE> sfe;
    Ref<TN3270OrderSA> sa;
    Ref<TN3270OrderSBA> sba;
    Ref<TN3270OrderMF> mf;
    Ref<TN3270OrderRA> ra;
    Ref<TN3270OrderEUA> eua;
    Ref<TN3270OrderGE> ge;
    Error __error;
    HILTI_RT_STRUCT(TN3270Order, "Telnet::TN3270Order", order, order_type, sf, sfe, sa, sba, mf, ra, eua, ge)
};

struct TN3270OrderDataContent {
    OptIn data;
    Error __error;
    HILTI_RT_STRUCT(TN3270OrderDataContent, "Telnet::TN3270OrderDataContent", data)
};

struct TN3270OrderData {
    Iter start;
    Opt<uint8_t> first_byte;
    Ref<TN3270Order> order;
    Ref<TN3270OrderDataContent> data;
    Pos __begin;
    Pos __position;
    Pos __position_update;
    Error __error;
    // Its order or character data writes its lines as it completes.
    static constexpr bool __lines_apart = true;
    HILTI_RT_STRUCT(TN3270OrderData, "Telnet::TN3270OrderData", start, first_byte, order, data, __begin, __position,
                    __position_update)
};

// The write control character, one bit group per member.
struct TN3270WCC {
    uint8_t nop = 0;
    uint8_t reset = 0;
    uint8_t printout_format = 0;
    uint8_t start_print = 0;
    uint8_t sound_alarm = 0;
    uint8_t keyboard_restore = 0;
    uint8_t reset_mdt_bits = 0;
    HILTI_RT_TUPLE(TN3270WCC, nop, reset, printout_format, start_print, sound_alarm, keyboard_restore, reset_mdt_bits)
};

struct TN3270WriteCommand {
    Opt<TN3270WCC> wcc;
    List<TN3270OrderData> orders;
    Error __error;
    TN3270CommandCode cmd_code = TN3270CommandCode::Undef;
    HILTI_RT_STRUCT(TN3270WriteCommand, "Telnet::TN3270WriteCommand", wcc, orders)
};

// The type-specific part of a structured field (payload.h): one member per
// unit of every structured-field family, so only the files that dispatch,
// describe or inspect payloads see those units.
struct TN3270StructuredFieldPayload;

struct TN3270StructuredField {
    Opt<uint16_t> length;
    Opt<Bytes> payload;
    Ref<TN3270StructuredFieldPayload> structured_field;
    Error __error;
    bool is_orig = false;
    static constexpr bool __lines_apart = true;
    HILTI_RT_STRUCT(TN3270StructuredField, "Telnet::TN3270StructuredField", length, payload, structured_field)
};

struct TN3270OrigMessage {
    Opt<TN3270AID> aid;
    Opt<uint16_t> cursor;
    OptIn data;
    List<TN3270StructuredField> structured_fields;
    List<TN3270OrderData> orders;
    OptIn payload;
    Error __error;
    HILTI_RT_STRUCT(TN3270OrigMessage, "Telnet::TN3270OrigMessage", aid, cursor, data, structured_fields, orders,
                    payload)
};

struct TN3270RespMessage {
    Opt<TN3270CommandCode> command_code;
    OptIn data;
    Ref<TN3270WriteCommand> w;
    List<TN3270StructuredField> wsf;
    Error __error;
    HILTI_RT_STRUCT(TN3270RespMessage, "Telnet::TN3270RespMessage", command_code, data, w, wsf)
};

struct TN3270E_Header {
    Opt<TN3270EDataType> data_type;
    Opt<uint8_t> request_flag;
    Opt<uint8_t> response_flag;
    Opt<uint16_t> seq_number;
    OptIn payload;
    Ref<TN3270OrigMessage> data_3270_orig;
    Ref<TN3270RespMessage> data_3270_resp;
    Error __error;
    HILTI_RT_STRUCT(TN3270E_Header, "Telnet::TN3270E_Header", data_type, request_flag, response_flag, seq_number,
                    payload, data_3270_orig, data_3270_resp)
};

struct TN3270Orig {
    Ref<TN3270E_Header> tn3270e;
    Ref<TN3270OrigMessage> tn3270;
    Error __error;
    HILTI_RT_STRUCT(TN3270Orig, "Telnet::TN3270Orig", tn3270e, tn3270)
};

struct TN3270Resp {
    Ref<TN3270E_Header> tn3270e;
    Ref<TN3270RespMessage> tn3270;
    Error __error;
    HILTI_RT_STRUCT(TN3270Resp, "Telnet::TN3270Resp", tn3270e, tn3270)
};

// The byte fields of a record and of everything in it refer into `data`,
// which holds the record's bytes itself; the record is never copied.
struct TN3270 {
    OptIn data;
    List<TN3270Orig> orig;
    List<TN3270Resp> resp;
    Error __error;
    bool is_orig = false;
    // The input over `data` that the fields refer to.
    std::optional<hilti::rt::Stream> __input;
    // Set where the caller drops the finished unit: its lists of orders and
    // of structured fields then hand each element on as it completes (its
    // debug lines written, its events raised) and are left empty.
    bool dropped = false;
    HILTI_RT_STRUCT(TN3270, "Telnet::TN3270", data, orig, resp)
};

} // namespace Telnet

// Every struct and unit above, in the order the module builds their
// descriptors at load (the structured-field units follow, by their tables).
#define TELNET_CORE_TYPES(X)                                                                                           \
    X(StateInfo) X(TN3270) X(TN3270Attribute) X(TN3270E_Header) X(TN3270Order) X(TN3270OrderData)                     \
    X(TN3270OrderDataContent) X(TN3270OrderEUA) X(TN3270OrderGE) X(TN3270OrderMF) X(TN3270OrderRA) X(TN3270OrderSA)   \
    X(TN3270OrderSBA) X(TN3270OrderSF) X(TN3270OrderSFE) X(TN3270Orig) X(TN3270OrigMessage) X(TN3270Resp)             \
    X(TN3270RespMessage) X(TN3270StructuredField) X(TN3270StructuredFieldPayload) X(TN3270WriteCommand)              \
    X(TelnetControlCode) X(TelnetData) X(TelnetDataBlock) X(TelnetDataOrig) X(TelnetDataResp) X(TelnetEnvironValue)   \
    X(TelnetNewEnvironOption) X(TelnetSubOption) X(TelnetTN3270EDeviceType) X(TelnetTN3270ERejectReason)             \
    X(TelnetTN3270ESubOption) X(TelnetTerminalSpeed) X(TelnetTerminalType) X(TelnetXDisplayLocation)
