// The host-to-terminal structured-field units. Each is parsed from the data
// behind its structured field's ID bytes, as a complete input bounded by the
// structured field; bytes a unit leaves unread are ignored by its caller.
//
// The payload dispatch reaches them through TELNET_SF_OUTBOUND_UNITS: one
// entry per structured-field type with its payload member and unit, e.g.
//
//   #define CASE(type, member, unit) case type: cur = parse##unit##Into(p.member, cur); break;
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

// Only the name is known here, which is enough for the pointer and reference uses below. Code that
// creates, copies or destroys the elements of an order list needs the full definition first, so
// outbound.cc includes telnet.h before it expands the parser and descriptor macros.
struct TN3270OrderData;

// type, payload member, unit
#define TELNET_SF_OUTBOUND_UNITS(X)                                                                                    \
    X(0x0001, read_partition, TN3270ReadPartition)                                                                     \
    X(0x0003, erase_reset, TN3270EraseReset)                                                                           \
    X(0x0006, load_programmed_symbols, TN3270LoadProgrammedSymbols)                                                    \
    X(0x0009, set_reply_mode, TN3270SetReplyMode)                                                                      \
    X(0x000B, set_window_origin, TN3270SetWindowOrigin)                                                                \
    X(0x000C, create_partition, TN3270CreatePartition)                                                                 \
    X(0x0040, outbound3270ds, TN3270Outbound3270DS)                                                                    \
    X(0x0041, scs_data, TN3270SCSData)                                                                                 \
    X(0x004A, select_format_group, TN3270SelectFormatGroup)                                                            \
    X(0x004B, present_absolute_format, TN3270PresentAbsoluteFormat)                                                    \
    X(0x004C, present_relative_format, TN3270PresentRelativeFormat)                                                    \
    X(0x0F01, set_msr_control, TN3270SetMSRControl)                                                                    \
    X(0x0F02, dest_orig, TN3270DestOrig)                                                                               \
    X(0x0F05, load_color_table, TN3270LoadColorTable)                                                                  \
    X(0x0F07, load_line_type, TN3270LoadLineType)                                                                      \
    X(0x0F0A, modify_parition, TN3270ModifyPartition)                                                                  \
    X(0x0F0F, object_data, TN3270ObjectData)                                                                           \
    X(0x0F10, object_picture, TN3270ObjectPicture)                                                                     \
    X(0x0F11, object_control, TN3270ObjectControl)                                                                     \
    X(0x0F1F, oem_data, TN3270OEMData)                                                                                 \
    X(0x0F21, data_chain, TN3270DataChain)                                                                             \
    X(0x0F71, outbound_text_header, TN3270OutboundTextHeader)                                                          \
    X(0x0F84, set_printer_chars, TN3270SetPrinterCharacteristics)                                                      \
    X(0x0F85, begin_end_of_file, TN3270BeginEndOfFile)                                                                 \
    X(0x1032, set_checkpoint_interval, TN3270SetCheckpointInterval)                                                    \
    X(0x1033, restart, TN3270Restart)                                                                                  \
    X(0x1034, save_restore_format, TN3270SaveRestoreFormat)

// The self-defining parameter units below the top-level ones.
#define TELNET_SF_OUTBOUND_PARAMETER_UNITS(X)                                                                          \
    X(TN3270LoadProgrammedSymbolsSelfDefiningParameter)                                                                \
    X(TN3270LoadProgrammedSymbolsSelfDefiningParameterSymbolEnvelopeTable)                                             \
    X(TN3270SetPrinterCharacteristicsSelfDefiningParameter)                                                            \
    X(TN3270SetPrinterCharacteristicsSelfDefiningParameterEarlyPrintComplete)

// Partition control.

