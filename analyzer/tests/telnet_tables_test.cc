// The module's tables: enumerations (labels, values, order, text form, label
// test), type descriptors (fields, flags, links, display names, counts) and
// the un-escaping of Telnet data.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "hilti/rt/render.h"
#include "payload.h"
#include "telnet.h"

using hilti::rt::TypeInfo;
using hilti::rt::type_info::Tag;

namespace {

// Checks the Telnet module's type descriptors and its un-escaping function against expectations
// held here and in a data file. The fixture builds the descriptors once, and its helpers look them
// up by display name or turn a raw integer into enumeration text. The enumeration tests compare
// labels with the file, and the descriptor tests compare fields, flags and accessors with literal
// lists. The counting tests go over the whole type table, taking their unit lists from the
// TELNET_SF macros. The un-escaping tests need no descriptors: one uses fixed pairs, the other a
// byte-by-byte model.
struct ExpectedEnum {
    std::string name;
    std::vector<std::pair<std::string, int64_t>> labels;
};

// Parses a line-based format: "enum NAME" opens an enumeration, and each later "label value" line
// is added to the one opened last. An enum line therefore has to come before the first label,
// since out.back() needs an element. Values are read as decimal. If the file can't be opened the
// result is empty, which the caller's size assertion reports.
std::vector<ExpectedEnum> expectedEnums() {
    std::ifstream f(ANALYZER_TEST_DATA "/enumerations.txt");
    std::vector<ExpectedEnum> out;
    std::string line;
    while ( std::getline(f, line) ) {
        if ( line.empty() || line[0] == '#' )
            continue;
        std::istringstream in(line);
        std::string a, b;
        in >> a >> b;
        if ( a == "enum" )
            out.push_back({b, {}});
        else
            out.back().labels.emplace_back(a, std::stoll(b));
    }
    return out;
}

class TelnetTables : public ::testing::Test {
protected:
    // GoogleTest runs this once, before the first test of the fixture, so the lookups in every
    // TelnetTables test can count on the descriptors having been built.
    static void SetUpTestSuite() { Telnet::buildTelnetTypeInfo(); }
    // Uses EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
    // returns a value. An unknown name is thus recorded as a failure and null still comes back, so
    // a test that goes on to dereference the result may want its own ASSERT_NE.
    static const TypeInfo* type(const std::string& display) {
        const auto* ti = Telnet::typeTable().find(display);
        EXPECT_NE(ti, nullptr) << display;
        return ti;
    }
    // Takes the value as a plain integer and renders it through the descriptor, not through the
    // C++ enumeration, so values without a label can be tested too.
    static std::string text(const std::string& enum_name, int64_t value) {
        std::string s;
        hilti::rt::renderEnum(value, type("Telnet::" + enum_name), s);
        return s;
    }
};

} // namespace

// Enumerations are found by name, so their order in the data file is free, but labels are compared
// by index and their order counts.
TEST_F(TelnetTables, EnumerationsLabelsValuesAndOrder) {
    auto expected = expectedEnums();
    ASSERT_EQ(expected.size(), 16u);
    size_t total = 0;
    for ( size_t i = 0; i < 16; i++ ) {
        const TypeInfo* ti = type("Telnet::" + expected[i].name);
        ASSERT_NE(ti, nullptr);
        EXPECT_EQ(ti->tag, Tag::Enum);
        const auto& labels = ti->labels;
        // Fatal, because the loop uses the same index k in both lists. The size includes Undef, so
        // the data file has to list that label as well.
        ASSERT_EQ(labels.size(), expected[i].labels.size()) << expected[i].name;
        for ( size_t k = 0; k < labels.size(); k++ ) {
            EXPECT_EQ(labels[k].name, expected[i].labels[k].first) << expected[i].name << " #" << k;
            EXPECT_EQ(labels[k].value, expected[i].labels[k].second) << labels[k].name;
            // Undef is skipped because the label test answers false for its value, -1, as the next
            // test's table shows.
            if ( labels[k].name != "Undef" ) {
                // Text form and label test of every labelled value.
                EXPECT_EQ(text(expected[i].name, labels[k].value), expected[i].name + "::" + labels[k].name);
                EXPECT_TRUE(hilti::rt::enumHasLabel(labels[k].value, ti));
            }
        }
        EXPECT_EQ(labels.back().name, "Undef");
        EXPECT_EQ(labels.back().value, -1);
        // Takes off the closing Undef, so the 275 expected below counts only labels that stand for
        // actual values.
        total += labels.size() - 1;
    }
    EXPECT_EQ(total, 275u);
}

