// The outbound structured-field units as the payload dispatch reaches them:
// a Write Structured Field's data framed into structured fields, each type
// into its own member, with the debug lines in completion order.
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "outbound.h"
#include "payload.h"
#include "telnet.h"
#include "unit_fixtures.h"

namespace Telnet {
namespace {

using testing::hex;

struct Framed {
    List<TN3270StructuredField> fields;
    std::string error;
    std::vector<std::string> titles;
};

// Frames `h` as the data of a Write Structured Field, printing on.
Framed frame(std::string_view h) {
    buildTelnetTypeInfo();
    std::ostringstream out;
    hilti::rt::setPrintStream(&out);
    Framed f;
    try {
        f.fields = parseTN3270StructuredFieldList(hex(h), false);
    } catch ( const hilti::rt::Exception& e ) {
        f.error = e.description();
    }
    hilti::rt::setPrintStream(nullptr);
    std::istringstream lines(out.str());
    std::string line;
    while ( std::getline(lines, line) )
        f.titles.push_back(line.substr(0, line.find(',')));
    return f;
}

const TN3270StructuredFieldPayload& payload(const Framed& f, size_t i) { return **(*f.fields)[i].structured_field; }

// Which case fields of the payload are set, by name.
std::vector<std::string> setFields(const TN3270StructuredFieldPayload& p) {
    std::vector<std::string> names;
    const auto* ti = typeOf<TN3270StructuredFieldPayload>();
    for ( size_t i = 4; i < ti->fields.size(); i++ )
        if ( ! ti->fields[i].internal && ti->fields[i].get(&p) )
            names.push_back(ti->fields[i].name);
    return names;
}

TEST(SfOutboundDispatch, EveryOutboundTypeReachesItsMember) {
    // One structured field per outbound type (type bytes and data, framed
    // with their length), each with the smallest data its unit accepts.
    struct Case {
        const char* member;
        const char* sf;
    } cases[] = {
        {"read_partition", "01 00 02"},
        {"erase_reset", "03 80"},
        {"load_programmed_symbols", "06 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"set_reply_mode", "09 00 02"},
        {"set_window_origin", "0B 00 00 01 00 02"},
        {"create_partition", "0C 00 00 00 00 18 00 50 00 00 00 00 00 18 00 50 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"outbound3270ds", "40 00 F1 C3"},
        {"scs_data", "41 00"},
        {"select_format_group", "4A 00"},
        {"present_absolute_format", "4B 00 00 00"},
        {"present_relative_format", "4C 00 00 01 00 00"},
        {"set_msr_control", "0F 01 00 01 02 03 04"},
        {"dest_orig", "0F 02 00 00 12 34"},
        {"load_color_table", "0F 05"},
        {"load_line_type", "0F 07"},
        {"modify_parition", "0F 0A 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"object_data", "0F 0F 00 00 03"},
        {"object_picture", "0F 10 00 00 03"},
        {"object_control", "0F 11 01 80 03"},
        {"oem_data", "0F 1F 00 01 02"},
        {"data_chain", "0F 21 80 00"},
        {"outbound_text_header", "0F 71 01 00 C3 00 00 05 00 10 00 02 00 00"},
        {"set_printer_chars", "0F 84 00 00"},
        {"begin_end_of_file", "0F 85 01 40 00"},
        {"set_checkpoint_interval", "10 32 00 00 0A"},
        {"restart", "10 33 00 00 01 00 02"},
        {"save_restore_format", "10 34 01 02"},
    };
    int n = 0;
#define TELNET_SF_COUNT(type, member, unit) n++;
    TELNET_SF_OUTBOUND_UNITS(TELNET_SF_COUNT)
#undef TELNET_SF_COUNT
    ASSERT_EQ(static_cast<size_t>(n), std::size(cases));
    for ( const auto& c : cases ) {
        SCOPED_TRACE(c.sf);
        Bytes body = hex(c.sf);
        auto f = frame(fmt::format("{:04X} {}", body.size() + 2, c.sf));
        ASSERT_EQ(f.error, "");
        ASSERT_EQ(f.fields->size(), 1u);
        EXPECT_EQ(setFields(payload(f, 0)), std::vector<std::string>{c.member});
        ASSERT_EQ(f.titles.size(), 3u);
        EXPECT_EQ(f.titles[1], "***** TN3270StructuredFieldPayload") << "the unit's line comes first";
        EXPECT_EQ(f.titles[2], "***** TN3270StructuredField");
    }
}

TEST(SfOutboundDispatch, DataEndingAfterTheIdFailsWithTheFirstFieldsWidth) {
    for ( const char* sf : {"00 03 01", "00 03 09", "00 03 0B", "00 03 41", "00 03 4A", "00 04 0F 01", "00 04 10 32",
                            "00 04 10 33", "00 04 10 34"} ) {
        auto f = frame(sf);
        EXPECT_EQ(f.error, "expecting 1 bytes for unpacking value") << sf;
        EXPECT_TRUE(f.titles.empty()) << sf;
    }
    EXPECT_EQ(frame("00 06 10 32 00 01").error, "expecting 2 bytes for unpacking value")
        << "the unnamed byte leaves one byte for the interval";
}

TEST(SfOutboundDispatch, LeftoverBytesStayInTheirStructuredField) {
    // Set Window Origin with two bytes too many, then a Read Partition: the
    // leftover is ignored and the next field is read from its own length.
    auto f = frame("00 0A 0B 01 00 02 00 03 EE EE 00 05 01 FF 02");
    ASSERT_EQ(f.error, "");
    ASSERT_EQ(f.fields->size(), 2u);
    const auto& swo = **payload(f, 0).set_window_origin;
    EXPECT_EQ(*swo.pid, 1);
    EXPECT_EQ(*swo.rw, 2);
    EXPECT_EQ(*swo.cw, 3);
    EXPECT_EQ(*(**payload(f, 1).read_partition).partition_id, 0xFF);
}

TEST(SfOutboundDispatch, SameTypeTwiceGivesTwoUnits) {
    auto f = frame("00 06 41 01 C1 C2 00 04 41 02");
    ASSERT_EQ(f.error, "");
    const auto& a = **payload(f, 0).scs_data;
    const auto& b = **payload(f, 1).scs_data;
    EXPECT_NE(&a, &b);
    EXPECT_EQ(*a.data, hex("C1 C2"));
    EXPECT_EQ(*b.pid, 2);
    EXPECT_EQ(*b.data, "") << "set and empty, nothing of the first";
}

TEST(SfOutboundDispatch, OtherTypesLeaveTheUnitMembersUnset) {
    auto f = frame("00 05 02 AA BB 00 05 81 90 AA 00 05 0E 02 FF");
    ASSERT_EQ(f.error, "");
    EXPECT_EQ(setFields(payload(f, 0)), std::vector<std::string>{"payload"});
    EXPECT_EQ(setFields(payload(f, 1)), std::vector<std::string>{}) << "Format Presentation creates nothing";
    EXPECT_EQ(setFields(payload(f, 2)), std::vector<std::string>{"activate_partition"});
}

TEST(SfOutboundDispatch, Outbound3270DSOrdersAreParsedInTheirStructuredField) {
    // Erase/Write with SBA, character data and an IC; the next structured
    // field begins with bytes that would be orders if the list ran on.
    auto f = frame("00 0C 40 00 F5 C3 11 40 40 C1 C2 13 00 04 03 11");
    ASSERT_EQ(f.error, "");
    const auto& ds = **payload(f, 0).outbound3270ds;
    ASSERT_TRUE(ds.data);
    ASSERT_EQ(ds.data->size(), 3u);
    EXPECT_EQ(*(*(*ds.data)[0].order)->order_type, TN3270OrderType::SBA);
    EXPECT_EQ(*(*(*ds.data)[1].data)->data, hex("C1 C2"));
    EXPECT_EQ(*(*(*ds.data)[2].order)->order_type, TN3270OrderType::IC);
    EXPECT_FALSE(ds.orders_raw);
    EXPECT_EQ(*(**payload(f, 1).erase_reset).flags, 0x11);
    const std::vector<std::string> titles = {
        "***** TN3270OrderSBA",          "***** TN3270Order",          "***** TN3270OrderDataContent",
        "***** TN3270Order",             "***** TN3270Outbound3270DS", "***** TN3270StructuredFieldPayload",
        "***** TN3270StructuredField",   "***** TN3270EraseReset",     "***** TN3270StructuredFieldPayload",
        "***** TN3270StructuredField",
    };
    EXPECT_EQ(f.titles, titles);

    // An order cut by the end of its structured field fails there.
    auto cut = frame("00 07 40 00 F1 C3 11 00 04 03 11");
    EXPECT_EQ(cut.error, "expecting 2 bytes for unpacking value");
}

} // namespace
} // namespace Telnet
