// The query replies that describe a terminal's further features, beyond the
// ones it sends first (replies.h): Alphanumeric Partitions through Graphic
// Symbol Sets, with their self-defining parameters and function descriptors.
// Each reply is parsed from the data behind its two type bytes, as a
// complete input bounded by its structured field; bytes a reply leaves
// unread are ignored by its caller.
//
// The payload dispatch reaches them through TELNET_SF_FEATURE_REPLY_UNITS,
// one entry per structured-field type with its payload member and unit,
// exactly like the outbound table.
#pragma once

#include <cstdint>
#include <vector>

#include "schema.h"

namespace Telnet {

using hilti::rt::Bytes;
using spicy::rt::View;

// type, payload member, unit
#define TELNET_SF_FEATURE_REPLY_UNITS(X)                                                                               \
    X(0x8182, image, TN3270QueryReplyImage)                                                                            \
    X(0x8183, text_partitions, TN3270QueryReplyTextPartitions)                                                         \
    X(0x8184, alpha_numeric_partitions, TN3270QueryReplyAlphaNumericPartitions)                                        \
    X(0x818A, field_validation, TN3270QueryReplyFieldValidation)                                                       \
    X(0x818B, msr_control, TN3270QueryReplyMSRControl)                                                                 \
    X(0x818C, field_outlining, TN3270QueryReplyFieldOutlining)                                                         \
    X(0x8191, dbcs_asia, TN3270QueryReplyDBCSAsia)                                                                     \
    X(0x8192, saveformat, TN3270QueryReplySaveFormat)                                                                  \
    X(0x8195, ddm, TN3270QueryReplyDDM)                                                                                \
    X(0x8197, dia, TN3270QueryReplyDIA)                                                                                \
    X(0x8198, data_chaining, TN3270QueryReplyDataChaining)                                                             \
    X(0x819A, qr3270ipds, TN3270QueryReply3270IPDS)                                                                    \
    X(0x81A0, device_chars, TN3270QueryReplyDeviceCharacteristics)                                                     \
    X(0x81A1, rpqnames, TN3270QueryReplyRPQQNames)                                                                     \
    X(0x81A2, data_streams, TN3270QueryReplyDataStreams)                                                               \
    X(0x81A7, paper_feed_techniques, TN3270QueryReplyPaperFeedTechniques)                                              \
    X(0x81A8, transparency, TN3270QueryReplyTransparency)                                                              \
    X(0x81A9, settable_printer_chars, TN3270QueryReplySettablePrinterCharacteristics)                                  \
    X(0x81AA, ioca_aux_device, TN3270QueryReplyIOCAAuxDevice)                                                          \
    X(0x81AB, cpr, TN3270QueryReplyCPR)                                                                                \
    X(0x81B0, segment, TN3270QueryReplySegment)                                                                        \
    X(0x81B1, procedure, TN3270QueryReplyProcedure)                                                                    \
    X(0x81B2, line_type, TN3270QueryReplyLineType)                                                                     \
    X(0x81B3, qr_port, TN3270QueryReplyPort)                                                                           \
    X(0x81B4, graphic_color, TN3270QueryReplyGraphicColor)                                                             \
    X(0x81B5, ext_drawing_routine, TN3270QueryReplyExtDrawingRoutine)                                                  \
    X(0x81B6, graphic_symbol_sets, TN3270QueryReplyGraphicSymbolSets)

// The nested units (parameters, bodies, descriptors) below the top-level ones.
#define TELNET_SF_FEATURE_REPLY_PARAMETER_UNITS(X)                                                                     \
    X(TN3270QueryReplyAlphaNumericPartitionsSelfDefiningParameter)                                                     \
    X(TN3270QueryReplyAlphaNumericPartitionsSelfDefiningParameterBufferAllocation)                                     \
    X(TN3270QueryReplyCPRSelfDefiningParameter)                                                                        \
    X(TN3270QueryReplyCPRSelfDefiningParameterID)                                                                      \
    X(TN3270QueryReplyDIASelfDefiningParameter)                                                                        \
    X(TN3270QueryReplyDIASelfDefiningParameterDAI)                                                                     \
    X(TN3270QueryReplyDBCSAsiaSelfDefiningParameter)                                                                   \
    X(TN3270QueryReplyDBCSAsiaSelfDefiningParameterSOSI)                                                               \
    X(TN3270QueryReplyDBCSAsiaSelfDefiningParameterInputControl)                                                       \
    X(TN3270QueryReplyDDMSelfDefiningParameter)                                                                        \
    X(TN3270QueryReplyDDMSelfDefiningParameterDirectAccessID)                                                          \
    X(TN3270QueryReplyDeviceCharacteristicsFuncDesc)                                                                   \
    X(TN3270QueryReplyDeviceCharacteristicsSPD)                                                                        \
    X(TN3270QueryReplyDeviceCharacteristicsHorizontalDimensional)                                                      \
    X(TN3270QueryReplyDeviceCharacteristicsVerticalDimensional)                                                        \
    X(TN3270QueryReplyDeviceCharacteristicsPPM)                                                                        \
    X(TN3270QueryReplyDeviceCharacteristicsSTO)                                                                        \
    X(TN3270QueryReplySettablePrinterCharacteristicsSelfDefiningParameter)                                             \
    X(TN3270QueryReplySettablePrinterCharacteristicsSelfDefiningParameterEarlyPrintComplete)

namespace sf::feature_replies {
// A self-defining parameter's payload: `len` counts itself and `id`.
template<typename U>
uint64_t parameterPayloadSize(const U& u) {
    // The two one-byte header fields come off the length: a `len` of 6 leaves 4 payload bytes, and
    // a `len` of 2 leaves an empty payload. As `len` is one byte, a payload holds at most 253
    // bytes.
    return lengthMinus<uint8_t>(u.len, 2);
}
// A function descriptor's payload: `len` counts its four header bytes.
template<typename U>
uint64_t descriptorPayloadSize(const U& u) {
    // Two bytes of `len` and two of `id` come off, so a `len` of 12 gives an 8-byte payload and a
    // `len` of 4 an empty one. The template argument matches the 16-bit `len` of the descriptor.
    return lengthMinus<uint16_t>(u.len, 4);
}
} // namespace sf::feature_replies

// Self-defining parameters are delimited by their own `len`: a parameter
// whose id has no case keeps its own payload as `data`, and the list goes on
// with the next parameter, as in every other parameter list of the module.
// (Taking the rest of the list as `data` would hide every parameter behind
// the first unknown one.)
#define TELNET_SF_PARAMETER_HEAD SF_NUM(len), SF_NUM(id), SF_SIZED(payload, &sf::feature_replies::parameterPayloadSize<Self>)
// The head must stand before the switch in a schema, because the key dereferences `id`. `Self` has
// to name the unit being defined, so both macros belong inside a TELNET_SF_UNIT schema whose unit
// has the members `len`, `id` and `payload`.
#define TELNET_SF_PARAMETER_KEY [](const Self& u) { return *u.id; }

// Alphanumeric Partitions.

struct TN3270QueryReplyAlphaNumericPartitionsSelfDefiningParameterBufferAllocation {
    // The schema below decides what is parsed first; the members are kept in the same order. A
    // full body takes 1 + 1 + 1 + 2 = 5 bytes, so the parameter around it carries a `len` of 7.
    sf::Opt<uint8_t> cm;
    sf::Opt<uint8_t> ro;
    sf::Opt<uint8_t> co;
    sf::Opt<uint16_t> fo;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyAlphaNumericPartitionsSelfDefiningParameterBufferAllocation,
                   "Telnet::TN3270QueryReplyAlphaNumericPartitionsSelfDefiningParameterBufferAllocation", SF_NUM(cm),
                   SF_NUM(ro), SF_NUM(co), SF_NUM(fo))
};

