// The type descriptors of the remaining query-reply units: one per unit,
// named "Telnet::" and the unit, with its fields in declaration order, each
// optional and of its wire type, and the internal `__error` last.
#include <gtest/gtest.h>

#include <set>

#include "feature_replies.h"
#include "telnet.h"

namespace Telnet {
namespace {

// Checks the runtime type descriptors of the query-reply units against a hand-written table. Small
// string builders spell the wire types, and two helpers assemble the field lists shared by the
// self-defining parameter units, so that `expected` holds one entry per unit. The test collects
// unit names from the two X-macro tables, compares their number with `expected`, then looks up
// each descriptor by name and compares its fields. The strings and helpers have to precede
// `expected`, because its initializer uses them while the program starts up.
struct Expected {
    // Name without the "Telnet::" prefix, so that it matches the stringized macro argument as it
    // stands; the prefix is added for the descriptor lookup.
    const char* unit;
    // Pairs of field name and displayed type, in declaration order. The comparison is ordered, so
    // swapping two fields fails the test.
    std::vector<std::pair<std::string, std::string>> fields;
};

// These must match the descriptors' `display` text character for character, since types are
// compared as strings. Namespace-scope objects in one file are initialized top to bottom, so
// moving these below `expected` would make it read unconstructed strings.
const std::string u8 = "uint<8>", u16 = "uint<16>", u32 = "uint<32>", bytes = "bytes";
// Adds no namespace, so callers pass a complete element type: `list(u8)` gives "vector<uint<8>>",
// while a unit element needs its own "Telnet::".
std::string list(const std::string& e) { return "vector<" + e + ">"; }
// Unlike `list`, this adds "Telnet::" itself, so callers pass the bare unit name.
std::string unitRef(const std::string& u) { return "value_ref<Telnet::" + u + ">"; }

// Builds the fields of a self-defining parameter unit. Each case pairs a field name with the
// suffix of its unit: parent "TN3270QueryReplyCPR" with {"param_id", "ID"} yields len, id,
// payload, then param_id of type "value_ref<Telnet::TN3270QueryReplyCPRSelfDefiningParameterID>",
// then data.
std::vector<std::pair<std::string, std::string>> parameter(const std::string& parent,
                                                           std::vector<std::pair<std::string, std::string>> cases) {
    // The header fields come before the cases whatever the parent, so a unit with a different
    // header can't use this helper.
    std::vector<std::pair<std::string, std::string>> f = {{"len", u8}, {"id", u8}, {"payload", bytes}};
    for ( auto& [name, unit] : cases )
        f.emplace_back(name, unitRef(parent + "SelfDefiningParameter" + unit));
    // Comes after the last case, because the order of the list is part of what is compared.
    f.emplace_back("data", bytes);
    return f;
}

// Gives the list field of a reply that carries parameters. Its element name is the parent plus
// "SelfDefiningParameter", the same stem `parameter` puts before its case suffixes.
std::pair<std::string, std::string> params(const std::string& parent) {
    return {"self_defining_params", list("Telnet::" + parent + "SelfDefiningParameter")};
}

// Unit names must stay distinct: the test relies on 46 different names here to conclude that this
// table and the macro tables cover the same units. `__error` is left out of the field lists
// because the test checks it separately.
const std::vector<Expected> expected = {
    {"TN3270QueryReplyAlphaNumericPartitions",
     {{"na", u8}, {"m", u16}, {"flags", u8}, {"self_defining_param_data", bytes},
      params("TN3270QueryReplyAlphaNumericPartitions")}},
    {"TN3270QueryReplyAlphaNumericPartitionsSelfDefiningParameter",
     parameter("TN3270QueryReplyAlphaNumericPartitions", {{"buffer_allocation", "BufferAllocation"}})},
    {"TN3270QueryReplyAlphaNumericPartitionsSelfDefiningParameterBufferAllocation",
     {{"cm", u8}, {"ro", u8}, {"co", u8}, {"fo", u16}}},
    {"TN3270QueryReplyCPR",
     {{"na", u8}, {"m", u16}, {"flags", u8}, {"self_defining_param_data", bytes}, params("TN3270QueryReplyCPR")}},
    {"TN3270QueryReplyCPRSelfDefiningParameter", parameter("TN3270QueryReplyCPR", {{"param_id", "ID"}})},
    {"TN3270QueryReplyCPRSelfDefiningParameterID", {{"doid", u16}}},
    {"TN3270QueryReplyDataChaining", {{"flags1", u8}, {"flags2", u8}}},
    {"TN3270QueryReplyDataStreams", {{"ids", bytes}}},
    {"TN3270QueryReplyDBCSAsia",
     {{"flags", u8}, {"self_defining_param_data", bytes}, params("TN3270QueryReplyDBCSAsia")}},
    {"TN3270QueryReplyDBCSAsiaSelfDefiningParameter",
     parameter("TN3270QueryReplyDBCSAsia", {{"sosi", "SOSI"}, {"input_control", "InputControl"}})},
    {"TN3270QueryReplyDBCSAsiaSelfDefiningParameterSOSI", {{"sosi", u8}}},
    {"TN3270QueryReplyDBCSAsiaSelfDefiningParameterInputControl", {{"func", u8}}},
    {"TN3270QueryReplyDDM",
     {{"flags", u16}, {"limin", u16}, {"limout", u16}, {"nss", u8}, {"ddmss", u8}, {"self_defining_param_data", bytes},
      params("TN3270QueryReplyDDM")}},
    {"TN3270QueryReplyDDMSelfDefiningParameter", parameter("TN3270QueryReplyDDM", {{"doid", "DirectAccessID"}})},
    {"TN3270QueryReplyDDMSelfDefiningParameterDirectAccessID", {{"doid", u8}}},
    {"TN3270QueryReplyDeviceCharacteristics",
     {{"function_descriptors", list("Telnet::TN3270QueryReplyDeviceCharacteristicsFuncDesc")}}},
    {"TN3270QueryReplyDeviceCharacteristicsFuncDesc",
     {{"len", u16},
      {"id", u16},
      {"payload", bytes},
      {"spd", unitRef("TN3270QueryReplyDeviceCharacteristicsSPD")},
      {"horizontal", unitRef("TN3270QueryReplyDeviceCharacteristicsHorizontalDimensional")},
      {"vertical", unitRef("TN3270QueryReplyDeviceCharacteristicsVerticalDimensional")},
      {"ppm", unitRef("TN3270QueryReplyDeviceCharacteristicsPPM")},
      {"sto", unitRef("TN3270QueryReplyDeviceCharacteristicsSTO")}}},
    {"TN3270QueryReplyDeviceCharacteristicsSPD",
     {{"set_print_density_desc", u16}, {"spd", u8}, {"default_val", u16}, {"char_density_param_len", u8},
      {"char_density_is_present", u8}, {"supported_discrete_values", u8}, {"char_density_values", list(u8)}}},
    {"TN3270QueryReplyDeviceCharacteristicsHorizontalDimensional", {{"flags", u8}, {"character_density_data", bytes}}},
    {"TN3270QueryReplyDeviceCharacteristicsVerticalDimensional", {{"flags", u8}, {"typographical_data", bytes}}},
    {"TN3270QueryReplyDeviceCharacteristicsPPM", {{"flags", u8}, {"fc", u8}, {"fcnumb", u8}, {"data", bytes}}},
    {"TN3270QueryReplyDeviceCharacteristicsSTO", {{"flags", u8}}},
    // `diafs` holds `nfs` function-set identifiers.
    {"TN3270QueryReplyDIA",
     {{"flags", u16}, {"limin", u16}, {"limout", u16}, {"nfs", u8}, {"diafs", list(u16)},
      {"self_defining_param_data", bytes}, params("TN3270QueryReplyDIA")}},
    {"TN3270QueryReplyDIASelfDefiningParameter", parameter("TN3270QueryReplyDIA", {{"dai", "DAI"}})},
    {"TN3270QueryReplyDIASelfDefiningParameterDAI", {{"doid", u16}}},
    {"TN3270QueryReplyFieldOutlining",
     {{"flags", u8}, {"sep", u8}, {"vpos", u8}, {"hpos", u8}, {"hpos0", u8}, {"hpos1", u8}}},
    {"TN3270QueryReplyExtDrawingRoutine", {{"data", bytes}}},
    {"TN3270QueryReplyFieldValidation", {{"types", u8}}},
    {"TN3270QueryReplyGraphicColor", {{"data", bytes}}},
    {"TN3270QueryReplyGraphicSymbolSets", {{"data", bytes}}},
    {"TN3270QueryReplyImage", {{"commands", bytes}}},
    {"TN3270QueryReplyIOCAAuxDevice", {{"flags", u16}, {"limin", u16}, {"limout", u16}, {"iotype", u8}}},
    {"TN3270QueryReplyLineType", {{"data", bytes}}},
    {"TN3270QueryReplyMSRControl", {{"flags", u8}, {"nd", u8}, {"msr_type", u8}}},
    {"TN3270QueryReplyPaperFeedTechniques", {{"flags", u8}, {"top_margin", u16}, {"bottom_margin", u16}}},
    {"TN3270QueryReplyPort", {{"data", bytes}}},
    {"TN3270QueryReplyProcedure", {{"data", bytes}}},
    // Terminals send the device and model as 32-bit numbers.
    {"TN3270QueryReplyRPQQNames", {{"device", u32}, {"model", u32}, {"rpql", u8}, {"rpqid", bytes}}},
    {"TN3270QueryReplySaveFormat", {{"fpcbl", u16}}},
    {"TN3270QueryReplySegment", {{"data", bytes}}},
    {"TN3270QueryReplySettablePrinterCharacteristics",
     {{"flags", u8}, {"self_defining_param_data", bytes}, params("TN3270QueryReplySettablePrinterCharacteristics")}},
    {"TN3270QueryReplySettablePrinterCharacteristicsSelfDefiningParameter",
     parameter("TN3270QueryReplySettablePrinterCharacteristics", {{"dai", "EarlyPrintComplete"}})},
    {"TN3270QueryReplySettablePrinterCharacteristicsSelfDefiningParameterEarlyPrintComplete", {{"flags", u16}}},
    {"TN3270QueryReplyTextPartitions", {{"nt", u8}, {"m", u16}, {"flags", u8}, {"ntt", u8}, {"tlist", list(u8)}}},
    {"TN3270QueryReplyTransparency", {{"np", u8}, {"vi", u8}, {"ai", u8}, {"additional_data", bytes}}},
    {"TN3270QueryReply3270IPDS", {{"np", u8}, {"vi", u8}, {"ai", u8}, {"additional_data", bytes}}},
};

// Matches names in both directions by counting: 46 distinct expected names, each found among 46
// tabled names, leave no room for a tabled unit without an entry.
TEST(SfFeatureRepliesTypes, OneDescriptorPerUnitWithItsFields) {
    // Runs ahead of the `typeTable()` lookups in the loop below.
    buildTelnetTypeInfo();
    // A set collapses repeats, so a unit listed twice, in one table or across both, lowers the
    // count and fails the size checks.
    std::set<std::string> tabled;
// Only the unit name matters here; `type` and `member` are accepted to fit the table's
// three-argument rows. The `#` operator turns the name into a string literal.
#define TELNET_SF_NAME(type, member, unit) tabled.insert(#unit);
#define TELNET_SF_PARAMETER_NAME(unit) tabled.insert(#unit);
    TELNET_SF_FEATURE_REPLY_UNITS(TELNET_SF_NAME)
    size_t replies = tabled.size();
    // Adds to the same set, so the reply count has to be saved before this line.
    TELNET_SF_FEATURE_REPLY_PARAMETER_UNITS(TELNET_SF_PARAMETER_NAME)
#undef TELNET_SF_NAME
#undef TELNET_SF_PARAMETER_NAME
    EXPECT_EQ(replies, 27u);
    // 27 replies plus 19 names from the parameter table. A new unit needs this total, the
    // `expected` size and an `expected` entry updated together, and the 27 as well if it joins the
    // reply table.
    EXPECT_EQ(tabled.size(), 46u);
    // Fatal, unlike the two checks above: with a different number of entries the loop could not
    // show that both sides cover the same units.
    ASSERT_EQ(expected.size(), 46u);

    for ( const auto& e : expected ) {
        // Puts the unit name into every failure message of this iteration, which the shared
        // assertions would otherwise lack.
        SCOPED_TRACE(e.unit);
        EXPECT_TRUE(tabled.count(e.unit)) << "in the tables";
        const auto* ti = typeTable().find(std::string("Telnet::") + e.unit);
        // Stops the whole test, not just this iteration, because the pointer is dereferenced next;
        // later units then go unchecked.
        ASSERT_NE(ti, nullptr);
        EXPECT_EQ(ti->tag, hilti::rt::type_info::Tag::Struct);
        std::vector<std::pair<std::string, std::string>> fields;
        for ( const auto& f : ti->fields ) {
            // Internal fields are skipped wherever they occur, and they are also exempt from the
            // optional check.
            if ( f.internal )
                continue;
            EXPECT_TRUE(f.optional) << f.name;
            fields.emplace_back(f.name, f.type->display);
        }
        // Compares count, order, names and types at once, so a missing, extra or moved field shows
        // up here.
        EXPECT_EQ(fields, e.fields);
        // `back()` on an empty vector is undefined behaviour, so this must hold before the two
        // checks that follow.
        ASSERT_FALSE(ti->fields.empty());
        EXPECT_EQ(ti->fields.back().name, "__error");
        EXPECT_TRUE(ti->fields.back().internal);
    }
}

} // namespace
} // namespace Telnet