struct TN3270ReadPartition {
    // Opt keeps a field that the parse did not set apart from one that was read as zero, so check
    // a field before dereferencing it unless an earlier step guarantees it.
    sf::Opt<uint8_t> partition_id;
    sf::Opt<TN3270ReadPartitionType> op_type;
    // Set only for a QueryList operation, together with `reply_qcodes`; for other operation types
    // both stay unset.
    sf::Opt<uint8_t> req_type;
    // One byte per element. The unit has no count field for this list, so its length is not
    // something a reader can check against another member.
    sf::List<uint8_t> reply_qcodes;
    sf::Error __error;
    // The condition dereferences `op_type`, so that field has to come before it in the schema.
    // With QueryList, the input holds partition, operation, request type and then the codes: for
    // six bytes, the first three fill the fixed fields and the other three become `reply_qcodes`.
    // With another operation the schema ends after two bytes, and what follows is left unread.
    TELNET_SF_UNIT(TN3270ReadPartition, "Telnet::TN3270ReadPartition", SF_NUM(partition_id), SF_NUM(op_type),
                   SF_WHEN([](const Self& u) { return *u.op_type == TN3270ReadPartitionType::QueryList; },
                           SF_NUM(req_type), SF_LIST(reply_qcodes)))
};

// A single flag byte is the whole unit; further bytes in the structured field stay unread.
struct TN3270EraseReset {
    sf::Opt<uint8_t> flags;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270EraseReset, "Telnet::TN3270EraseReset", SF_NUM(flags))
};

// A fixed layout of 27 bytes: three single bytes, then twelve 16-bit values. There are no
// conditions or reserved gaps, so the n-th 16-bit value, counting from zero, starts at offset 3 +
// 2n; `rs` is number 8 and starts at 19.
struct TN3270CreatePartition {
    sf::Opt<uint8_t> pid;
    sf::Opt<uint8_t> uom;
    sf::Opt<uint8_t> flags;
    sf::Opt<uint16_t> h;
    sf::Opt<uint16_t> w;
    sf::Opt<uint16_t> rv;
    sf::Opt<uint16_t> cv;
    sf::Opt<uint16_t> hv;
    sf::Opt<uint16_t> wv;
    sf::Opt<uint16_t> rw;
    sf::Opt<uint16_t> cw;
    sf::Opt<uint16_t> rs;
    // Kept as a named field although TN3270ModifyPartition skips the 16-bit item in the same
    // place, between `rs` and `pw`. Dropping it from the schema would shift `pw` and `ph` two
    // bytes forward.
    sf::Opt<uint16_t> res;
    sf::Opt<uint16_t> pw;
    sf::Opt<uint16_t> ph;
    sf::Error __error;
    // The order of the entries here is the order on the wire. The order of the members above does
    // not drive the parse, so a change to the layout has to be made in this list.
    TELNET_SF_UNIT(TN3270CreatePartition, "Telnet::TN3270CreatePartition", SF_NUM(pid), SF_NUM(uom), SF_NUM(flags),
                   SF_NUM(h), SF_NUM(w), SF_NUM(rv), SF_NUM(cv), SF_NUM(hv), SF_NUM(wv), SF_NUM(rw), SF_NUM(cw),
                   SF_NUM(rs), SF_NUM(res), SF_NUM(pw), SF_NUM(ph))
};

// File and chaining.

struct TN3270BeginEndOfFile {
    sf::Opt<uint8_t> pid;
    sf::Opt<uint8_t> flag1;
    sf::Opt<uint8_t> flag2;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270BeginEndOfFile, "Telnet::TN3270BeginEndOfFile", SF_NUM(pid), SF_NUM(flag1), SF_NUM(flag2))
};

// Two flag bytes, kept undecoded; nothing here joins the chained data itself, so a reader has to
// combine successive units on its own.
struct TN3270DataChain {
    sf::Opt<uint8_t> flags1;
    sf::Opt<uint8_t> flags2;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270DataChain, "Telnet::TN3270DataChain", SF_NUM(flags1), SF_NUM(flags2))
};

// Four bytes in all: the two flag bytes come first, which puts the 16-bit `id` at offset 2.
struct TN3270DestOrig {
    sf::Opt<uint8_t> flags1;
    sf::Opt<uint8_t> flags2;
    sf::Opt<uint16_t> id;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270DestOrig, "Telnet::TN3270DestOrig", SF_NUM(flags1), SF_NUM(flags2), SF_NUM(id))
};

// Tables.

struct TN3270LoadColorTable {
    // The whole input, since no fixed field comes before it. It is kept raw, so splitting it into
    // entries is up to the reader.
    sf::Opt<Bytes> command;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270LoadColorTable, "Telnet::TN3270LoadColorTable", SF_REST(command))
};

// Same shape as TN3270LoadColorTable but a type of its own, because the unit table pairs each
// structured-field type with its own payload member and unit.
struct TN3270LoadLineType {
    sf::Opt<Bytes> command;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270LoadLineType, "Telnet::TN3270LoadLineType", SF_REST(command))
};