// One entry of the parameter list. A `len` of 7 and an `id` of 2 are followed by a 5-byte payload,
// which is then parsed as `buffer_allocation`. Another id fills `data` instead, so a reader must
// check which of the two is set.
struct TN3270QueryReplyAlphaNumericPartitionsSelfDefiningParameter {
    sf::Opt<uint8_t> len;
    sf::Opt<uint8_t> id;
    // Cut out by `len` before the switch runs, so the body is parsed from these bytes alone and
    // cannot run into the next parameter. That parameter starts behind the payload even when the
    // body reads fewer bytes.
    sf::Opt<Bytes> payload;
    sf::Ref<TN3270QueryReplyAlphaNumericPartitionsSelfDefiningParameterBufferAllocation> buffer_allocation;
    sf::Opt<Bytes> data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyAlphaNumericPartitionsSelfDefiningParameter,
                   "Telnet::TN3270QueryReplyAlphaNumericPartitionsSelfDefiningParameter", TELNET_SF_PARAMETER_HEAD,
                   SF_SWITCH(TELNET_SF_PARAMETER_KEY, SF_CASE(0x02, SF_INNER(buffer_allocation, payload)),
                             SF_DEFAULT(SF_INNER_BYTES(data, payload))))
};

// The fixed part is 1 + 2 + 1 = 4 bytes, so the parameters start at offset 4.
struct TN3270QueryReplyAlphaNumericPartitions {
    sf::Opt<uint8_t> na;
    sf::Opt<uint16_t> m;
    sf::Opt<uint8_t> flags;
    // Takes everything that remains. It must come before `self_defining_params` in the schema,
    // since that list is parsed out of these bytes and not out of the unit's own input. The other
    // replies with self-defining parameters work in the same two steps.
    sf::Opt<Bytes> self_defining_param_data;
    sf::List<TN3270QueryReplyAlphaNumericPartitionsSelfDefiningParameter> self_defining_params;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyAlphaNumericPartitions, "Telnet::TN3270QueryReplyAlphaNumericPartitions",
                   SF_NUM(na), SF_NUM(m), SF_NUM(flags), SF_REST(self_defining_param_data),
                   SF_INNER_LIST(self_defining_params, self_defining_param_data))
};