TEST_F(TelnetTables, EnumerationTextFormsAndLabelTest) {
    // A value without a label prints in decimal: 0x8189 is 33161, hence "<unknown-33161>". Undef
    // is the odd case, with text of its own for -1 but a label test that says false. Zero has no
    // special meaning: it is ResetPartition in one type and unknown in two others. EndOfRecord is
    // 25 in one type and 239 in another, so the descriptor passed in decides the result.
    struct Case {
        const char* type;
        int64_t value;
        const char* text;
        bool labelled;
    } cases[] = {
        {"TelnetCode", 250, "TelnetCode::SB", true},
        {"TelnetCode", 0, "TelnetCode::<unknown-0>", false},
        {"TelnetCode", -1, "TelnetCode::Undef", false},
        {"TN3270AID", 0, "TN3270AID::<unknown-0>", false},
        {"TN3270AID", 125, "TN3270AID::Enter", true},
        {"TN3270StructuredFieldType", 0x818A, "TN3270StructuredFieldType::QueryReplyFieldValidation", true},
        {"TN3270StructuredFieldType", 0x8189, "TN3270StructuredFieldType::<unknown-33161>", false},
        {"TN3270StructuredFieldType", 0x81A1, "TN3270StructuredFieldType::QueryReplyRPQNames", true},
        {"TN3270StructuredFieldType", 0, "TN3270StructuredFieldType::ResetPartition", true},
        {"TN3270UsableAreaAddrMode", 15, "TN3270UsableAreaAddrMode::Unmapped", true},
        {"TN3270UsableAreaUnits", 1, "TN3270UsableAreaUnits::mm", true},
        {"TelnetOptionCode", 25, "TelnetOptionCode::EndOfRecord", true},
        {"TelnetCode", 239, "TelnetCode::EndOfRecord", true},
        {"TelnetOptionCode", 200, "TelnetOptionCode::<unknown-200>", false},
    };
    for ( const auto& c : cases ) {
        EXPECT_EQ(text(c.type, c.value), c.text);
        EXPECT_EQ(hilti::rt::enumHasLabel(c.value, type(std::string("Telnet::") + c.type)), c.labelled) << c.text;
    }
    // The table above has 15 as a labelled value of this type, so these eleven values form a gap
    // that a test of the smallest and largest label alone would wrongly accept.
    for ( int64_t v = 4; v <= 14; v++ )
        EXPECT_FALSE(hilti::rt::enumHasLabel(v, type("Telnet::TN3270UsableAreaAddrMode"))) << v;

    // Unset optional enumeration fields print as unset; always-present ones
    // start as Undef.
    Telnet::TelnetControlCode cc;
    Telnet::TN3270StructuredFieldPayload sf;
    EXPECT_EQ(sf.field_type_enum, Telnet::TN3270StructuredFieldType::Undef);
    // The expected text has seven fields although the descriptor lists eight: the internal
    // `__error` is left out. `option_code` appears with a value, though nothing was assigned to
    // it, because it is not optional.
    auto r = hilti::rt::render(&cc, Telnet::typeOf<Telnet::TelnetControlCode>());
    EXPECT_EQ(r, "[$code=(not set), $option_code=TelnetOptionCode::Undef, $will=(not set), $wont=(not set), "
                 "$do_=(not set), $dont=(not set), $sb=(not set)]");
}