// Self-defining parameters are delimited by their own `len`: a parameter
// whose id has no case keeps its own payload as `data`, and the list goes
// on with the next parameter. (Taking the rest of the list as `data` would
// hide every parameter behind the first unknown one.)

struct TN3270LoadProgrammedSymbolsSelfDefiningParameterSymbolEnvelopeTable {
    // The complete payload of a parameter with id 1, without its `len` and `id` bytes, which the
    // enclosing parameter has already consumed.
    sf::Opt<Bytes> data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270LoadProgrammedSymbolsSelfDefiningParameterSymbolEnvelopeTable,
                   "Telnet::TN3270LoadProgrammedSymbolsSelfDefiningParameterSymbolEnvelopeTable", SF_REST(data))
};

// One parameter, parsed in two steps: `len` and `id` first cut out `payload`, then the id decides
// which member interprets those bytes. The inner parse works on `payload` and not on the list, so
// it cannot run into the next parameter.
struct TN3270LoadProgrammedSymbolsSelfDefiningParameter {
    // Counts the whole parameter, including this byte and the `id` byte, hence the 2 subtracted
    // for the payload size.
    sf::Opt<uint8_t> len;
    sf::Opt<uint8_t> id;
    // Stays available as raw bytes after the switch has filled `symbol_envelope_table` or `data`
    // from it.
    sf::Opt<Bytes> payload;
    // Set for id 1 only; any other id fills `data` instead, so a reader can tell the two cases
    // apart by which member is set.
    sf::Ref<TN3270LoadProgrammedSymbolsSelfDefiningParameterSymbolEnvelopeTable> symbol_envelope_table;
    sf::Opt<Bytes> data;
    sf::Error __error;
    // For the bytes 04 01 AA BB, `len` is 4, so `payload` takes 4 - 2 = 2 bytes, and id 1 puts AA
    // BB into the symbol envelope table. For 03 07 55, `payload` is the one byte 55, and since 7
    // has no case it lands in `data`. Both `len` and `id` must be read before the lambdas that use
    // them. A new id needs its own case ahead of the default.
    TELNET_SF_UNIT(TN3270LoadProgrammedSymbolsSelfDefiningParameter,
                   "Telnet::TN3270LoadProgrammedSymbolsSelfDefiningParameter", SF_NUM(len), SF_NUM(id),
                   SF_SIZED(payload, [](const Self& u) { return sf::lengthMinus<uint8_t>(u.len, 2); }),
                   SF_SWITCH([](const Self& u) { return *u.id; },
                             SF_CASE(1, SF_INNER(symbol_envelope_table, payload)),
                             SF_DEFAULT(SF_INNER_BYTES(data, payload))))
};

// Fifteen single-byte fields, then raw data from offset 15 to the end of the input.
struct TN3270LoadProgrammedSymbols {
    sf::Opt<uint8_t> flags;
    sf::Opt<uint8_t> lcid;
    // The trailing underscore is needed because `char` is a C++ keyword.
    sf::Opt<uint8_t> char_;
    sf::Opt<uint8_t> rws;
    sf::Opt<uint8_t> plength;
    sf::Opt<uint8_t> apa;
    sf::Opt<uint8_t> lw;
    sf::Opt<uint8_t> lh;
    sf::Opt<uint8_t> subsn;
    sf::Opt<uint8_t> color;
    sf::Opt<uint8_t> st;
    sf::Opt<uint8_t> echar;
    sf::Opt<uint8_t> nw;
    sf::Opt<uint8_t> nh;
    sf::Opt<uint8_t> res;
    sf::Opt<Bytes> data;
    sf::Opt<Bytes> self_defining_param_data;
    sf::List<TN3270LoadProgrammedSymbolsSelfDefiningParameter> self_defining_params;
    sf::Error __error;
    // `data` takes every byte after `res`, so `self_defining_param_data` is
    // empty and the list is never reached from here; the parameter units
    // stand on their own.
    TELNET_SF_UNIT(TN3270LoadProgrammedSymbols, "Telnet::TN3270LoadProgrammedSymbols", SF_NUM(flags), SF_NUM(lcid),
                   SF_NUM(char_), SF_NUM(rws), SF_NUM(plength), SF_NUM(apa), SF_NUM(lw), SF_NUM(lh), SF_NUM(subsn),
                   SF_NUM(color), SF_NUM(st), SF_NUM(echar), SF_NUM(nw), SF_NUM(nh), SF_NUM(res), SF_REST(data),
                   SF_REST(self_defining_param_data), SF_INNER_LIST(self_defining_params, self_defining_param_data))
};