// Data Chaining and Data Streams.

struct TN3270QueryReplyDataChaining {
    sf::Opt<uint8_t> flags1;
    sf::Opt<uint8_t> flags2;
    sf::Error __error;
    // Two bytes with no length or count: whatever follows them stays unread.
    TELNET_SF_UNIT(TN3270QueryReplyDataChaining, "Telnet::TN3270QueryReplyDataChaining", SF_NUM(flags1),
                   SF_NUM(flags2))
};

// The identifiers are kept as one byte string and not as an sf::List, so code that wants single
// identifiers has to walk `ids` itself.
struct TN3270QueryReplyDataStreams {
    sf::Opt<Bytes> ids;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyDataStreams, "Telnet::TN3270QueryReplyDataStreams", SF_REST(ids))
};

// CPR.

struct TN3270QueryReplyCPRSelfDefiningParameterID {
    // Two bytes, so the parameter that carries this body has a `len` of 4.
    sf::Opt<uint16_t> doid;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyCPRSelfDefiningParameterID, "Telnet::TN3270QueryReplyCPRSelfDefiningParameterID",
                   SF_NUM(doid))
};

// The bytes 04 02 00 01 05 09 AA BB CC hold two parameters. The first has a `len` of 4, and its
// two payload bytes become `param_id`. The second has a `len` of 5 and an `id` without a case, so
// its three payload bytes end up in `data`.
struct TN3270QueryReplyCPRSelfDefiningParameter {
    sf::Opt<uint8_t> len;
    sf::Opt<uint8_t> id;
    sf::Opt<Bytes> payload;
    sf::Ref<TN3270QueryReplyCPRSelfDefiningParameterID> param_id;
    sf::Opt<Bytes> data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyCPRSelfDefiningParameter, "Telnet::TN3270QueryReplyCPRSelfDefiningParameter",
                   TELNET_SF_PARAMETER_HEAD,
                   SF_SWITCH(TELNET_SF_PARAMETER_KEY, SF_CASE(0x02, SF_INNER(param_id, payload)),
                             SF_DEFAULT(SF_INNER_BYTES(data, payload))))
};

// The fixed part has the same widths as in Alphanumeric Partitions, so the parameters start at
// offset 4 here too. The parameter units are not interchangeable, though: the id 0x02 selects a
// different body in each of the two replies.
struct TN3270QueryReplyCPR {
    sf::Opt<uint8_t> na;
    sf::Opt<uint16_t> m;
    sf::Opt<uint8_t> flags;
    sf::Opt<Bytes> self_defining_param_data;
    sf::List<TN3270QueryReplyCPRSelfDefiningParameter> self_defining_params;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyCPR, "Telnet::TN3270QueryReplyCPR", SF_NUM(na), SF_NUM(m), SF_NUM(flags),
                   SF_REST(self_defining_param_data), SF_INNER_LIST(self_defining_params, self_defining_param_data))
};

// DIA.

struct TN3270QueryReplyDIASelfDefiningParameterDAI {
    // Laid out like the CPR body, but a unit of its own with its own name.
    sf::Opt<uint16_t> doid;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyDIASelfDefiningParameterDAI, "Telnet::TN3270QueryReplyDIASelfDefiningParameterDAI",
                   SF_NUM(doid))
};

// The body has the id 0x01 here, while CPR and Alphanumeric Partitions use 0x02, so check the ids
// when copying a switch from one parameter unit to another. In this unit a parameter with the id
// 0x02 goes to the default and is kept in `data`.
struct TN3270QueryReplyDIASelfDefiningParameter {
    sf::Opt<uint8_t> len;
    sf::Opt<uint8_t> id;
    sf::Opt<Bytes> payload;
    sf::Ref<TN3270QueryReplyDIASelfDefiningParameterDAI> dai;
    sf::Opt<Bytes> data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyDIASelfDefiningParameter, "Telnet::TN3270QueryReplyDIASelfDefiningParameter",
                   TELNET_SF_PARAMETER_HEAD,
                   SF_SWITCH(TELNET_SF_PARAMETER_KEY, SF_CASE(0x01, SF_INNER(dai, payload)),
                             SF_DEFAULT(SF_INNER_BYTES(data, payload))))
};