TEST_F(TelnetTables, DescriptorFieldLists) {
    // One expected field. The type is compared with the display name of the linked descriptor, so
    // a link to the wrong type fails even when the field name is right.
    struct Field {
        const char* name;
        const char* type;
        char kind; // 'a' always present, 'o' optional, 'i' internal
    };
    // Lists the fields of one unit in descriptor order, internal ones included. Adding, removing
    // or moving a field in a unit means changing its list here too.
    struct Case {
        const char* unit;
        std::vector<Field> fields;
    } cases[] = {
        {"Telnet::TelnetDataBlock",
         {{"start", "iterator<stream>", 'a'},
          {"data_unescaped", "bytes", 'a'},
          {"first_byte", "bytes", 'o'},
          {"second_byte", "bytes", 'o'},
          {"code", "value_ref<Telnet::TelnetControlCode>", 'o'},
          {"data", "vector<Telnet::TelnetData>", 'o'},
          {"tn3270", "value_ref<Telnet::TN3270>", 'o'},
          {"__begin", "optional<iterator<stream>>", 'i'},
          {"__position", "optional<iterator<stream>>", 'i'},
          {"__position_update", "optional<iterator<stream>>", 'i'},
          {"__error", "optional<hilti::RecoverableFailure>", 'i'}}},
        {"Telnet::TelnetControlCode",
         {{"code", "Telnet::TelnetCode", 'o'},
          {"option_code", "Telnet::TelnetOptionCode", 'a'},
          {"will", "Telnet::TelnetOptionCode", 'o'},
          {"wont", "Telnet::TelnetOptionCode", 'o'},
          {"do_", "Telnet::TelnetOptionCode", 'o'},
          {"dont", "Telnet::TelnetOptionCode", 'o'},
          {"sb", "value_ref<Telnet::TelnetSubOption>", 'o'},
          {"__error", "optional<hilti::RecoverableFailure>", 'i'}}},
        {"Telnet::StateInfo",
         {{"do_eor", "bool", 'a'},
          {"do_binary", "bool", 'a'},
          {"terminal_type", "bool", 'a'},
          {"tn3270", "bool", 'a'},
          {"tn3270e", "bool", 'a'},
          {"__error", "optional<hilti::RecoverableFailure>", 'i'}}},
        {"Telnet::TelnetDataOrig",
         {{"blocks", "vector<Telnet::TelnetDataBlock>", 'o'},
          {"__context", "strong_ref<Telnet::StateInfo>", 'i'},
          {"__error", "optional<hilti::RecoverableFailure>", 'i'}}},
        {"Telnet::TelnetData",
         {{"start", "iterator<stream>", 'a'},
          {"data_size", "uint<64>", 'a'},
          {"has_iac", "bool", 'a'},
          {"unescaped_payload", "bytes", 'a'},
          {"data", "bytes", 'o'},
          {"data_no_crlf", "bytes", 'o'},
          {"ffs", "bytes", 'o'},
          {"crlfs", "bytes", 'o'},
          {"payload", "bytes", 'o'},
          {"__begin", "optional<iterator<stream>>", 'i'},
          {"__position", "optional<iterator<stream>>", 'i'},
          {"__position_update", "optional<iterator<stream>>", 'i'},
          {"__error", "optional<hilti::RecoverableFailure>", 'i'}}},
        {"Telnet::TN3270WriteCommand",
         {{"wcc",
           "tuple<nop: uint<8>, reset: uint<8>, printout_format: uint<8>, start_print: uint<8>, sound_alarm: uint<8>, "
           "keyboard_restore: uint<8>, reset_mdt_bits: uint<8>>",
           'o'},
          {"orders", "vector<Telnet::TN3270OrderData>", 'o'},
          {"__error", "optional<hilti::RecoverableFailure>", 'i'}}},
    };
    for ( const auto& c : cases ) {
        const auto* ti = type(c.unit);
        ASSERT_EQ(ti->tag, Tag::Struct);
        // Has to stop the test on a mismatch, since the loop below indexes the descriptor's fields
        // by positions taken from the expected list.
        ASSERT_EQ(ti->fields.size(), c.fields.size()) << c.unit;
        for ( size_t i = 0; i < c.fields.size(); i++ ) {
            const auto& f = ti->fields[i];
            EXPECT_EQ(f.name, c.fields[i].name) << c.unit;
            EXPECT_EQ(f.type->display, c.fields[i].type) << c.unit << "." << f.name;
            EXPECT_EQ(f.internal, c.fields[i].kind == 'i') << c.unit << "." << f.name;
            // The kind letter 'i' says nothing about the optional flag, so that flag is compared
            // only for fields that are not internal.
            if ( c.fields[i].kind != 'i' ) {
                EXPECT_EQ(f.optional, c.fields[i].kind == 'o') << c.unit << "." << f.name;
            }
        }
    }
}