// Modify Partition: five reserved items between the named fields.
struct TN3270ModifyPartition {
    // The reserved items have no members; they exist only as skips in the schema. `pid` is
    // therefore the second byte of the input, not the first as in TN3270CreatePartition.
    sf::Opt<uint8_t> pid;
    sf::Opt<uint8_t> flags;
    sf::Opt<uint16_t> rv;
    sf::Opt<uint16_t> cv;
    sf::Opt<uint16_t> hv;
    sf::Opt<uint16_t> wv;
    sf::Opt<uint16_t> rw;
    sf::Opt<uint16_t> cw;
    sf::Opt<uint16_t> rs;
    sf::Opt<uint16_t> pw;
    sf::Opt<uint16_t> ph;
    sf::Error __error;
    // The skips keep the later fields aligned with the input, 28 bytes in all. One reserved byte
    // stands before `pid` and one before `flags`, and two 16-bit items put `rv` at offset 8. The
    // seven values from `rv` to `rs` end at 22, and another reserved 16-bit item puts `pw` at 24
    // and `ph` at 26. Removing a skip would make every field behind it read the wrong bytes.
    TELNET_SF_UNIT(TN3270ModifyPartition, "Telnet::TN3270ModifyPartition", SF_SKIP(uint8_t), SF_NUM(pid),
                   SF_SKIP(uint8_t), SF_NUM(flags), SF_SKIP(uint16_t), SF_SKIP(uint16_t), SF_NUM(rv), SF_NUM(cv),
                   SF_NUM(hv), SF_NUM(wv), SF_NUM(rw), SF_NUM(cw), SF_NUM(rs), SF_SKIP(uint16_t), SF_NUM(pw),
                   SF_NUM(ph))
};

// Objects and OEM data.

struct TN3270ObjectControl {
    // This unit, TN3270ObjectData and TN3270ObjectPicture share one layout: three single bytes,
    // then data from offset 3. They are told apart by the structured-field type that selects them,
    // not by anything inside the unit, so a change to the common layout has to be made in all
    // three.
    sf::Opt<uint8_t> pid;
    sf::Opt<uint8_t> flags;
    sf::Opt<uint8_t> objtype;
    // Everything behind the three fixed bytes, empty when the input ends there. `objtype` does not
    // change how it is parsed.
    sf::Opt<Bytes> data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270ObjectControl, "Telnet::TN3270ObjectControl", SF_NUM(pid), SF_NUM(flags), SF_NUM(objtype),
                   SF_REST(data))
};

// Reached through type 0x0F0F; the layout is that of TN3270ObjectControl.
struct TN3270ObjectData {
    sf::Opt<uint8_t> pid;
    sf::Opt<uint8_t> flags;
    sf::Opt<uint8_t> objtype;
    sf::Opt<Bytes> data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270ObjectData, "Telnet::TN3270ObjectData", SF_NUM(pid), SF_NUM(flags), SF_NUM(objtype),
                   SF_REST(data))
};

// Reached through type 0x0F10; the layout is that of TN3270ObjectControl.
struct TN3270ObjectPicture {
    sf::Opt<uint8_t> pid;
    sf::Opt<uint8_t> flags;
    sf::Opt<uint8_t> objtype;
    sf::Opt<Bytes> data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270ObjectPicture, "Telnet::TN3270ObjectPicture", SF_NUM(pid), SF_NUM(flags), SF_NUM(objtype),
                   SF_REST(data))
};

// The first byte is skipped, so `group` is at offset 1, `flags` at 2 and the raw data starts at 3.
struct TN3270OEMData {
    sf::Opt<uint8_t> group;
    sf::Opt<uint8_t> flags;
    sf::Opt<Bytes> data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270OEMData, "Telnet::TN3270OEMData", SF_SKIP(uint8_t), SF_NUM(group), SF_NUM(flags),
                   SF_REST(data))
};