// `nfs` counts the function-set identifiers that follow: a terminal with
// several function sets lists them all before its parameters, so reading one
// would take the others for a parameter list.
struct TN3270QueryReplyDIA {
    // The fixed part is 2 + 2 + 2 + 1 = 7 bytes, and each function set adds 2. With an `nfs` of 2
    // the identifiers take offsets 7 to 10 and the parameter data starts at 11; with an `nfs` of 0
    // it starts at 7.
    sf::Opt<uint16_t> flags;
    sf::Opt<uint16_t> limin;
    sf::Opt<uint16_t> limout;
    // Has to be read before `diafs`, whose count function dereferences it. Being one byte, it
    // limits that list to 255 entries.
    sf::Opt<uint8_t> nfs;
    sf::List<uint16_t> diafs;
    sf::Opt<Bytes> self_defining_param_data;
    sf::List<TN3270QueryReplyDIASelfDefiningParameter> self_defining_params;
    sf::Error __error;
    // The order of the steps matters: the count, the counted list, the remaining bytes, and last
    // the list parsed out of those bytes. With SF_REST ahead of SF_COUNTED no input would be left
    // for the identifiers.
    TELNET_SF_UNIT(TN3270QueryReplyDIA, "Telnet::TN3270QueryReplyDIA", SF_NUM(flags), SF_NUM(limin), SF_NUM(limout),
                   SF_NUM(nfs), SF_COUNTED(diafs, [](const Self& u) { return *u.nfs; }),
                   SF_REST(self_defining_param_data), SF_INNER_LIST(self_defining_params, self_defining_param_data))
};

// DBCS-Asia.

struct TN3270QueryReplyDBCSAsiaSelfDefiningParameterSOSI {
    // A single byte, so the parameter around it has a `len` of 3.
    sf::Opt<uint8_t> sosi;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyDBCSAsiaSelfDefiningParameterSOSI,
                   "Telnet::TN3270QueryReplyDBCSAsiaSelfDefiningParameterSOSI", SF_NUM(sosi))
};

// This body has the same shape as the SOSI one. The payload bytes cannot tell the two apart; the
// `id` of the parameter does.
struct TN3270QueryReplyDBCSAsiaSelfDefiningParameterInputControl {
    sf::Opt<uint8_t> func;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyDBCSAsiaSelfDefiningParameterInputControl,
                   "Telnet::TN3270QueryReplyDBCSAsiaSelfDefiningParameterInputControl", SF_NUM(func))
};

// Two ids have a body here, so a payload goes to one of three members: `sosi` for 1,
// `input_control` for 2 and `data` for the rest. The bytes 03 02 05 give a one-byte payload and an
// `input_control` whose `func` is 5.
struct TN3270QueryReplyDBCSAsiaSelfDefiningParameter {
    sf::Opt<uint8_t> len;
    sf::Opt<uint8_t> id;
    sf::Opt<Bytes> payload;
    sf::Ref<TN3270QueryReplyDBCSAsiaSelfDefiningParameterSOSI> sosi;
    sf::Ref<TN3270QueryReplyDBCSAsiaSelfDefiningParameterInputControl> input_control;
    sf::Opt<Bytes> data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyDBCSAsiaSelfDefiningParameter,
                   "Telnet::TN3270QueryReplyDBCSAsiaSelfDefiningParameter", TELNET_SF_PARAMETER_HEAD,
                   SF_SWITCH(TELNET_SF_PARAMETER_KEY, SF_CASE(1, SF_INNER(sosi, payload)),
                             SF_CASE(2, SF_INNER(input_control, payload)), SF_DEFAULT(SF_INNER_BYTES(data, payload))))
};

// A single byte stands in front of the parameters. In a reply of 01 03 01 00 the first byte is
// `flags`, and the other three are one parameter with the id 1, whose payload byte goes to `sosi`.
struct TN3270QueryReplyDBCSAsia {
    sf::Opt<uint8_t> flags;
    sf::Opt<Bytes> self_defining_param_data;
    sf::List<TN3270QueryReplyDBCSAsiaSelfDefiningParameter> self_defining_params;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyDBCSAsia, "Telnet::TN3270QueryReplyDBCSAsia", SF_NUM(flags),
                   SF_REST(self_defining_param_data), SF_INNER_LIST(self_defining_params, self_defining_param_data))
};