TEST_F(TelnetTables, AccessorsYieldNothingForUnsetOptionals) {
    const auto* ti = Telnet::typeOf<Telnet::TelnetControlCode>();
    Telnet::TelnetControlCode cc;
    // Returns a copy of the field descriptor. An unknown name records a failure and falls back to
    // the first field, because the lambda must return something on that path.
    auto field = [&](const char* n) {
        for ( const auto& f : ti->fields )
            if ( f.name == n )
                return f;
        ADD_FAILURE() << n;
        return ti->fields[0];
    };
    EXPECT_EQ(field("will").get(&cc), nullptr);
    // Fatal because the pointer is dereferenced in the next statement. A field that is not
    // optional yields storage even before anything is assigned.
    ASSERT_NE(field("option_code").get(&cc), nullptr);
    EXPECT_EQ(*static_cast<const Telnet::TelnetOptionCode*>(field("option_code").get(&cc)),
              Telnet::TelnetOptionCode::Undef);
    // Sets the optional on the same object that gave null above, which shows that the accessor
    // looks at the object's state at the time of the call.
    cc.will = Telnet::TelnetOptionCode::Echo;
    ASSERT_NE(field("will").get(&cc), nullptr);

    Telnet::StateInfo s;
    const auto* st = Telnet::typeOf<Telnet::StateInfo>();
    // Stops at 5 because the sixth field of StateInfo is `__error`, which is no bool and must not
    // go through this cast. A new flag placed before it needs a higher bound.
    for ( size_t i = 0; i < 5; i++ )
        EXPECT_FALSE(*static_cast<const bool*>(st->fields[i].get(&s)));
}

TEST_F(TelnetTables, OtherDescriptorsAndDisplayNames) {
    EXPECT_EQ(type("Telnet::TN3270EFunctionNames")->labels.size(), 6u);
    EXPECT_EQ(type("hilti::RecoverableFailure")->tag, Tag::Exception);
    EXPECT_EQ(type("strong_ref<Telnet::StateInfo>")->tag, Tag::StrongReference);
    EXPECT_EQ(type("optional<iterator<stream>>")->tag, Tag::Optional);
    EXPECT_EQ(type("optional<hilti::RecoverableFailure>")->tag, Tag::Optional);
    // Compares pointers, not names: the element link must lead to the very descriptor that the
    // table returns for that name, not to an equal copy.
    EXPECT_EQ(type("value_ref<Telnet::TN3270>")->elem, type("Telnet::TN3270"));
    EXPECT_EQ(type("vector<Telnet::TelnetDataBlock>")->elem, type("Telnet::TelnetDataBlock"));
}

