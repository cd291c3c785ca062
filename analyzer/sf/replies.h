// The query replies a terminal sends first after a Read Partition Query
// (Summary, Usable Area, Implicit Partition, Character Sets, Color,
// Highlighting, Reply Modes, Auxiliary Device, OEM Auxiliary Device). Each
// is parsed from the data behind its two type bytes, as a complete input
// bounded by the structured field.
#pragma once

#include <cstdint>

#include "enums.h"
#include "schema.h"

namespace Telnet {

using hilti::rt::Bytes;
using spicy::rt::View;

// type, payload member, unit
#define TELNET_SF_QUERY_REPLY_UNITS(X)                                                                                 \
    X(0x8180, summary, TN3270QueryReplySummary)                                                                        \
    X(0x8181, qrua, TN3270QueryReplyUsableArea)                                                                        \
    X(0x8185, char_sets, TN3270QueryReplyCharSets)                                                                     \
    X(0x8186, color, TN3270QueryReplyColor)                                                                            \
    X(0x8187, highlighting, TN3270QueryReplyHighlighting)                                                              \
    X(0x8188, reply_modes, TN3270QueryReplyReplyModes)                                                                 \
    X(0x818F, oem_aux_dev, TN3270QueryReplyOEMAuxDevice)                                                               \
    X(0x8199, aux_device, TN3270QueryReplyAuxDevice)                                                                   \
    X(0x81A6, imp_part, TN3270QueryReplyImplicitPartition)

// The nested units (parameters, bodies, descriptors) below the top-level ones.
#define TELNET_SF_QUERY_REPLY_PARAMETER_UNITS(X)                                                                       \
    X(TN3270QueryReplyUsableAreaSelfDefiningParameter)                                                                 \
    X(TN3270QueryReplyUsableAreaSelfDefiningParameterOnpelsLimit)                                                      \
    X(TN3270QueryReplyUsableAreaSelfDefiningParameterAlternateUsableArea)                                              \
    X(TN3270QueryReplyUsableAreaSelfDefiningParameterMultipleUsableArea)                                               \
    X(TN3270QueryReplyImplicitPartitionSelfDefiningParameter)                                                          \
    X(TN3270QueryReplyImplicitPartitionSelfDefiningParameterDisplayDevices)                                            \
    X(TN3270QueryReplyImplicitPartitionSelfDefiningParameterCCD)                                                       \
    X(TN3270QueryReplyImplicitPartitionSelfDefiningParameterPrinterDevices)                                            \
    X(TN3270QueryReplyCharSetDescriptor)                                                                               \
    X(TN3270QueryReplyColorAttrib)                                                                                     \
    X(TN3270QueryReplyHighlightingDataStreamAction)

// Summary: the supported query-reply codes, as plain numbers.
struct TN3270QueryReplySummary {
    // Holds one element per input byte, in wire order. The codes are not checked against the reply
    // table above, so a code without a unit here is still listed. An empty input gives a list that
    // is set but has no elements.
    sf::List<uint8_t> supported_qcodes;
    // Not a wire item. TELNET_SF_UNIT takes the address of a member with exactly this name and
    // appends it to the field list last, so a unit without it does not compile once its field list
    // is instantiated.
    sf::Error __error;
    // The order of the items here sets the wire order and the order of the field list; the order
    // of the member declarations affects neither. The debug line drops the part of the name up to
    // the last "::".
    TELNET_SF_UNIT(TN3270QueryReplySummary, "Telnet::TN3270QueryReplySummary", SF_LIST(supported_qcodes))
};

// Usable Area. Self-defining parameters are delimited by their own `len`
// here as everywhere: an id without a case keeps its own payload as `data`
// and the list goes on with the next parameter.

struct TN3270QueryReplyUsableAreaFlags1 {
    uint8_t res7 = 0;
    uint8_t page_printer = 0;
    uint8_t res5 = 0;
    uint8_t hc = 0;
    // Undef holds until the bits are applied. The four bits are then cast without a check, so a
    // number that has no enumerator stays in the member, and code that switches on it has to cope
    // with that.
    TN3270UsableAreaAddrMode addr_mode = TN3270UsableAreaAddrMode::Undef;
    // Bit 0 is the least significant. A raw byte of 0x41 gives page_printer 1 and addr_mode 1,
    // with the rest 0. The ranges cover all eight bits, so the byte can be rebuilt from the parts.
    TELNET_SF_BITFIELD(TN3270QueryReplyUsableAreaFlags1, SF_PART(res7, 7, 7), SF_PART(page_printer, 6, 6),
                       SF_PART(res5, 5, 5), SF_PART(hc, 4, 4), SF_PART(addr_mode, 0, 3))
};

struct TN3270QueryReplyUsableAreaFlags2 {
    // Decides the layout of the enclosing reply: when it is 1, four more bytes are read before the
    // self-defining parameters.
    uint8_t vcp = 0;
    uint8_t non_matrix_char = 0;
    uint8_t cellunits = 0;
    uint8_t res4 = 0;
    uint8_t res3 = 0;
    uint8_t res2 = 0;
    uint8_t res1 = 0;
    uint8_t res0 = 0;
    // Eight parts of one bit each, so a raw byte of 0x80 sets vcp and leaves the other seven at 0.
    TELNET_SF_BITFIELD(TN3270QueryReplyUsableAreaFlags2, SF_PART(vcp, 7, 7), SF_PART(non_matrix_char, 6, 6),
                       SF_PART(cellunits, 5, 5), SF_PART(res4, 4, 4), SF_PART(res3, 3, 3), SF_PART(res2, 2, 2),
                       SF_PART(res1, 1, 1), SF_PART(res0, 0, 0))
};

// Needs one payload byte, so the enclosing parameter's len must be at least 3. With a len of 2 the
// payload is empty and the parse fails at percent. Payload bytes after the first are ignored,
// because the view returned by the inner parse is dropped.
struct TN3270QueryReplyUsableAreaSelfDefiningParameterOnpelsLimit {
    sf::Opt<uint8_t> percent;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyUsableAreaSelfDefiningParameterOnpelsLimit,
                   "Telnet::TN3270QueryReplyUsableAreaSelfDefiningParameterOnpelsLimit", SF_NUM(percent))
};