// DDM.

struct TN3270QueryReplyDDMSelfDefiningParameterDirectAccessID {
    sf::Opt<uint8_t> doid;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyDDMSelfDefiningParameterDirectAccessID,
                   "Telnet::TN3270QueryReplyDDMSelfDefiningParameterDirectAccessID", SF_NUM(doid))
};

// `doid` names the whole parsed body here; the number itself is the member of the same name one
// level down. It is filled for the id 0x01 only.
struct TN3270QueryReplyDDMSelfDefiningParameter {
    sf::Opt<uint8_t> len;
    sf::Opt<uint8_t> id;
    sf::Opt<Bytes> payload;
    sf::Ref<TN3270QueryReplyDDMSelfDefiningParameterDirectAccessID> doid;
    sf::Opt<Bytes> data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyDDMSelfDefiningParameter, "Telnet::TN3270QueryReplyDDMSelfDefiningParameter",
                   TELNET_SF_PARAMETER_HEAD,
                   SF_SWITCH(TELNET_SF_PARAMETER_KEY, SF_CASE(0x01, SF_INNER(doid, payload)),
                             SF_DEFAULT(SF_INNER_BYTES(data, payload))))
};

// The fixed part is 2 + 2 + 2 + 1 + 1 = 8 bytes, and everything from offset 8 on is taken as
// parameter data.
struct TN3270QueryReplyDDM {
    sf::Opt<uint16_t> flags;
    sf::Opt<uint16_t> limin;
    sf::Opt<uint16_t> limout;
    sf::Opt<uint8_t> nss;
    sf::Opt<uint8_t> ddmss;
    sf::Opt<Bytes> self_defining_param_data;
    sf::List<TN3270QueryReplyDDMSelfDefiningParameter> self_defining_params;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyDDM, "Telnet::TN3270QueryReplyDDM", SF_NUM(flags), SF_NUM(limin), SF_NUM(limout),
                   SF_NUM(nss), SF_NUM(ddmss), SF_REST(self_defining_param_data),
                   SF_INNER_LIST(self_defining_params, self_defining_param_data))
};

// Device Characteristics: a list of function descriptors with a 16-bit
// length (counting its four header bytes) and a 16-bit identifier.

struct TN3270QueryReplyDeviceCharacteristicsSPD {
    // Eight bytes come before the values: 2 + 1 + 2 + 1 + 1 + 1. A descriptor with a `len` of 15
    // has 11 payload bytes and so yields three entries in `char_density_values`.
    sf::Opt<uint16_t> set_print_density_desc;
    sf::Opt<uint8_t> spd;
    sf::Opt<uint16_t> default_val;
    sf::Opt<uint8_t> char_density_param_len;
    sf::Opt<uint8_t> char_density_is_present;
    sf::Opt<uint8_t> supported_discrete_values;
    // Because this list has no count of its own, the unit must be parsed from the descriptor's
    // payload. Given the input of the whole reply, it would swallow the descriptors that follow.
    sf::List<uint8_t> char_density_values;
    sf::Error __error;
    // The values run to the end of the payload, whatever the counts before
    // them say.
    TELNET_SF_UNIT(TN3270QueryReplyDeviceCharacteristicsSPD, "Telnet::TN3270QueryReplyDeviceCharacteristicsSPD",
                   SF_NUM(set_print_density_desc), SF_NUM(spd), SF_NUM(default_val), SF_NUM(char_density_param_len),
                   SF_NUM(char_density_is_present), SF_NUM(supported_discrete_values), SF_LIST(char_density_values))
};

// Only the flags are taken apart; the density data stays raw. A descriptor with a `len` of 10 has
// 6 payload bytes: one for `flags` and five for `character_density_data`.
struct TN3270QueryReplyDeviceCharacteristicsHorizontalDimensional {
    sf::Opt<uint8_t> flags;
    sf::Opt<Bytes> character_density_data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyDeviceCharacteristicsHorizontalDimensional,
                   "Telnet::TN3270QueryReplyDeviceCharacteristicsHorizontalDimensional", SF_NUM(flags),
                   SF_REST(character_density_data))
};

// Same layout as the horizontal body, with the raw part under another name. The descriptor tells
// them apart by id, 0xFF01 or 0xFF02.
struct TN3270QueryReplyDeviceCharacteristicsVerticalDimensional {
    sf::Opt<uint8_t> flags;
    sf::Opt<Bytes> typographical_data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyDeviceCharacteristicsVerticalDimensional,
                   "Telnet::TN3270QueryReplyDeviceCharacteristicsVerticalDimensional", SF_NUM(flags),
                   SF_REST(typographical_data))
};