// The descriptors of the Telnet units, StateInfo and the TN3270 records, and
// the descriptors their fields link to. The structured-field units of the
// family tables are counted apart: the payload holds one ref field per table
// entry beside its type bytes, six inline integers and `payload`.
TEST_F(TelnetTables, DescriptorCountsOfTheTelnetAndRecordUnits) {
    // A set, so a unit named by several table entries is held once. The number of entries is
    // counted separately below for that reason.
    std::set<std::string> sf_units;
// The list macros call the macro they are given once per entry. `#unit` turns the unit name into a
// string literal, which joins the "Telnet::" before it to match the form of a descriptor's id.
#define TELNET_SF_NAME(type, member, unit) sf_units.insert("Telnet::" #unit);
#define TELNET_SF_PARAMETER_NAME(unit) sf_units.insert("Telnet::" #unit);
    TELNET_SF_ALL_UNITS(TELNET_SF_NAME)
    TELNET_SF_ALL_PARAMETER_UNITS(TELNET_SF_PARAMETER_NAME)
#undef TELNET_SF_NAME
#undef TELNET_SF_PARAMETER_NAME
    size_t entries = 0;
#define TELNET_SF_COUNT(type, member, unit) entries++;
    TELNET_SF_ALL_UNITS(TELNET_SF_COUNT)
#undef TELNET_SF_COUNT

    std::map<Tag, int> by_tag;
    // Holds pointers so that a descriptor shared by many fields, such as the optional error type,
    // counts once.
    std::set<const TypeInfo*> linked;
    int internal = 0, always = 0, errors = 0, contexts = 0, positions = 0, sf_structs = 0;
    for ( const auto& ti : Telnet::typeTable().all() ) {
        // The tag is tested first because the id is dereferenced right after it, and only structs
        // are expected to have one here. The `continue` keeps these units out of all the field
        // counters too.
        if ( ti.tag == Tag::Struct && sf_units.count(*ti.id) ) {
            sf_structs++;
            continue;
        }
        if ( ti.tag == Tag::Struct || ti.tag == Tag::Enum || ti.tag == Tag::Exception )
            by_tag[ti.tag]++;
        for ( const auto& f : ti.fields ) {
            // Structs and enumerations were already counted from the table itself, so counting
            // them again as link targets would double them. The remaining kinds are counted by
            // being linked from a field.
            if ( f.type->tag != Tag::Struct && f.type->tag != Tag::Enum )
                linked.insert(f.type);
            // The flags and comparisons add up as 0 or 1. A field is in `always` only if it is
            // neither internal nor optional, so `internal` and `always` never count the same
            // field.
            internal += f.internal;
            always += ! f.internal && ! f.optional;
            errors += f.name == "__error";
            contexts += f.name == "__context";
            positions += f.name == "__begin" || f.name == "__position" || f.name == "__position_update";
        }
    }
    for ( const auto* ti : linked )
        by_tag[ti->tag]++;
    EXPECT_EQ(by_tag[Tag::Struct], 36);
    EXPECT_EQ(by_tag[Tag::Enum], 16);
    EXPECT_EQ(by_tag[Tag::Tuple], 1);
    EXPECT_EQ(by_tag[Tag::Optional], 2);
    EXPECT_EQ(by_tag[Tag::StrongReference], 1);
    EXPECT_EQ(by_tag[Tag::Exception], 1);
    EXPECT_EQ(by_tag[Tag::Vector], 8);
    // The 26 references of the Telnet and record units, one per sf unit the
    // payload holds.
    EXPECT_EQ(by_tag[Tag::ValueReference], static_cast<int>(26 + entries));
    // Equal to the struct count above, in line with one `__error` per unit.
    EXPECT_EQ(errors, 36);
    EXPECT_EQ(contexts, 2);
    EXPECT_EQ(positions, 9);
    // The sum of the three counts before it, 36 + 2 + 9. An internal field with any other name
    // would push this total past them.
    EXPECT_EQ(internal, 47);
    EXPECT_EQ(always, 15);
    EXPECT_EQ(sf_structs, static_cast<int>(sf_units.size()));
    // The 12 is made up of four type fields (`field_type`, `field_type_enum`, `first_byte`,
    // `second_byte`), six inline integers, `payload` and `__error`.
    EXPECT_EQ(Telnet::typeOf<Telnet::TN3270StructuredFieldPayload>()->fields.size(), 12u + entries);
}