// Text header: `hdr` runs to the end whatever `lhdr` says.
struct TN3270OutboundTextHeader {
    sf::Opt<uint8_t> pid;
    sf::Opt<uint8_t> optype;
    sf::Opt<uint8_t> wcc;
    sf::Opt<uint8_t> lvl;
    sf::Opt<uint16_t> cro;
    sf::Opt<uint16_t> cc;
    // Reported as received and not used as a bound. If it says 4 while ten bytes remain, `hdr`
    // still holds all ten, so a reader who wants the declared part has to cut it out.
    sf::Opt<uint16_t> lhdr;
    sf::Opt<Bytes> hdr;
    sf::Error __error;
    // Two reserved bytes after `wcc` put `lvl` at offset 5. The three 16-bit values then start at
    // 6, 8 and 10, and `hdr` starts at 12.
    TELNET_SF_UNIT(TN3270OutboundTextHeader, "Telnet::TN3270OutboundTextHeader", SF_NUM(pid), SF_NUM(optype),
                   SF_NUM(wcc), SF_SKIP(uint8_t), SF_SKIP(uint8_t), SF_NUM(lvl), SF_NUM(cro), SF_NUM(cc),
                   SF_NUM(lhdr), SF_REST(hdr))
};

// Formats.

struct TN3270PresentAbsoluteFormat {
    sf::Opt<uint8_t> pid;
    sf::Opt<uint8_t> fpc;
    sf::Opt<uint8_t> wcc;
    // Has no length field; it is whatever follows the three fixed bytes, left in the encoding it
    // arrived in.
    sf::Opt<Bytes> name;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270PresentAbsoluteFormat, "Telnet::TN3270PresentAbsoluteFormat", SF_NUM(pid), SF_NUM(fpc),
                   SF_NUM(wcc), SF_REST(name))
};

// Differs from TN3270PresentAbsoluteFormat by the 16-bit `fov` between `pid` and `fpc`, which
// moves the start of `name` from offset 3 to offset 5.
struct TN3270PresentRelativeFormat {
    sf::Opt<uint8_t> pid;
    sf::Opt<uint16_t> fov;
    sf::Opt<uint8_t> fpc;
    sf::Opt<uint8_t> wcc;
    sf::Opt<Bytes> name;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270PresentRelativeFormat, "Telnet::TN3270PresentRelativeFormat", SF_NUM(pid), SF_NUM(fov),
                   SF_NUM(fpc), SF_NUM(wcc), SF_REST(name))
};

struct TN3270SelectFormatGroup {
    sf::Opt<uint8_t> pid;
    // The rest of the input after `pid`, kept as one byte string; it is not split into separate
    // names.
    sf::Opt<Bytes> grp;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270SelectFormatGroup, "Telnet::TN3270SelectFormatGroup", SF_NUM(pid), SF_REST(grp))
};

struct TN3270SaveRestoreFormat {
    sf::Opt<uint8_t> flags;
    sf::Opt<uint8_t> fpcb;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270SaveRestoreFormat, "Telnet::TN3270SaveRestoreFormat", SF_NUM(flags), SF_NUM(fpcb))
};

// Restart, checkpoint and device control.

struct TN3270Restart {
    // Starts at offset 1, behind a reserved byte that only the schema shows.
    sf::Opt<uint16_t> start_page;
    sf::Opt<uint16_t> start_line;
    sf::Opt<Bytes> scs_data;
    sf::Error __error;
    // One skipped byte and two 16-bit values make five bytes, so `scs_data` begins at offset 5 and
    // takes the rest, which may be empty.
    TELNET_SF_UNIT(TN3270Restart, "Telnet::TN3270Restart", SF_SKIP(uint8_t), SF_NUM(start_page), SF_NUM(start_line),
                   SF_REST(scs_data))
};

// Three bytes: a reserved one, then the 16-bit interval, stored as read with no range check or
// special case for zero.
struct TN3270SetCheckpointInterval {
    sf::Opt<uint16_t> set_interval;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270SetCheckpointInterval, "Telnet::TN3270SetCheckpointInterval", SF_SKIP(uint8_t),
                   SF_NUM(set_interval))
};

// One partition byte, then the data stream as raw bytes; the control codes in it are not
// interpreted here.
struct TN3270SCSData {
    sf::Opt<uint8_t> pid;
    sf::Opt<Bytes> data;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270SCSData, "Telnet::TN3270SCSData", SF_NUM(pid), SF_REST(data))
};