// Three single bytes and then the rest. `data` is the regular tail of this body, not the fallback
// for an unknown id that it is in the parameter units.
struct TN3270QueryReplyDeviceCharacteristicsPPM {
    sf::Opt<uint8_t> flags;
    sf::Opt<uint8_t> fc;
    sf::Opt<uint8_t> fcnumb;
    sf::Opt<Bytes> data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyDeviceCharacteristicsPPM, "Telnet::TN3270QueryReplyDeviceCharacteristicsPPM",
                   SF_NUM(flags), SF_NUM(fc), SF_NUM(fcnumb), SF_REST(data))
};

// One byte, so its descriptor has a `len` of 5. Payload bytes behind the flags are not read here
// but still belong to the descriptor, so the next one starts after them.
struct TN3270QueryReplyDeviceCharacteristicsSTO {
    sf::Opt<uint8_t> flags;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyDeviceCharacteristicsSTO, "Telnet::TN3270QueryReplyDeviceCharacteristicsSTO",
                   SF_NUM(flags))
};

// A descriptor whose identifier names none of the five bodies keeps its
// payload raw; it is delimited by its own length, so the descriptors after
// it parse as usual.
struct TN3270QueryReplyDeviceCharacteristicsFuncDesc {
    // Both header fields are 16 bits wide, unlike those of a self-defining parameter. The unit
    // therefore spells out its own head and sizes the payload with descriptorPayloadSize.
    sf::Opt<uint16_t> len;
    sf::Opt<uint16_t> id;
    sf::Opt<Bytes> payload;
    // At most one of the five references is filled, chosen by `id`. A `len` of 5 with the id
    // 0xFF04 leaves one payload byte, which becomes the `flags` of `sto`. A new body needs a
    // reference here, a case in the switch and an entry in the table of nested units.
    sf::Ref<TN3270QueryReplyDeviceCharacteristicsSPD> spd;
    sf::Ref<TN3270QueryReplyDeviceCharacteristicsHorizontalDimensional> horizontal;
    sf::Ref<TN3270QueryReplyDeviceCharacteristicsVerticalDimensional> vertical;
    sf::Ref<TN3270QueryReplyDeviceCharacteristicsPPM> ppm;
    sf::Ref<TN3270QueryReplyDeviceCharacteristicsSTO> sto;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyDeviceCharacteristicsFuncDesc,
                   "Telnet::TN3270QueryReplyDeviceCharacteristicsFuncDesc", SF_NUM(len), SF_NUM(id),
                   SF_SIZED(payload, &sf::feature_replies::descriptorPayloadSize<Self>),
                   SF_SWITCH([](const Self& u) { return *u.id; }, SF_CASE(0x1104, SF_INNER(spd, payload)),
                             SF_CASE(0xFF01, SF_INNER(horizontal, payload)),
                             SF_CASE(0xFF02, SF_INNER(vertical, payload)), SF_CASE(0xFF03, SF_INNER(ppm, payload)),
                             SF_CASE(0xFF04, SF_INNER(sto, payload)), SF_DEFAULT()))
};

// The descriptors are parsed straight from the reply's input, with no fixed part before them and
// no raw copy beside them. Two descriptors with a `len` of 5 and 12 make up a reply of 17 bytes.
struct TN3270QueryReplyDeviceCharacteristics {
    sf::List<TN3270QueryReplyDeviceCharacteristicsFuncDesc> function_descriptors;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyDeviceCharacteristics, "Telnet::TN3270QueryReplyDeviceCharacteristics",
                   SF_LIST(function_descriptors))
};

// Settable Printer Characteristics.

struct TN3270QueryReplySettablePrinterCharacteristicsSelfDefiningParameterEarlyPrintComplete {
    sf::Opt<uint16_t> flags;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplySettablePrinterCharacteristicsSelfDefiningParameterEarlyPrintComplete,
                   "Telnet::TN3270QueryReplySettablePrinterCharacteristicsSelfDefiningParameterEarlyPrintComplete",
                   SF_NUM(flags))
};

// `dai` holds an EarlyPrintComplete body here, not the DAI body of a DIA parameter: member name
// and id are the same, but the types differ. The body is one 16-bit number, so a full parameter
// has a `len` of 4.
struct TN3270QueryReplySettablePrinterCharacteristicsSelfDefiningParameter {
    sf::Opt<uint8_t> len;
    sf::Opt<uint8_t> id;
    sf::Opt<Bytes> payload;
    sf::Ref<TN3270QueryReplySettablePrinterCharacteristicsSelfDefiningParameterEarlyPrintComplete> dai;
    sf::Opt<Bytes> data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplySettablePrinterCharacteristicsSelfDefiningParameter,
                   "Telnet::TN3270QueryReplySettablePrinterCharacteristicsSelfDefiningParameter",
                   TELNET_SF_PARAMETER_HEAD,
                   SF_SWITCH(TELNET_SF_PARAMETER_KEY, SF_CASE(0x01, SF_INNER(dai, payload)),
                             SF_DEFAULT(SF_INNER_BYTES(data, payload))))
};