// The whole catalogue, now that every structured-field and query-reply unit
// exists: every descriptor the module builds or links, by kind, and the 105
// structured-field units apart, 39 of them outside the query replies.
TEST_F(TelnetTables, WholeCatalogueByKind) {
    // Walks the descriptor graph with an explicit stack, starting from every table entry and
    // following fields, tuple elements and element types. This also reaches descriptors that are
    // linked but not in the table.
    std::set<const TypeInfo*> seen;
    std::vector<const TypeInfo*> todo;
    // Binding by reference matters: the address is kept and later used as the descriptor's
    // identity, so a copy would be counted as a different type.
    for ( const auto& ti : Telnet::typeTable().all() )
        todo.push_back(&ti);
    while ( ! todo.empty() ) {
        const auto* ti = todo.back();
        todo.pop_back();
        // Drops the null links that types without an element type push below, and anything already
        // visited. The second check also ends the walk when types refer back to each other.
        if ( ! ti || ! seen.insert(ti).second )
            continue;
        for ( const auto& f : ti->fields )
            todo.push_back(f.type);
        for ( const auto& e : ti->elements )
            todo.push_back(e.type);
        todo.push_back(ti->elem);
    }
    std::map<Tag, int> by_kind;
    std::set<std::string> vector_elements, tuples;
    for ( const auto* ti : seen ) {
        by_kind[ti->tag]++;
        if ( ti->tag == Tag::Vector )
            vector_elements.insert(ti->elem->id.value_or(ti->elem->display));
        if ( ti->tag == Tag::Tuple )
            tuples.insert(ti->display);
    }
    // The 36 structs counted in the previous test plus the 105 structured-field units.
    EXPECT_EQ(by_kind[Tag::Struct], 141);
    EXPECT_EQ(by_kind[Tag::Enum], 16);
    EXPECT_EQ(by_kind[Tag::ValueReference], 116);
    // DIA's function sets are a list (a terminal lists `nfs` of them), which
    // brings the one vector of 16-bit integers.
    EXPECT_EQ(by_kind[Tag::Vector], 25);
    EXPECT_EQ(by_kind[Tag::Tuple], 5);
    EXPECT_EQ(by_kind[Tag::Optional], 2);
    EXPECT_EQ(by_kind[Tag::StrongReference], 1);
    EXPECT_EQ(by_kind[Tag::Exception], 1);
    int catalogued = 0;
    // Adds 141 + 16 + 116 + 25 + 5 + 2 + 1 + 1 to get 307. The walk also visits plain types such
    // as integers and bytes, which is why the sum is taken over named kinds and not from
    // `seen.size()`.
    for ( auto k : {Tag::Struct, Tag::Enum, Tag::ValueReference, Tag::Vector, Tag::Tuple, Tag::Optional,
                    Tag::StrongReference, Tag::Exception} )
        catalogued += by_kind[k];
    EXPECT_EQ(catalogued, 307);

    // Has 25 names for the 25 vectors counted above, so no two vector descriptors share an element
    // type. A second descriptor for the same element would raise the count but leave this set
    // unchanged.
    const std::set<std::string> want_elements = {
        "Telnet::TN3270Attribute", "Telnet::TN3270ExceptionStatusSelfDefiningParameter",
        "Telnet::TN3270LoadProgrammedSymbolsSelfDefiningParameter", "Telnet::TN3270OrderData", "Telnet::TN3270Orig",
        "Telnet::TN3270QueryReplyAlphaNumericPartitionsSelfDefiningParameter",
        "Telnet::TN3270QueryReplyCPRSelfDefiningParameter", "Telnet::TN3270QueryReplyCharSetDescriptor",
        "Telnet::TN3270QueryReplyColorAttrib", "Telnet::TN3270QueryReplyDBCSAsiaSelfDefiningParameter",
        "Telnet::TN3270QueryReplyDDMSelfDefiningParameter", "Telnet::TN3270QueryReplyDIASelfDefiningParameter",
        "Telnet::TN3270QueryReplyDeviceCharacteristicsFuncDesc",
        "Telnet::TN3270QueryReplyHighlightingDataStreamAction",
        "Telnet::TN3270QueryReplyImplicitPartitionSelfDefiningParameter",
        "Telnet::TN3270QueryReplySettablePrinterCharacteristicsSelfDefiningParameter",
        "Telnet::TN3270QueryReplyUsableAreaSelfDefiningParameter", "Telnet::TN3270Resp",
        "Telnet::TN3270SetPrinterCharacteristicsSelfDefiningParameter", "Telnet::TN3270StructuredField",
        "Telnet::TelnetData", "Telnet::TelnetDataBlock", "Telnet::TelnetEnvironValue", "uint<16>", "uint<8>"};
    EXPECT_EQ(vector_elements, want_elements);
    const std::set<std::string> want_tuples = {
        "tuple<nop: uint<8>, reset: uint<8>, printout_format: uint<8>, start_print: uint<8>, sound_alarm: uint<8>, "
        "keyboard_restore: uint<8>, reset_mdt_bits: uint<8>>",
        "tuple<alt: uint<8>, multid: uint<8>, loadable: uint<8>, ext: uint<8>, ms: uint<8>, ch2: uint<8>, gf: "
        "uint<8>>",
        "tuple<pscs: uint<8>>",
        "tuple<res7: uint<8>, page_printer: uint<8>, res5: uint<8>, hc: uint<8>, addr_mode: "
        "Telnet::TN3270UsableAreaAddrMode>",
        "tuple<vcp: uint<8>, non_matrix_char: uint<8>, cellunits: uint<8>, res4: uint<8>, res3: uint<8>, res2: "
        "uint<8>, res1: uint<8>, res0: uint<8>>"};
    EXPECT_EQ(tuples, want_tuples);

    std::set<std::string> sf_units, query_replies;
// Names are stored without the "Telnet::" prefix here, because the query-reply test below looks at
// how the bare name starts. The table lookup puts the prefix back.
#define TELNET_SF_NAME(type, member, unit) sf_units.insert(#unit);
#define TELNET_SF_PARAMETER_NAME(unit) sf_units.insert(#unit);
    TELNET_SF_ALL_UNITS(TELNET_SF_NAME)
    TELNET_SF_ALL_PARAMETER_UNITS(TELNET_SF_PARAMETER_NAME)
#undef TELNET_SF_NAME
#undef TELNET_SF_PARAMETER_NAME
    for ( const auto& u : sf_units ) {
        EXPECT_NE(Telnet::typeTable().find("Telnet::" + u), nullptr) << u;
        if ( u.starts_with("TN3270QueryReply") )
            query_replies.insert(u);
    }
    EXPECT_EQ(sf_units.size(), 105u);
    // Leaves 105 - 66 = 39 units outside the query replies.
    EXPECT_EQ(query_replies.size(), 66u);
}