// Takes 11 bytes: seven fields of one byte and two of two bytes. The enclosing len must therefore
// be at least 13; a shorter one fails at the first field that runs out, with the fields before it
// already set.
struct TN3270QueryReplyUsableAreaSelfDefiningParameterAlternateUsableArea {
    sf::Opt<uint8_t> reserved;
    sf::Opt<uint8_t> auaid;
    sf::Opt<uint8_t> wauai;
    sf::Opt<uint8_t> hauai;
    sf::Opt<uint8_t> auaunits;
    sf::Opt<uint16_t> auaxr;
    sf::Opt<uint16_t> auayr;
    sf::Opt<uint8_t> awauai;
    sf::Opt<uint8_t> ahauai;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyUsableAreaSelfDefiningParameterAlternateUsableArea,
                   "Telnet::TN3270QueryReplyUsableAreaSelfDefiningParameterAlternateUsableArea", SF_NUM(reserved),
                   SF_NUM(auaid), SF_NUM(wauai), SF_NUM(hauai), SF_NUM(auaunits), SF_NUM(auaxr), SF_NUM(auayr),
                   SF_NUM(awauai), SF_NUM(ahauai))
};

// Takes 13 bytes, so the enclosing len must be at least 15. It differs from the alternate area in
// more than names: wg and hg are two bytes wide, so the two layouts cannot be exchanged.
struct TN3270QueryReplyUsableAreaSelfDefiningParameterMultipleUsableArea {
    sf::Opt<uint8_t> reserved;
    sf::Opt<uint8_t> flags;
    sf::Opt<uint16_t> wg;
    sf::Opt<uint16_t> hg;
    sf::Opt<uint8_t> units;
    sf::Opt<uint16_t> Xr;
    sf::Opt<uint16_t> Yr;
    sf::Opt<uint8_t> aw;
    sf::Opt<uint8_t> ah;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyUsableAreaSelfDefiningParameterMultipleUsableArea,
                   "Telnet::TN3270QueryReplyUsableAreaSelfDefiningParameterMultipleUsableArea", SF_NUM(reserved),
                   SF_NUM(flags), SF_NUM(wg), SF_NUM(hg), SF_NUM(units), SF_NUM(Xr), SF_NUM(Yr), SF_NUM(aw),
                   SF_NUM(ah))
};