// One byte comes before the parameters, as in DBCS-Asia. A reply of 5 bytes leaves 4 for
// `self_defining_param_data`, which is room for one full EarlyPrintComplete parameter.
struct TN3270QueryReplySettablePrinterCharacteristics {
    sf::Opt<uint8_t> flags;
    sf::Opt<Bytes> self_defining_param_data;
    sf::List<TN3270QueryReplySettablePrinterCharacteristicsSelfDefiningParameter> self_defining_params;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplySettablePrinterCharacteristics,
                   "Telnet::TN3270QueryReplySettablePrinterCharacteristics", SF_NUM(flags),
                   SF_REST(self_defining_param_data), SF_INNER_LIST(self_defining_params, self_defining_param_data))
};

// Text Partitions: `tlist` runs to the end whatever `ntt` says.
struct TN3270QueryReplyTextPartitions {
    // Five bytes (1 + 2 + 1 + 1) come before `tlist`, so a reply of 9 bytes yields four entries.
    // Code that needs the number of entries has to take the size of `tlist`.
    sf::Opt<uint8_t> nt;
    sf::Opt<uint16_t> m;
    sf::Opt<uint8_t> flags;
    sf::Opt<uint8_t> ntt;
    sf::List<uint8_t> tlist;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyTextPartitions, "Telnet::TN3270QueryReplyTextPartitions", SF_NUM(nt), SF_NUM(m),
                   SF_NUM(flags), SF_NUM(ntt), SF_LIST(tlist))
};

// RPQ Names: terminals send the device and model as 32-bit numbers; the
// name runs to the end whatever `rpql` says (it counts itself).
struct TN3270QueryReplyRPQQNames {
    // The two numbers and `rpql` take 4 + 4 + 1 = 9 bytes, so a reply of 16 bytes leaves a 7-byte
    // `rpqid`. The `rpql` that matches it is 8, one more than the length of the name.
    sf::Opt<uint32_t> device;
    sf::Opt<uint32_t> model;
    sf::Opt<uint8_t> rpql;
    sf::Opt<Bytes> rpqid;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyRPQQNames, "Telnet::TN3270QueryReplyRPQQNames", SF_NUM(device), SF_NUM(model),
                   SF_NUM(rpql), SF_REST(rpqid))
};

// Transparency and 3270 IPDS share one layout; `np` sizes nothing.

struct TN3270QueryReplyTransparency {
    // Three single bytes and then a raw tail: a reply of 10 bytes keeps 7 of them in
    // `additional_data`.
    sf::Opt<uint8_t> np;
    sf::Opt<uint8_t> vi;
    sf::Opt<uint8_t> ai;
    sf::Opt<Bytes> additional_data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyTransparency, "Telnet::TN3270QueryReplyTransparency", SF_NUM(np), SF_NUM(vi),
                   SF_NUM(ai), SF_REST(additional_data))
};

// A type of its own despite the shared layout, because the unit table ties each structured-field
// type to its own payload member and unit. A change to the layout of one has to be repeated in the
// other.
struct TN3270QueryReply3270IPDS {
    sf::Opt<uint8_t> np;
    sf::Opt<uint8_t> vi;
    sf::Opt<uint8_t> ai;
    sf::Opt<Bytes> additional_data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReply3270IPDS, "Telnet::TN3270QueryReply3270IPDS", SF_NUM(np), SF_NUM(vi), SF_NUM(ai),
                   SF_REST(additional_data))
};

// MSR Control (one `msr_type` whatever `nd` says) and Save Format.

struct TN3270QueryReplyMSRControl {
    // The unit reads three bytes in all and has no list or tail, so whatever starts at offset 3
    // stays unread.
    sf::Opt<uint8_t> flags;
    sf::Opt<uint8_t> nd;
    sf::Opt<uint8_t> msr_type;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyMSRControl, "Telnet::TN3270QueryReplyMSRControl", SF_NUM(flags), SF_NUM(nd),
                   SF_NUM(msr_type))
};

struct TN3270QueryReplySaveFormat {
    sf::Opt<uint16_t> fpcbl;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplySaveFormat, "Telnet::TN3270QueryReplySaveFormat", SF_NUM(fpcbl))
};

// Field Outlining and Field Validation.