// Five single bytes in wire order. `ind_mask` and `ind_val` are stored separately, and the parse
// does not apply the one to the other.
struct TN3270SetMSRControl {
    sf::Opt<uint8_t> pid;
    sf::Opt<uint8_t> type_val;
    sf::Opt<uint8_t> state;
    sf::Opt<uint8_t> ind_mask;
    sf::Opt<uint8_t> ind_val;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270SetMSRControl, "Telnet::TN3270SetMSRControl", SF_NUM(pid), SF_NUM(type_val), SF_NUM(state),
                   SF_NUM(ind_mask), SF_NUM(ind_val))
};

// The body of a printer parameter with id 1. It is parsed from that parameter's `payload`, so
// `srepc` is the third byte of the parameter, behind `len` and `id`.
struct TN3270SetPrinterCharacteristicsSelfDefiningParameterEarlyPrintComplete {
    sf::Opt<uint8_t> srepc;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270SetPrinterCharacteristicsSelfDefiningParameterEarlyPrintComplete,
                   "Telnet::TN3270SetPrinterCharacteristicsSelfDefiningParameterEarlyPrintComplete", SF_NUM(srepc))
};

// Works like the programmed-symbols parameter, but the ids have a meaning of their own in each
// unit: 1 selects `epc` here and the symbol envelope table there. The two switches can therefore
// not be merged.
struct TN3270SetPrinterCharacteristicsSelfDefiningParameter {
    sf::Opt<uint8_t> len;
    sf::Opt<uint8_t> id;
    sf::Opt<Bytes> payload;
    // Set for id 1 only; for every other id the payload goes to `data`.
    sf::Ref<TN3270SetPrinterCharacteristicsSelfDefiningParameterEarlyPrintComplete> epc;
    sf::Opt<Bytes> data;
    sf::Error __error;
    // The bytes 03 01 05 give a payload of 3 - 2 = 1 byte, and id 1 parses it into `epc` with
    // `srepc` equal to 5.
    TELNET_SF_UNIT(TN3270SetPrinterCharacteristicsSelfDefiningParameter,
                   "Telnet::TN3270SetPrinterCharacteristicsSelfDefiningParameter", SF_NUM(len), SF_NUM(id),
                   SF_SIZED(payload, [](const Self& u) { return sf::lengthMinus<uint8_t>(u.len, 2); }),
                   SF_SWITCH([](const Self& u) { return *u.id; }, SF_CASE(1, SF_INNER(epc, payload)),
                             SF_DEFAULT(SF_INNER_BYTES(data, payload))))
};

struct TN3270SetPrinterCharacteristics {
    sf::Opt<uint8_t> flags1;
    sf::Opt<uint8_t> flags2;
    // The undivided bytes of the parameter list, kept beside the parsed `self_defining_params`,
    // which are read from this member.
    sf::Opt<Bytes> self_defining_param_data;
    sf::List<TN3270SetPrinterCharacteristicsSelfDefiningParameter> self_defining_params;
    sf::Error __error;
    // The list is parsed in a second step from the captured bytes, so the capture must stay ahead
    // of it. After the two flag bytes, the input 03 01 05 04 09 AA BB gives two parameters: the
    // first has id 1 and fills `epc`, the second has id 9 and keeps AA BB as `data`. The first
    // `len` of 3 is what places the start of the second parameter.
    TELNET_SF_UNIT(TN3270SetPrinterCharacteristics, "Telnet::TN3270SetPrinterCharacteristics", SF_NUM(flags1),
                   SF_NUM(flags2), SF_REST(self_defining_param_data),
                   SF_INNER_LIST(self_defining_params, self_defining_param_data))
};

// Reply mode and window origin.

struct TN3270SetReplyMode {
    sf::Opt<uint8_t> pid;
    sf::Opt<uint8_t> mode;
    // Everything after `pid` and `mode`, whatever the mode is; it is empty when the input ends
    // after two bytes.
    sf::Opt<Bytes> attr_list;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270SetReplyMode, "Telnet::TN3270SetReplyMode", SF_NUM(pid), SF_NUM(mode), SF_REST(attr_list))
};