// The payload's fields: the type bytes, the case fields in their one order
// (each table entry and inline integer in its place), `payload`, `__error`.
TEST_F(TelnetTables, PayloadFieldsFollowTheCaseOrder) {
    const std::vector<std::string> order = {
#define TELNET_SF_ORDER_NAME(f) #f,
        TELNET_SF_PAYLOAD_CASE_FIELDS(TELNET_SF_ORDER_NAME)
#undef TELNET_SF_ORDER_NAME
    };
    ASSERT_EQ(order.size(), 74u);
    // Starts with the six inline integers, which have no unit and so don't come from the table
    // macro. The macro below adds the member name of each table entry.
    std::set<std::string> expected = {"activate_partition", "destroy_partition", "request_recovery_data",
                                      "reset_partition",    "select_color_table", "select_ipds"};
#define TELNET_SF_MEMBER_NAME(type, member, unit) expected.insert(#member);
    TELNET_SF_ALL_UNITS(TELNET_SF_MEMBER_NAME)
#undef TELNET_SF_MEMBER_NAME
    std::vector<std::string> want = {"field_type", "field_type_enum", "first_byte", "second_byte"};
    // Takes the sequence from `order` and the membership from `expected`, so names not in
    // `expected` are passed over. A member missing from the case order doesn't slip through: it
    // would be in the descriptor but not in `want`, and the comparison would fail.
    for ( const auto& n : order )
        if ( expected.count(n) )
            want.push_back(n);
    want.push_back("payload");
    want.push_back("__error");

    std::vector<std::string> got;
    for ( const auto& f : Telnet::typeOf<Telnet::TN3270StructuredFieldPayload>()->fields )
        got.push_back(f.name);
    EXPECT_EQ(got, want);
    // Every outbound unit is in.
    for ( const char* n : {"read_partition", "outbound3270ds", "modify_parition", "save_restore_format"} )
        EXPECT_TRUE(expected.count(n)) << n;
}