struct TN3270QueryReplyFieldOutlining {
    // Six one-byte fields at offsets 0 to 5. As they all have the same width, swapping two entries
    // of the schema would still parse, but would put the values under the wrong names.
    sf::Opt<uint8_t> flags;
    sf::Opt<uint8_t> sep;
    sf::Opt<uint8_t> vpos;
    sf::Opt<uint8_t> hpos;
    sf::Opt<uint8_t> hpos0;
    sf::Opt<uint8_t> hpos1;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyFieldOutlining, "Telnet::TN3270QueryReplyFieldOutlining", SF_NUM(flags),
                   SF_NUM(sep), SF_NUM(vpos), SF_NUM(hpos), SF_NUM(hpos0), SF_NUM(hpos1))
};

// The byte is stored as received; no bit of it is taken apart here.
struct TN3270QueryReplyFieldValidation {
    sf::Opt<uint8_t> types;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyFieldValidation, "Telnet::TN3270QueryReplyFieldValidation", SF_NUM(types))
};

// Image, IOCA Auxiliary Device and Paper Feed Techniques.

struct TN3270QueryReplyImage {
    // The whole input goes into `commands`, so its length is set by the structured field around it
    // and not by anything in the reply.
    sf::Opt<Bytes> commands;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyImage, "Telnet::TN3270QueryReplyImage", SF_REST(commands))
};

// Begins with the same three 16-bit members as DIA and DDM but ends after `iotype`, at 7 bytes. No
// parameter list is parsed here, so bytes behind `iotype` stay unread.
struct TN3270QueryReplyIOCAAuxDevice {
    sf::Opt<uint16_t> flags;
    sf::Opt<uint16_t> limin;
    sf::Opt<uint16_t> limout;
    sf::Opt<uint8_t> iotype;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyIOCAAuxDevice, "Telnet::TN3270QueryReplyIOCAAuxDevice", SF_NUM(flags),
                   SF_NUM(limin), SF_NUM(limout), SF_NUM(iotype))
};

// Five bytes, with the margins at offsets 1 and 3. They are not aligned in the input, and the
// members are optionals, so the struct cannot be laid over the bytes and has to be filled field by
// field.
struct TN3270QueryReplyPaperFeedTechniques {
    sf::Opt<uint8_t> flags;
    sf::Opt<uint16_t> top_margin;
    sf::Opt<uint16_t> bottom_margin;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyPaperFeedTechniques, "Telnet::TN3270QueryReplyPaperFeedTechniques", SF_NUM(flags),
                   SF_NUM(top_margin), SF_NUM(bottom_margin))
};

// The graphics replies, kept raw.
#define TELNET_SF_RAW_REPLY(unit)                                                                                      \
    struct unit {                                                                                                      \
        sf::Opt<Bytes> data;                                                                                           \
        sf::Error __error;                                                                                             \
        TELNET_SF_UNIT(unit, "Telnet::" #unit, SF_REST(data))                                                          \
    };
// Each of these lines defines a complete unit. Its name string is built from the macro argument,
// so renaming a struct also changes the name it is described by. To take one of these replies
// apart, replace its line with a full struct of the same name; its table entry and parser
// declaration can stay as they are.
TELNET_SF_RAW_REPLY(TN3270QueryReplySegment)
TELNET_SF_RAW_REPLY(TN3270QueryReplyProcedure)
TELNET_SF_RAW_REPLY(TN3270QueryReplyLineType)
TELNET_SF_RAW_REPLY(TN3270QueryReplyPort)
TELNET_SF_RAW_REPLY(TN3270QueryReplyGraphicColor)
TELNET_SF_RAW_REPLY(TN3270QueryReplyExtDrawingRoutine)
TELNET_SF_RAW_REPLY(TN3270QueryReplyGraphicSymbolSets)
#undef TELNET_SF_RAW_REPLY
#undef TELNET_SF_PARAMETER_HEAD
#undef TELNET_SF_PARAMETER_KEY

// Unit parsers, one per unit: parse at `cur`, write the debug line, return
// the view after the unit; and for each table entry its payload case.
TELNET_SF_FEATURE_REPLY_UNITS(TELNET_SF_DECLARE_PARSER)
TELNET_SF_FEATURE_REPLY_PARAMETER_UNITS(TELNET_SF_DECLARE_PARAMETER_PARSER)
TELNET_SF_FEATURE_REPLY_UNITS(TELNET_SF_EXTERN_DESCRIPTORS)
TELNET_SF_FEATURE_REPLY_PARAMETER_UNITS(TELNET_SF_EXTERN_PARAMETER_DESCRIPTOR)

} // namespace Telnet
