// The inbound structured-field units, each parsed on its own the way the
// payload dispatch parses it. Per unit a table of fixtures with the debug
// lines they print, and for every fixed layout a cut before each byte of it.
#include "inbound.h"
#include "unit_fixtures.h"

namespace Telnet::sftest {
using namespace Telnet::testing;
namespace {

// Feeds hex-written structured-field data to the inbound parsers and compares the printed debug
// lines, the parsed members, the bytes consumed and the error text. Tables cover the plain
// layouts, while separate tests look into the parsed unit where nesting matters, as with parameter
// lists and 3270 orders. Nested units print before the unit that holds them, so expected text runs
// from the innermost line outward. The order parser is a replaceable hook shared by the tests, and
// a test that swaps it must put parseInbound3270DSOrders back for those that follow. Descriptor
// lookups need buildTelnetTypeInfo to have run first.
const std::string es = "***** TN3270ExceptionStatus, ";
const std::string esp = "***** TN3270ExceptionStatusSelfDefiningParameter, ";
const std::string esc = "***** TN3270ExceptionStatusSelfDefiningParameterExceptionCondition, ";
const std::string ess = "***** TN3270ExceptionStatusSelfDefiningParameterStatus, ";

// A parameter's length byte counts itself and the id, so the payload is len minus 2 bytes: len 6
// leaves 00 00 00 2A, read as reserved 0 and excode 42. A len of 0 or 1 would make that size
// negative and ends in the integer overflow error. With nothing behind the three fixed bytes, the
// raw parameter data is set and empty while the parameter list stays unset.
TEST(SfInbound, ExceptionStatus) {
    // Expected text starting with "!" is an error message. Text ending in a newline spells out the
    // nested units' lines too; without it, just the unit's own closing line is given.
    checkFixtures(
        &parseTN3270ExceptionStatus,
        {
            {"no data", "", "!expecting 1 bytes for unpacking value"},
            {"no flags2", "01 00", "!expecting 1 bytes for unpacking value"},
            {"fixed bytes only", "01 80 40",
             es + "[$partition_id=1, $flags1=128, $flags2=64, $self_defining_param_data=b\"\", "
                  "$self_defining_params=(not set)]\n"},
            {"exception condition", "00 00 00 06 01 00 00 00 2A",
             esc + "[$reserved=0, $excode=42]\n" + esp +
                 R"([$len=6, $id=1, $payload=b"\x00\x00\x00*", $condition=[$reserved=0, $excode=42], )"
                 "$status=(not set), $data=(not set)]\n" +
                 es +
                 R"([$partition_id=0, $flags1=0, $flags2=0, $self_defining_param_data=b"\x06\x01\x00\x00\x00*", )"
                 R"($self_defining_params=[[$len=6, $id=1, $payload=b"\x00\x00\x00*", )"
                 "$condition=[$reserved=0, $excode=42], $status=(not set), $data=(not set)]]]\n"},
            {"status", "00 00 00 04 02 01 02",
             ess + "[$statcode=258]\n" + esp +
                 R"([$len=4, $id=2, $payload=b"\x01\x02", $condition=(not set), $status=[$statcode=258], )"
                 "$data=(not set)]\n" +
                 es +
                 R"([$partition_id=0, $flags1=0, $flags2=0, $self_defining_param_data=b"\x04\x02\x01\x02", )"
                 R"($self_defining_params=[[$len=4, $id=2, $payload=b"\x01\x02", $condition=(not set), )"
                 "$status=[$statcode=258], $data=(not set)]]]\n"},
            {"non-zero reserved accepted", "00 00 00 06 01 FF FF 00 01",
             esc + "[$reserved=65535, $excode=1]\n" + esp +
                 R"([$len=6, $id=1, $payload=b"\xff\xff\x00\x01", $condition=[$reserved=65535, $excode=1], )"
                 "$status=(not set), $data=(not set)]\n" +
                 es +
                 R"([$partition_id=0, $flags1=0, $flags2=0, $self_defining_param_data=b"\x06\x01\xff\xff\x00\x01", )"
                 R"($self_defining_params=[[$len=6, $id=1, $payload=b"\xff\xff\x00\x01", )"
                 "$condition=[$reserved=65535, $excode=1], $status=(not set), $data=(not set)]]]\n"},
            {"empty parameter of another id at the end", "00 00 00 02 05",
             es + R"([$partition_id=0, $flags1=0, $flags2=0, $self_defining_param_data=b"\x02\x05", )"
                  "$self_defining_params=[[$len=2, $id=5, $payload=b\"\", $condition=(not set), $status=(not set), "
                  "$data=b\"\"]]]"},
            {"condition without payload", "00 00 00 02 01", "!expecting 2 bytes for unpacking value"},
            {"condition without excode", "00 00 00 04 01 00 00", "!expecting 2 bytes for unpacking value"},
            {"condition with half an excode", "00 00 00 05 01 00 00 00", "!expecting 2 bytes for unpacking value"},
            {"status with one byte", "00 00 00 03 02 01", "!expecting 2 bytes for unpacking value"},
            {"len 0", "00 00 00 00 01", "!integer overflow"},
            {"len 1", "00 00 00 01 02", "!integer overflow"},
            {"payload past the end", "00 00 00 0A 01 00 00 00 00 00", "!&size amount not consumed"},
            {"lone byte as parameter data", "00 00 00 06", "!expecting 1 bytes for unpacking value"},
            {"lone byte after a parameter", "00 00 00 04 02 00 01 06", "!expecting 1 bytes for unpacking value"},
        });
    // The last argument gives the widths of the fixed items in order, and they add up to the
    // sample's length. The parameter list may be empty, so it has no place in the layout.
    checkLayout(&parseTN3270ExceptionStatus, "01 02 03", "1 1 1");
    // Id 5 has no case, so its two header bytes alone are a complete parameter. Id 1 would not do
    // here, because its condition demands four payload bytes more.
    checkLayout(&parseTN3270ExceptionStatusSelfDefiningParameter, "02 05", "1 1");
    checkLayout(&parseTN3270ExceptionStatusSelfDefiningParameterExceptionCondition, "00 01 00 02", "2 2");
    checkLayout(&parseTN3270ExceptionStatusSelfDefiningParameterStatus, "00 01", "2");
}

// Three fixed bytes, a parameter of 8 and one of 4 make the 15 bytes consumed. The EE given apart
// lies behind the structured field and must not be counted.
TEST(SfInbound, ExceptionStatusParametersInOrder) {
    TN3270ExceptionStatus u;
    // id 1 with a longer payload than its condition reads, then id 2.
    auto o = run(u, &parseTN3270ExceptionStatus, "00 00 00 08 01 00 00 00 2A EE EE 04 02 00 07", "EE");
    ASSERT_EQ(o.error, "");
    ASSERT_EQ(u.self_defining_params->size(), 2u);
    const auto& p = *u.self_defining_params;
    // The condition reads four of the six payload bytes. The two EE stay in the payload, and the
    // second parameter is found through len, not through where the condition stopped.
    EXPECT_EQ(*(*p[0].condition)->excode, 42);
    EXPECT_EQ(*p[0].payload, hex("00 00 00 2A EE EE"));
    EXPECT_FALSE(p[0].status);
    EXPECT_FALSE(p[0].data);
    EXPECT_EQ(*(*p[1].status)->statcode, 7);
    EXPECT_FALSE(p[1].condition);
    // Five lines: the condition, its parameter, the status, its parameter, and last the unit
    // itself.
    EXPECT_EQ(lineCount(o.printed), 5u);
    EXPECT_TRUE(o.printed.starts_with(esc)) << o.printed;
    EXPECT_EQ(o.consumed, 15u);
}

// A parameter whose id has no case keeps its own payload and the next
// parameter is parsed as one: taking the rest of the list as `data` would
// hide the condition behind it.
TEST(SfInbound, ExceptionStatusParameterWithoutCaseDoesNotSwallowTheRestOfTheList) {
    // Len 3 with id 7 leaves the single payload byte FF, which shows up both as payload and as
    // data. The next parameter then starts at 06 01 and gives excode 42.
    TN3270ExceptionStatus u;
    auto o = run(u, &parseTN3270ExceptionStatus, "00 00 00 03 07 FF 06 01 00 00 00 2A");
    ASSERT_EQ(o.error, "");
    ASSERT_EQ(u.self_defining_params->size(), 2u);
    const auto& p = *u.self_defining_params;
    EXPECT_EQ(*p[0].payload, hex("FF"));
    EXPECT_EQ(*p[0].data, hex("FF"));
    ASSERT_TRUE(p[1].condition);
    EXPECT_EQ(*(*p[1].condition)->excode, 42);
    EXPECT_NE(o.printed.find(esc), std::string::npos);
}

// The fixed part alone: the orders stay raw, as without an order parser.
TEST(SfInbound, Inbound3270DSFixedPart) {
    // Scoped switch that takes the order parser out for this test. The destructor puts it back on
    // every way out of the test body, so a failing check cannot leave later tests without it.
    struct RawOrders {
        RawOrders() { setInbound3270DSOrderParser(nullptr); }
        ~RawOrders() { setInbound3270DSOrderParser(&parseInbound3270DSOrders); }
    } raw;
    const std::string title = "***** TN3270Inbound3270DS, ";
    checkFixtures(&parseTN3270Inbound3270DS,
                  {
                      {"no data", "", "!expecting 1 bytes for unpacking value"},
                      {"no aid", "00", "!expecting 1 bytes for unpacking value"},
                      {"no cursor", "00 7D", "!expecting 2 bytes for unpacking value"},
                      {"half a cursor", "00 7D 12", "!expecting 2 bytes for unpacking value"},
                      {"cursor", "00 7D 12 34", title + "[$partition_id=0, $aid=125, $cursor=4660, $data=(not set)]"},
                      {"any aid", "FF 01 00 00", title + "[$partition_id=255, $aid=1, $cursor=0, $data=(not set)]"},
                  });
    checkLayout(&parseTN3270Inbound3270DS, "01 7D 00 05", "1 1 2");

    // The raw orders do not appear in the printed line, so they are checked on the member. The EE
    // behind the field must not end up among them.
    TN3270Inbound3270DS u;
    run(u, &parseTN3270Inbound3270DS, "00 7D 00 05 11 40 40 C1", "EE");
    EXPECT_EQ(*u.orders_raw, hex("11 40 40 C1")) << "without the order parser the orders stay raw";
}

struct SeenByOrderParser {
    uint64_t offset = 0, size = 0;
    bool complete = false;
    int calls = 0;
} seen;

// Stands in for the real order parser: it records the view it gets and adds no elements. It claims
// the whole view as consumed, so the unit completes as if the orders had been parsed.
View recordingOrderParser(TN3270Inbound3270DS& unit, hilti::rt::Vector<TN3270OrderData>& data, View cur) {
    EXPECT_EQ(&data, &*unit.data) << "the unit's own list, set before the first element";
    EXPECT_TRUE(data.empty());
    seen = {cur.offset(), cur.size(), cur.isComplete(), seen.calls + 1};
    return cur.advance(cur.size());
}

TEST(SfInbound, Inbound3270DSHandsItsOrdersToTheOrderParser) {
    // Clears what an earlier run may have left, since the call count below must be exactly 1.
    seen = {};
    setInbound3270DSOrderParser(&recordingOrderParser);
    TN3270Inbound3270DS u;
    auto o = run(u, &parseTN3270Inbound3270DS, "00 7D 00 05 11 40 40 C1", "00 07 0F 85 01 40 00");
    setInbound3270DSOrderParser(&parseInbound3270DSOrders);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(seen.calls, 1);
    // The orders start behind partition id, aid and the two cursor bytes, hence offset 4; four
    // order bytes then bring the total consumed to 8.
    EXPECT_EQ(seen.offset, 4u);
    EXPECT_EQ(seen.size, 4u) << "the orders end with the structured field, not with the next one";
    // A complete view tells the order parser that nothing more will come, so it can finish at the
    // end instead of waiting for input.
    EXPECT_TRUE(seen.complete);
    EXPECT_EQ(o.consumed, 8u);
    EXPECT_FALSE(u.orders_raw);
    EXPECT_EQ(lastLine(o.printed), "***** TN3270Inbound3270DS, [$partition_id=0, $aid=125, $cursor=5, $data=[...]]");
}

// Runs three inputs through the real order parser: no orders, an order followed by character data,
// and an order cut short. In the second, 11 40 40 is one element and C1 C2 the other, although
// more bytes follow in the stream.
TEST(SfInbound, Inbound3270DSOrdersThroughTheRecordsOrderParser) {
    TN3270Inbound3270DS empty;
    auto e = run(empty, &parseTN3270Inbound3270DS, "00 7D 00 05", "00 05 80 00 7D");
    EXPECT_EQ(e.error, "");
    ASSERT_TRUE(empty.data) << "four bytes give an empty list, set";
    EXPECT_TRUE(empty.data->empty());

    TN3270Inbound3270DS u;
    auto o = run(u, &parseTN3270Inbound3270DS, "00 7D 00 05 11 40 40 C1 C2", "00 05 80 00 7D");
    EXPECT_EQ(o.error, "");
    ASSERT_TRUE(u.data);
    ASSERT_EQ(u.data->size(), 2u);
    EXPECT_TRUE((*u.data)[0].order);
    ASSERT_TRUE((*u.data)[1].data);
    EXPECT_EQ(*(*(*u.data)[1].data)->data, hex("C1 C2")) << "character data stops at the structured field's end";
    EXPECT_NE(o.printed.find("***** TN3270OrderSBA, "), std::string::npos);
    EXPECT_LT(o.printed.find("***** TN3270OrderDataContent, "), o.printed.find("***** TN3270Inbound3270DS, "))
        << "each element completes before the unit";

    // C1 is a complete element of character data; the order 11 then finds one byte where it needs
    // a two-byte address. The unit prints its line on completion, so a failed one prints none.
    TN3270Inbound3270DS bad;
    auto f = run(bad, &parseTN3270Inbound3270DS, "00 7D 00 05 C1 11 40");
    EXPECT_EQ(f.error, "expecting 2 bytes for unpacking value") << "a short order fails the structured field";
    EXPECT_EQ(bad.data->size(), 1u) << "the elements before it stay";
    EXPECT_EQ(f.printed.find("***** TN3270Inbound3270DS, "), std::string::npos);
}

TEST(SfInbound, InboundTextHeader) {
    const std::string base = "01 7D 00 00 00 05 00 10 00 02 00 03 01 02 00 18 00 50";
    const std::string line = "***** TN3270InboundTextHeader, [$partition_id=1, $aid=125, $lvl=5, $cro=16, $cc=2, "
                             "$rw=3, $cw=258, $hw=24, $ww=80]";
    // A number after the expected text is the count of bytes the parser should consume, here 18
    // out of 21. The seven-byte input ends one byte into cro, which starts at offset 6.
    checkFixtures(&parseTN3270InboundTextHeader,
                  {
                      {"18 bytes", base, line},
                      {"surplus left unread", base + " 41 42 43", line, 18},
                      {"reserved bytes shown nowhere", "01 7D FF FF FF 05 00 10 00 02 00 03 01 02 00 18 00 50", line},
                      {"7 bytes", "01 7D 00 00 00 05 00", "!expecting 2 bytes for unpacking value"},
                  });
    // A width marked u belongs to a reserved item: it is read and takes up its bytes but gets no
    // field in the printed line.
    checkLayout(&parseTN3270InboundTextHeader, base, "1 1 u1 u1 u1 1 2 2 2 2 2 2");
}

TEST(SfInbound, RecoveryData) {
    // horizon 65538 at offset 14, checkpoint at its largest at offset 30.
    const std::string base = "AA 01 02 03 00 04 00 05 00 06 00 07 00 08 00 01 00 02 00 09 00 0A 00 0B 0C 0D "
                             "00 0E 00 0F FF FF FF FF 00 10 00 11 00 12 00 13 14";
    // Multi-byte values are big-endian: 00 01 00 02 is 65536 + 2 = 65538. The checkpoint FF FF FF
    // FF gives 4294967295, so it has to be held unsigned.
    const std::string line = "***** TN3270RecoveryData, [$flags=1, $sld=2, $char_set=3, $vertical=4, $v_offset=5, "
                             "$v_sequence=6, $v_length=7, $spd=8, $horizon=65538, $h_offset=9, $h_sequence=10, "
                             "$h_length=11, $color=12, $hilite=13, $pages=14, $lines=15, $checkpoint=4294967295, "
                             "$c_offset=16, $c_sequence=17, $c_seqoff=18, $c_scsoff=19, $prime=20]";
    // A hex text of n bytes is 3n - 1 characters long, which is how substr cuts at a byte: 42
    // bytes lose just prime, 16 bytes leave two of the four for horizon at offset 14.
    checkFixtures(&parseTN3270RecoveryData,
                  {
                      {"43 bytes", base, line},
                      {"surplus left unread", base + " FF FF", line, 43},
                      {"reserved byte shown nowhere", "00" + base.substr(2), line},
                      {"only prime missing", base.substr(0, 42 * 3 - 1), "!expecting 1 bytes for unpacking value"},
                      {"half a horizon", base.substr(0, 16 * 3 - 1), "!expecting 4 bytes for unpacking value"},
                  });
    checkLayout(&parseTN3270RecoveryData, base, "u1 1 1 1 2 2 2 2 2 4 2 2 2 1 1 2 2 4 2 2 2 2 1");
}

// The text takes whatever is left, including nothing, so it is set and empty after three bytes.
// The two bytes behind the partition id are skipped whatever their value but must be present.
TEST(SfInbound, Type1Text) {
    checkFixtures(&parseTN3270Type1Text,
                  {
                      {"no text", "05 00 00", "***** TN3270Type1Text, [$partition_id=5, $data=b\"\"]"},
                      {"any bytes", "05 FF FF 00 FF C1", R"(***** TN3270Type1Text, [$partition_id=5, $data=b"\x00\xff\xc1"])"},
                      {"no data", "", "!expecting 1 bytes for unpacking value"},
                      {"half the reserved item", "05 00", "!expecting 2 bytes for unpacking value"},
                  });
    checkLayout(&parseTN3270Type1Text, "05 00 00", "1 u2");

    TN3270Type1Text u;
    run(u, &parseTN3270Type1Text, "05 00 00 C1", "00 05 0F C1 00");
    EXPECT_EQ(*u.data, hex("C1")) << "the text ends with its structured field";
}

TEST(SfInbound, DescriptorsOfEveryUnit) {
    // Fills the type table; the lookups below depend on it.
    buildTelnetTypeInfo();
    expectFields("Telnet::TN3270Inbound3270DS", {"partition_id", "aid", "cursor", "data"});
    expectFields("Telnet::TN3270ExceptionStatus",
                 {"partition_id", "flags1", "flags2", "self_defining_param_data", "self_defining_params"});
    expectFields("Telnet::TN3270ExceptionStatusSelfDefiningParameter",
                 {"len", "id", "payload", "condition", "status", "data"});
    expectFields("Telnet::TN3270InboundTextHeader", {"partition_id", "aid", "lvl", "cro", "cc", "rw", "cw", "hw", "ww"});
    expectFields("Telnet::TN3270Type1Text", {"partition_id", "data"});
    // The internal error slot is listed among the descriptor's fields, so the count is one higher
    // than the number of values printed.
    EXPECT_EQ(typeTable().find("Telnet::TN3270RecoveryData")->fields.size(), 23u) << "22 fields and the error";
// Expanded once for each entry of the unit list, using just the unit name. A unit added to that
// list is therefore checked here without touching the test.
#define TELNET_SF_EXPECT_DESCRIPTOR(type, member, unit)                                                                \
    EXPECT_NE(typeTable().find("Telnet::" #unit), nullptr) << #unit;
    TELNET_SF_INBOUND_UNITS(TELNET_SF_EXPECT_DESCRIPTOR)
#undef TELNET_SF_EXPECT_DESCRIPTOR
    EXPECT_EQ(typeTable().find("Telnet::TN3270Inbound3270DS")->fields[3].type->display,
              "vector<Telnet::TN3270OrderData>");
}

} // namespace
} // namespace Telnet::sftest