TEST(Unescape, Table) {
    // Each pair of 0xFF bytes gives one, and a leftover one is dropped: five in a row give two.
    // The literal "a\xff" "b" is split because a hex escape would otherwise take in the b as
    // another digit. The last case passes its length, since a string built from the bare literal
    // would end at the leading zero byte.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"\xff\xff", "\xff"},
        {"\xff", ""},
        {"a\xff" "b", "ab"},
        {"a\xff", "a"},
        {"\xff\xff\xff", "\xff"},
        {"\xff\xff\xff\xff", "\xff\xff"},
        {"\xff\xff\xff\xff\xff", "\xff\xff"},
        {"a\xff\xff\r\n", "a\xff\r\n"},
        {std::string("\x00\r\n\xfe", 4), std::string("\x00\r\n\xfe", 4)},
    };
    for ( const auto& c : cases )
        EXPECT_EQ(Telnet::unescapeTelnetData(c.in), c.out) << hilti::rt::escapeBytes(c.in);
}

// Long inputs against the byte-by-byte rule: a pending flag, a 0xFF while
// not pending is dropped and sets it, anything else is kept and clears it.
TEST(Unescape, AgreesWithTheByteRuleOnLongInputs) {
    // For three 0xFF bytes, the first is dropped and sets the flag, the second is kept and clears
    // it, and the third is dropped again, leaving one. A flag still set at the end of the input
    // adds nothing.
    auto reference = [](const std::string& in) {
        std::string out;
        bool pending = false;
        for ( char c : in ) {
            // Both sides are plain chars, so the comparison holds whether char is signed or not.
            // Comparing with the integer 0xFF would fail where it is signed.
            if ( c != '\xff' || pending ) {
                out += c;
                pending = false;
            }
            else
                pending = true;
        }
        return out;
    };
    // A fixed start value makes every run produce the same inputs. It is not reset between inputs,
    // so changing the densities or lengths also changes the data of the cases that follow.
    uint32_t x = 12345;
    // The remainder below runs from 0 to 99, so density 0 gives no 0xFF at all and 100 gives
    // nothing else. The lengths include values on both sides of 64 and 128.
    for ( int density : {0, 10, 50, 90, 100} )
        for ( size_t len : {1, 63, 64, 65, 127, 129, 300, 1000} ) {
            std::string in;
            for ( size_t i = 0; i < len; i++ ) {
                // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same
                // everywhere. Bits from 16 up decide whether the byte is 0xFF. Otherwise bits from
                // 8 up pick a letter from a to z, which can't be mistaken for 0xFF.
                x = x * 1103515245 + 12345;
                in += static_cast<int>((x >> 16) % 100) < density ? '\xff' : static_cast<char>('a' + (x >> 8) % 26);
            }
            EXPECT_EQ(Telnet::unescapeTelnetData(in), reference(in)) << density << "% of " << len;
        }
}