// One parameter, whose len counts itself and the id. The bytes 3, 1, 80 give a one-byte payload
// and a percent of 80. A len of 0 or 1 fails in lengthMinus instead of wrapping round to a huge
// size.
struct TN3270QueryReplyUsableAreaSelfDefiningParameter {
    sf::Opt<uint8_t> len;
    sf::Opt<uint8_t> id;
    // Kept beside its decoded form. Taking it from the input first is what moves the list to the
    // next parameter, however much of it the inner unit reads. The inner view is found by stepping
    // back payload's size from the current position, so no item that reads input may come between
    // it and the switch.
    sf::Opt<Bytes> payload;
    // At most one of the three references is set, chosen by id. It is set before the inner parse
    // runs, so after a failure it can refer to a unit with some fields unset.
    sf::Ref<TN3270QueryReplyUsableAreaSelfDefiningParameterOnpelsLimit> on_pels_limit;
    sf::Ref<TN3270QueryReplyUsableAreaSelfDefiningParameterAlternateUsableArea> alternate_usable_area;
    sf::Ref<TN3270QueryReplyUsableAreaSelfDefiningParameterMultipleUsableArea> multi_usable_area;
    // Set for ids other than 1, 2 and 3, and then equal to payload. A len of 2 with such an id is
    // valid and gives empty bytes.
    sf::Opt<Bytes> data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyUsableAreaSelfDefiningParameter,
                   "Telnet::TN3270QueryReplyUsableAreaSelfDefiningParameter", SF_NUM(len), SF_NUM(id),
                   SF_SIZED(payload, [](const Self& u) { return sf::lengthMinus<uint8_t>(u.len, 2); }),
                   SF_SWITCH([](const Self& u) { return *u.id; }, SF_CASE(1, SF_INNER(on_pels_limit, payload)),
                             SF_CASE(2, SF_INNER(alternate_usable_area, payload)),
                             SF_CASE(3, SF_INNER(multi_usable_area, payload)),
                             SF_DEFAULT(SF_INNER_BYTES(data, payload))))
};

// The fixed part takes 19 bytes, or 23 when vcp is 1. What follows is split into self-defining
// parameters.
struct TN3270QueryReplyUsableArea {
    sf::Opt<TN3270QueryReplyUsableAreaFlags1> flags1;
    sf::Opt<TN3270QueryReplyUsableAreaFlags2> flags2;
    sf::Opt<uint16_t> width;
    sf::Opt<uint16_t> height;
    sf::Opt<TN3270UsableAreaUnits> units;
    // Four bytes wide here, while the fields for the alternate and multiple areas use two. The
    // member's type sets how many bytes are read, so changing it shifts every later field.
    sf::Opt<uint32_t> Xr;
    sf::Opt<uint32_t> Yr;
    sf::Opt<uint8_t> AW;
    sf::Opt<uint8_t> AH;
    sf::Opt<uint16_t> BUFFSZ;
    // This and the next three are unset when vcp is 0, so test them before use. The byte after
    // BUFFSZ then belongs to the parameters.
    sf::Opt<uint8_t> XMin;
    sf::Opt<uint8_t> YMin;
    sf::Opt<uint8_t> XMax;
    sf::Opt<uint8_t> YMax;
    // Set even when nothing is left, in which case it is empty. It has to stay directly before the
    // list item, which locates its input by this field's size.
    sf::Opt<Bytes> self_defining_param_data;
    // Unset, not empty, when there are no parameter bytes. Ten bytes holding parameters with a len
    // of 4 and 6 give two elements. If one parameter fails, the whole unit fails; those before it
    // stay in the list and the failing one is not added.
    sf::List<TN3270QueryReplyUsableAreaSelfDefiningParameter> self_defining_params;
    sf::Error __error;
    // The condition dereferences flags2, so that item must come before it.
    TELNET_SF_UNIT(TN3270QueryReplyUsableArea, "Telnet::TN3270QueryReplyUsableArea", SF_BITS(flags1, uint8_t),
                   SF_BITS(flags2, uint8_t), SF_NUM(width), SF_NUM(height), SF_NUM(units), SF_NUM(Xr), SF_NUM(Yr),
                   SF_NUM(AW), SF_NUM(AH), SF_NUM(BUFFSZ),
                   SF_WHEN([](const Self& u) { return u.flags2->vcp == 1; }, SF_NUM(XMin), SF_NUM(YMin),
                           SF_NUM(XMax), SF_NUM(YMax)),
                   SF_REST(self_defining_param_data), SF_INNER_LIST(self_defining_params, self_defining_param_data))
};

// Implicit Partition.