// Five bytes: `pid`, then the 16-bit `rw` at offset 1 and `cw` at offset 3.
struct TN3270SetWindowOrigin {
    sf::Opt<uint8_t> pid;
    sf::Opt<uint16_t> rw;
    sf::Opt<uint16_t> cw;
    sf::Error __error;
    TELNET_SF_UNIT(TN3270SetWindowOrigin, "Telnet::TN3270SetWindowOrigin", SF_NUM(pid), SF_NUM(rw), SF_NUM(cw))
};

// Outbound 3270DS: a command with its control bytes, then orders and
// character data up to the end of the structured field.

struct TN3270Outbound3270DS;

// The order-list parser that fills `data`: it parses TN3270OrderData elements
// until the end of `cur`, appends each completed one and returns the view at
// the end. It belongs to the TN3270 records and orders, which install it at
// load; without it the orders stay raw in `orders_raw` and `data` stays unset.
using Outbound3270DSOrderParser = View (*)(TN3270Outbound3270DS& unit, hilti::rt::Vector<TN3270OrderData>& data,
                                           View cur);
// Stores the parser in a single pointer shared by all parses of this unit, so a later call
// replaces the earlier parser and null brings back the raw handling. The inbound unit has a
// pointer and a setter of its own; installing a parser here does not affect it.
void setOutbound3270DSOrderParser(Outbound3270DSOrderParser parser);
// The custom step of the schema below, declared ahead of the struct because the schema takes its
// address. It passes the unit, the installed parser and `cur` on to sf::parseOrdersOrRaw, and the
// view it returns is where the unit's parse ends.
View parseOutbound3270DSData(TN3270Outbound3270DS& unit, View cur);

// How many control bytes stand before the orders depends on `cmd`. The orders start at offset 3
// for a command with a write control character, at offset 5 for SNA_BSC (`ccc` plus a 16-bit
// address) and at offset 2 for the remaining commands.
struct TN3270Outbound3270DS {
    sf::Opt<uint8_t> partition_id;
    sf::Opt<TN3270CommandCode> cmd;
    // Unset unless carriesWCC() accepts `cmd`; unset does not mean a control character of zero.
    sf::Opt<uint8_t> wcc;
    sf::Opt<uint8_t> ccc;
    // Set together with `ccc`, for SNA_BSC only.
    sf::Opt<uint16_t> from_addr;
    // Filled only through an installed order-list parser. A reader who finds it unset should look
    // at `orders_raw` before concluding that there were no orders.
    sf::List<TN3270OrderData> data;
    sf::Error __error;
    // Not a field: the order bytes while no order-list parser is installed.
    sf::Opt<Bytes> orders_raw;
    // Both conditions dereference `cmd`, so it has to be parsed before them, and both must be
    // settled before the order step, which takes over at the current position. A control byte not
    // consumed by then would be read as the first byte of the order list.
    TELNET_SF_UNIT(TN3270Outbound3270DS, "Telnet::TN3270Outbound3270DS", SF_NUM(partition_id), SF_NUM(cmd),
                   SF_WHEN([](const Self& u) { return carriesWCC(*u.cmd); }, SF_NUM(wcc)),
                   SF_WHEN([](const Self& u) { return *u.cmd == TN3270CommandCode::SNA_BSC; }, SF_NUM(ccc),
                           SF_NUM(from_addr)),
                   SF_CUSTOM(data, &parseOutbound3270DSData))

    // Only the remote Write, Erase/Write and Erase/Write Alternate carry a
    // write control character here.
    static bool carriesWCC(TN3270CommandCode c) {
        // A command added here gains a `wcc` byte and its orders move from offset 2 to offset 3,
        // so this list has to match what the command really carries.
        return c == TN3270CommandCode::RMT_W || c == TN3270CommandCode::RMT_EW || c == TN3270CommandCode::RMT_EWA;
    }
};

// Unit parsers, one per unit: parse at `cur`, write the debug line, return
// the view after the unit; and for each table entry its payload case.
TELNET_SF_OUTBOUND_UNITS(TELNET_SF_DECLARE_PARSER)
TELNET_SF_OUTBOUND_PARAMETER_UNITS(TELNET_SF_DECLARE_PARAMETER_PARSER)
TELNET_SF_OUTBOUND_UNITS(TELNET_SF_EXTERN_DESCRIPTORS)
TELNET_SF_OUTBOUND_PARAMETER_UNITS(TELNET_SF_EXTERN_PARAMETER_DESCRIPTOR)

} // namespace Telnet
