// The structured-field payload, with the unit tables of every family. The
// payload is the one unit that holds a member for every family's units, so
// only the files that dispatch, describe or inspect payloads include this;
// everywhere else the payload is a declared type (units.h) and none of the
// family headers is read.
#pragma once

#include "all.h"
#include "units.h"

namespace Telnet {

// The case fields of a structured-field payload, in declaration order: the
// members of the unit tables and the six inline integers. The payload's
// field list is laid out by this list, whichever family table declares a
// member, so a unit added to any table takes its place in the payload's
// descriptor and debug line without an edit here.
#define TELNET_SF_PAYLOAD_CASE_FIELDS(X)                                                                               \
    X(inbound3270ds) X(alpha_numeric_partitions) X(aux_device) X(char_sets) X(color) X(cpr) X(data_chaining)           \
    X(data_streams) X(dbcs_asia) X(ddm) X(device_chars) X(dia) X(field_outlining) X(ext_drawing_routine)              \
    X(field_validation) X(graphic_color) X(graphic_symbol_sets) X(highlighting) X(image) X(imp_part)                  \
    X(ioca_aux_device) X(line_type) X(msr_control) X(oem_aux_dev) X(paper_feed_techniques) X(qr_port) X(procedure)    \
    X(reply_modes) X(rpqnames) X(saveformat) X(segment) X(settable_printer_chars) X(summary) X(text_partitions)       \
    X(transparency) X(qrua) X(qr3270ipds) X(exception_status) X(inbound_text_header) X(type1text) X(recoverydata)     \
    X(activate_partition) X(read_partition) X(begin_end_of_file) X(create_partition) X(destroy_partition)             \
    X(erase_reset) X(load_color_table) X(load_line_type) X(load_programmed_symbols) X(modify_parition)                \
    X(outbound_text_header) X(outbound3270ds) X(present_absolute_format) X(present_relative_format)                   \
    X(request_recovery_data) X(reset_partition) X(restart) X(scs_data) X(select_color_table) X(select_format_group)   \
    X(set_checkpoint_interval) X(set_msr_control) X(set_printer_chars) X(set_reply_mode) X(set_window_origin)         \
    X(data_chain) X(dest_orig) X(object_control) X(object_data) X(object_picture) X(oem_data) X(save_restore_format)  \
    X(select_ipds)

// Every structured-field unit table, each entry X(type, payload member, unit).
#define TELNET_SF_ALL_UNITS(X)                                                                                         \
    TELNET_SF_OUTBOUND_UNITS(X)                                                                                        \
    TELNET_SF_INBOUND_UNITS(X)                                                                                         \
    TELNET_SF_QUERY_REPLY_UNITS(X)                                                                                     \
    TELNET_SF_FEATURE_REPLY_UNITS(X)

// Every nested unit table, each entry X(unit).
#define TELNET_SF_ALL_PARAMETER_UNITS(X)                                                                               \
    TELNET_SF_OUTBOUND_PARAMETER_UNITS(X)                                                                              \
    TELNET_SF_INBOUND_PARAMETER_UNITS(X)                                                                               \
    TELNET_SF_QUERY_REPLY_PARAMETER_UNITS(X)                                                                           \
    TELNET_SF_FEATURE_REPLY_PARAMETER_UNITS(X)

#define TELNET_SF_COUNT_ENTRY(type, member, unit) +1
#define TELNET_SF_COUNT_FIELD(f) +1
#define TELNET_SF_PAYLOAD_FIELD_DECL(f) caseField<&Self::f>(#f),

// A case field. A unit's member links to the descriptor its family makes
// (typeOf is the module's table, whichever table asks), so describing the
// payload compiles no unit's descriptor; the inline integers are plain fields.
template<typename U>
const hilti::rt::TypeInfo* caseType(hilti::rt::TypeTable&) {
    return typeOf<hilti::rt::ValueReference<U>>();
}

template<auto M>
hilti::rt::FieldDecl caseField(const char* name) {
    using T = typename hilti::rt::FieldRef<M>::type;
    if constexpr ( hilti::rt::detail::is_value_ref<typename T::value_type>::value ) {
        using U = std::remove_cvref_t<decltype(*std::declval<typename T::value_type>())>;
        // A case field is a user field: only its value type is looked up.
        return {name, &hilti::rt::FieldRef<M>::get, nullptr, &caseType<U>};
    }
    else
        return hilti::rt::field<M>(name);
}

// The type-specific part of a structured field: the type bytes, then one
// case field per type that parses something (a unit of the family tables
// or an inline integer), then `payload`, the bytes of a type without a case.
struct TN3270StructuredFieldPayload {
    uint16_t field_type = 0;
    TN3270StructuredFieldType field_type_enum = TN3270StructuredFieldType::Undef;
    Opt<uint8_t> first_byte;
    Opt<uint8_t> second_byte;
#define TELNET_SF_PAYLOAD_MEMBER(type, member, unit) Ref<unit> member;
    TELNET_SF_ALL_UNITS(TELNET_SF_PAYLOAD_MEMBER)
#undef TELNET_SF_PAYLOAD_MEMBER
    Opt<uint8_t> activate_partition;
    Opt<uint8_t> destroy_partition;
    Opt<uint8_t> request_recovery_data;
    Opt<uint8_t> reset_partition;
    Opt<uint16_t> select_color_table;
    Opt<uint16_t> select_ipds;
    Opt<Bytes> payload;
    Error __error;

    static constexpr const char* __struct_name = "Telnet::TN3270StructuredFieldPayload";
    template<typename Self = TN3270StructuredFieldPayload>
    static std::vector<hilti::rt::FieldDecl> __fields() {
        // Every case field names a member (else this does not compile); a
        // table member missing from the case fields would drop out of the
        // field list, so refuse that too rather than print a payload
        // without it.
        static_assert(0 TELNET_SF_PAYLOAD_CASE_FIELDS(TELNET_SF_COUNT_FIELD) ==
                          6 TELNET_SF_ALL_UNITS(TELNET_SF_COUNT_ENTRY),
                      "every unit table member must be one of the payload's case fields");
        return {hilti::rt::field<&Self::field_type>("field_type"),
                hilti::rt::field<&Self::field_type_enum>("field_type_enum"),
                hilti::rt::field<&Self::first_byte>("first_byte"),
                hilti::rt::field<&Self::second_byte>("second_byte"),
                TELNET_SF_PAYLOAD_CASE_FIELDS(TELNET_SF_PAYLOAD_FIELD_DECL)
                hilti::rt::field<&Self::payload>("payload"),
                hilti::rt::field<&Self::__error>("__error")};
    }
};

} // namespace Telnet