struct TN3270QueryReplyImplicitPartitionSelfDefiningParameterDisplayDevices {
    // Takes nine bytes, so the enclosing len must be at least 11.
    sf::Opt<uint8_t> flags;
    sf::Opt<uint16_t> wd;
    sf::Opt<uint16_t> hd;
    sf::Opt<uint16_t> wa;
    sf::Opt<uint16_t> ha;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyImplicitPartitionSelfDefiningParameterDisplayDevices,
                   "Telnet::TN3270QueryReplyImplicitPartitionSelfDefiningParameterDisplayDevices", SF_NUM(flags),
                   SF_NUM(wd), SF_NUM(hd), SF_NUM(wa), SF_NUM(ha))
};

// Has the same widths as the display-devices unit, also nine bytes.
struct TN3270QueryReplyImplicitPartitionSelfDefiningParameterCCD {
    sf::Opt<uint8_t> flags;
    sf::Opt<uint16_t> wcd;
    sf::Opt<uint16_t> hcd;
    sf::Opt<uint16_t> wca;
    sf::Opt<uint16_t> hca;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyImplicitPartitionSelfDefiningParameterCCD,
                   "Telnet::TN3270QueryReplyImplicitPartitionSelfDefiningParameterCCD", SF_NUM(flags), SF_NUM(wcd),
                   SF_NUM(hcd), SF_NUM(wca), SF_NUM(hca))
};

// One byte and two four-byte numbers, again nine bytes. The payload's length thus cannot tell the
// three kinds apart; the id alone does.
struct TN3270QueryReplyImplicitPartitionSelfDefiningParameterPrinterDevices {
    sf::Opt<uint8_t> flags;
    sf::Opt<uint32_t> dpbs;
    sf::Opt<uint32_t> apbs;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyImplicitPartitionSelfDefiningParameterPrinterDevices,
                   "Telnet::TN3270QueryReplyImplicitPartitionSelfDefiningParameterPrinterDevices", SF_NUM(flags),
                   SF_NUM(dpbs), SF_NUM(apbs))
};

// Framed like the usable-area parameter, with a len that includes its two header bytes, but the
// ids have their own meaning here: id 1 selects display_devices, not a limit. The two types
// therefore cannot share one switch.
struct TN3270QueryReplyImplicitPartitionSelfDefiningParameter {
    sf::Opt<uint8_t> len;
    sf::Opt<uint8_t> id;
    sf::Opt<Bytes> payload;
    sf::Ref<TN3270QueryReplyImplicitPartitionSelfDefiningParameterDisplayDevices> display_devices;
    sf::Ref<TN3270QueryReplyImplicitPartitionSelfDefiningParameterCCD> ccd;
    sf::Ref<TN3270QueryReplyImplicitPartitionSelfDefiningParameterPrinterDevices> printer_devices;
    sf::Opt<Bytes> data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyImplicitPartitionSelfDefiningParameter,
                   "Telnet::TN3270QueryReplyImplicitPartitionSelfDefiningParameter", SF_NUM(len), SF_NUM(id),
                   SF_SIZED(payload, [](const Self& u) { return sf::lengthMinus<uint8_t>(u.len, 2); }),
                   SF_SWITCH([](const Self& u) { return *u.id; }, SF_CASE(1, SF_INNER(display_devices, payload)),
                             SF_CASE(2, SF_INNER(ccd, payload)), SF_CASE(3, SF_INNER(printer_devices, payload)),
                             SF_DEFAULT(SF_INNER_BYTES(data, payload))))
};

// An input of exactly two bytes is complete: the parameter bytes are set and empty, and the list
// stays unset. A shorter one fails at flags.
struct TN3270QueryReplyImplicitPartition {
    sf::Opt<uint16_t> flags;
    sf::Opt<Bytes> self_defining_param_data;
    sf::List<TN3270QueryReplyImplicitPartitionSelfDefiningParameter> self_defining_params;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyImplicitPartition, "Telnet::TN3270QueryReplyImplicitPartition", SF_NUM(flags),
                   SF_REST(self_defining_param_data), SF_INNER_LIST(self_defining_params, self_defining_param_data))
};

// Character Sets. Each descriptor is read from an input of its own, `dl`
// bytes long: the flags name the descriptor's fields, `dl` its extent, so
// bytes a newer terminal appends to a descriptor are skipped rather than
// taken for the start of the next one, and a descriptor shorter than its
// flags imply fails at the field that runs short.

struct TN3270QueryReplyCharSetsFlags1 {
    uint8_t alt = 0;
    uint8_t multid = 0;
    uint8_t loadable = 0;
    uint8_t ext = 0;
    uint8_t ms = 0;
    uint8_t ch2 = 0;
    uint8_t gf = 0;
    // Bit 0 has no part and is dropped. The low three parts set the size of each descriptor: 0x0A
    // gives ms 1, ch2 0 and gf 1, which adds two and four bytes to the three common ones, nine in
    // all.
    TELNET_SF_BITFIELD(TN3270QueryReplyCharSetsFlags1, SF_PART(alt, 7, 7), SF_PART(multid, 6, 6),
                       SF_PART(loadable, 5, 5), SF_PART(ext, 4, 4), SF_PART(ms, 3, 3), SF_PART(ch2, 2, 2),
                       SF_PART(gf, 1, 1))
};

struct TN3270QueryReplyCharSetsFlags2 {
    uint8_t pscs = 0;
    // Bit 6 alone is kept. The other seven bits are lost, so the raw byte cannot be recovered from
    // the unit.
    TELNET_SF_BITFIELD(TN3270QueryReplyCharSetsFlags2, SF_PART(pscs, 6, 6))
};

// Reads between 3 and 11 bytes, depending on the three parameters below. With all of them 0, the
// input needs just set_id, flags and lcid.
struct TN3270QueryReplyCharSetDescriptor {
    sf::Opt<uint8_t> set_id;
    sf::Opt<uint8_t> flags;
    sf::Opt<uint8_t> lcid;
    // Unset unless ms is 1; the start_subsn pair depends on ch2 in the same way, and cgcsgid on
    // gf.
    sf::Opt<uint8_t> sw;
    sf::Opt<uint8_t> sh;
    sf::Opt<uint8_t> start_subsn;
    sf::Opt<uint8_t> end_subsn;
    sf::Opt<uint32_t> cgcsgid;
    sf::Error __error;
    // Parameters, not fields: `ms`, `ch2` and `gf` of the reply's `flags1`.
    uint8_t ms = 0;
    // Has to be copied in before the parse. At the default of 0 the matching fields are passed
    // over without an error, and the fields after them would be read from the wrong bytes.
    uint8_t ch2 = 0;
    uint8_t gf = 0;
    TELNET_SF_UNIT(TN3270QueryReplyCharSetDescriptor, "Telnet::TN3270QueryReplyCharSetDescriptor", SF_NUM(set_id),
                   SF_NUM(flags), SF_NUM(lcid), SF_WHEN([](const Self& u) { return u.ms == 1; }, SF_NUM(sw), SF_NUM(sh)),
                   SF_WHEN([](const Self& u) { return u.ch2 == 1; }, SF_NUM(start_subsn), SF_NUM(end_subsn)),
                   SF_WHEN([](const Self& u) { return u.gf == 1; }, SF_NUM(cgcsgid)))
};

struct TN3270QueryReplyCharSets;
// Declared ahead of the struct because its schema names this function. It dereferences dl and
// flags1, so both must be parsed first. With a dl of 9, 18 remaining bytes give two descriptors,
// while 20 fail on the last two bytes after two descriptors have been stored.
View parseCharSetDescriptors(TN3270QueryReplyCharSets& unit, View cur);

struct TN3270QueryReplyCharSets {
    sf::Opt<TN3270QueryReplyCharSetsFlags1> flags1;
    sf::Opt<TN3270QueryReplyCharSetsFlags2> flags2;
    sf::Opt<uint8_t> sdw;
    sf::Opt<uint8_t> sdh;
    sf::Opt<uint32_t> form;
    sf::Opt<uint8_t> dl;
    // Set even when no bytes follow dl, unlike the self-defining parameter lists. A dl of 0 is
    // accepted in that case and fails when bytes do follow.
    sf::List<TN3270QueryReplyCharSetDescriptor> char_set_descriptors;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyCharSets, "Telnet::TN3270QueryReplyCharSets", SF_BITS(flags1, uint8_t),
                   SF_BITS(flags2, uint8_t), SF_NUM(sdw), SF_NUM(sdh), SF_NUM(form), SF_NUM(dl),
                   SF_CUSTOM(char_set_descriptors, &parseCharSetDescriptors))
};

// Color and Highlighting: counted pairs, then parameter bytes kept whole.

struct TN3270QueryReplyColorAttrib {
    sf::Opt<uint8_t> attrib;
    sf::Opt<uint8_t> color;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyColorAttrib, "Telnet::TN3270QueryReplyColorAttrib", SF_NUM(attrib), SF_NUM(color))
};

// The count np is in pairs, not bytes: an np of 2 takes four bytes, and the rest goes to the
// parameter data. An np of 0 gives a set, empty list. If the input ends before np pairs are read,
// the parse fails and the complete pairs stay in the list.
struct TN3270QueryReplyColor {
    sf::Opt<uint8_t> flags;
    sf::Opt<uint8_t> np;
    sf::List<TN3270QueryReplyColorAttrib> color_attribs;
    sf::Opt<Bytes> self_defining_param_data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyColor, "Telnet::TN3270QueryReplyColor", SF_NUM(flags), SF_NUM(np),
                   SF_COUNTED(color_attribs, [](const Self& u) { return *u.np; }), SF_REST(self_defining_param_data))
};

struct TN3270QueryReplyHighlightingDataStreamAction {
    sf::Opt<uint8_t> attrib;
    sf::Opt<uint8_t> action;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyHighlightingDataStreamAction,
                   "Telnet::TN3270QueryReplyHighlightingDataStreamAction", SF_NUM(attrib), SF_NUM(action))
};

// Starts with the count, without the flags byte that comes first in the color reply. Otherwise the
// pairs are read the same way, so an np of 3 puts the parameter data at offset 7.
struct TN3270QueryReplyHighlighting {
    sf::Opt<uint8_t> np;
    sf::List<TN3270QueryReplyHighlightingDataStreamAction> data_stream_actions;
    sf::Opt<Bytes> self_defining_param_data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyHighlighting, "Telnet::TN3270QueryReplyHighlighting", SF_NUM(np),
                   SF_COUNTED(data_stream_actions, [](const Self& u) { return *u.np; }),
                   SF_REST(self_defining_param_data))
};

// Reply modes and devices.

struct TN3270QueryReplyReplyModes {
    // Held as raw bytes rather than a list of numbers like the summary's codes. An empty input
    // leaves it set and empty.
    sf::Opt<Bytes> modes;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyReplyModes, "Telnet::TN3270QueryReplyReplyModes", SF_REST(modes))
};

// Reads two bytes and stops; the returned view starts at whatever follows them.
struct TN3270QueryReplyAuxDevice {
    sf::Opt<uint16_t> flags;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270QueryReplyAuxDevice, "Telnet::TN3270QueryReplyAuxDevice", SF_NUM(flags))
};

// The fixed part takes 18 bytes. With exactly that many the parameter data is set and empty; with
// fewer the parse fails at the field that runs short.
struct TN3270QueryReplyOEMAuxDevice {
    sf::Opt<uint8_t> flags;
    sf::Opt<uint8_t> dsref;
    // Eight bytes as they arrive, as is the name after it: padding is not trimmed and the
    // characters are not converted, so a comparison has to allow for both.
    sf::Opt<Bytes> device_type;
    sf::Opt<Bytes> user_assigned_name;
    sf::Opt<Bytes> self_defining_param_data;
    sf::Error __error;
    // Both size functions ignore the unit, since these widths are fixed and not announced by a
    // length on the wire.
    TELNET_SF_UNIT(TN3270QueryReplyOEMAuxDevice, "Telnet::TN3270QueryReplyOEMAuxDevice", SF_NUM(flags),
                   SF_NUM(dsref), SF_SIZED(device_type, [](const Self&) { return uint64_t(8); }),
                   SF_SIZED(user_assigned_name, [](const Self&) { return uint64_t(8); }),
                   SF_REST(self_defining_param_data))
};

// Unit parsers, one per unit: parse at `cur`, write the debug line, return
// the view after the unit; and for each table entry its payload case.
TELNET_SF_QUERY_REPLY_UNITS(TELNET_SF_DECLARE_PARSER)
TELNET_SF_QUERY_REPLY_PARAMETER_UNITS(TELNET_SF_DECLARE_PARAMETER_PARSER)
TELNET_SF_QUERY_REPLY_UNITS(TELNET_SF_EXTERN_DESCRIPTORS)
TELNET_SF_QUERY_REPLY_PARAMETER_UNITS(TELNET_SF_EXTERN_PARAMETER_DESCRIPTOR)

} // namespace Telnet
