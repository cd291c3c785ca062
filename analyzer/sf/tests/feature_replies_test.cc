// The remaining query-reply units, each parsed on its own the way the payload
// dispatch parses it: from a complete input holding the data behind the two
// type bytes. Per unit a table of fixtures with the debug lines they print,
// and for every fixed layout a cut before each byte of it.
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "feature_replies.h"
#include "telnet.h"
#include "unit_fixtures.h"

namespace Telnet {
namespace {

using namespace Telnet::testing;

// The frame of every self-defining-parameter list, for one parameter unit:
// `typed` is the id of a case whose body's first field is `body_width` wide.
template<typename P>
void checkParameterFrame(View (*parse)(P&, View), int typed, unsigned body_width) {
    // The fixture inputs are hex text, so the id is written as two hex digits: typed 2 becomes 02,
    // and the third row reads 06 02 12 34.
    std::string id = fmt::format("{:02X}", typed);
    // The len byte counts itself and the id, so the payload is len - 2 bytes: 0 and 1 underflow,
    // 02 leaves nothing, and 06 asks for four bytes where two follow. An expectation starting with
    // an exclamation mark is a failure text. The last row needs an id with a typed body, because
    // an unknown id accepts an empty payload. There the body's first field fails, so the text
    // names body_width, with the word bytes even for 1.
    checkFixtures(parse, {
                             {"len 0", "00 " + id, "!integer overflow"},
                             {"len 1", "01 " + id, "!integer overflow"},
                             {"payload past the end", "06 " + id + " 12 34", "!&size amount not consumed"},
                             {"only len", "04", "!expecting 1 bytes for unpacking value"},
                             {"empty body", "02 " + id,
                              fmt::format("!expecting {} bytes for unpacking value", body_width)},
                         });
}

// These are the starts of the expected debug lines, up to the opening bracket. A nested unit
// prints before the one that holds it, so a full expectation is joined in the order anp_ba,
// anp_sdp, anp.
const std::string anp = "***** TN3270QueryReplyAlphaNumericPartitions, ";
const std::string anp_sdp = "***** TN3270QueryReplyAlphaNumericPartitionsSelfDefiningParameter, ";
const std::string anp_ba = "***** TN3270QueryReplyAlphaNumericPartitionsSelfDefiningParameterBufferAllocation, ";

// The fixed part is four bytes and what follows is kept raw in $self_defining_param_data, then
// split into parameters. With nothing behind the fixed part, the raw data is set but empty while
// the parameter list stays unset.
TEST(SfFeatureReplies, AlphaNumericPartitions) {
    // Expectations that end in a newline spell out the nested units' lines too; the others give
    // the outer unit's line alone. In the longer payload, len 9 bounds seven bytes, the allocation
    // reads five, and AA BB is skipped because the next parameter starts where len says, at 02 07.
    // Len 6 leaves four bytes, so after three single-byte fields one is left for the two-byte $fo.
    // In the lone-byte row, 05 is taken as a len and the id behind it is missing.
    checkFixtures(&parseTN3270QueryReplyAlphaNumericPartitions,
                  {
                      {"fixed part only", "01 0C 80 00",
                       anp + "[$na=1, $m=3200, $flags=0, $self_defining_param_data=b\"\", "
                             "$self_defining_params=(not set)]"},
                      {"buffer allocation", "01 0C 80 00 07 02 01 02 03 00 04",
                       anp_ba + "[$cm=1, $ro=2, $co=3, $fo=4]\n" + anp_sdp +
                           R"([$len=7, $id=2, $payload=b"\x01\x02\x03\x00\x04", )"
                           R"($buffer_allocation=[$cm=1, $ro=2, $co=3, $fo=4], $data=(not set)])" + "\n" + anp +
                           R"([$na=1, $m=3200, $flags=0, $self_defining_param_data=b"\x07\x02\x01\x02\x03\x00\x04", )"
                           R"($self_defining_params=[[$len=7, $id=2, $payload=b"\x01\x02\x03\x00\x04", )"
                           R"($buffer_allocation=[$cm=1, $ro=2, $co=3, $fo=4], $data=(not set)]]])" + "\n"},
                      {"longer payload, next parameter after it", "01 0C 80 00 09 02 01 02 03 00 04 AA BB 02 07",
                       anp + R"([$na=1, $m=3200, $flags=0, )"
                             R"($self_defining_param_data=b"\x09\x02\x01\x02\x03\x00\x04\xaa\xbb\x02\x07", )"
                             R"($self_defining_params=[[$len=9, $id=2, $payload=b"\x01\x02\x03\x00\x04\xaa\xbb", )"
                             R"($buffer_allocation=[$cm=1, $ro=2, $co=3, $fo=4], $data=(not set)], )"
                             R"([$len=2, $id=7, $payload=b"", $buffer_allocation=(not set), $data=b""]]])"},
                      {"unknown id keeps its own payload, the list goes on",
                       "00 00 00 00 03 81 AA 07 02 01 02 03 00 04",
                       anp + R"([$na=0, $m=0, $flags=0, $self_defining_param_data=b"\x03\x81\xaa\x07\x02\x01\x02\x03)"
                             R"(\x00\x04", $self_defining_params=[[$len=3, $id=129, $payload=b"\xaa", )"
                             R"($buffer_allocation=(not set), $data=b"\xaa"], [$len=7, $id=2, )"
                             R"($payload=b"\x01\x02\x03\x00\x04", $buffer_allocation=[$cm=1, $ro=2, $co=3, $fo=4], )"
                             R"($data=(not set)]]])"},
                      {"lone byte after a parameter", "00 00 00 00 02 07 05", "!expecting 1 bytes for unpacking value"},
                      {"buffer allocation of 4 bytes", "00 00 00 00 06 02 01 02 03 00",
                       "!expecting 2 bytes for unpacking value"},
                      {"buffer allocation of 2 bytes", "00 00 00 00 04 02 01 02",
                       "!expecting 1 bytes for unpacking value"},
                      {"max values", "FF FF FF FF",
                       anp + "[$na=255, $m=65535, $flags=255, $self_defining_param_data=b\"\", "
                             "$self_defining_params=(not set)]"},
                  });
    // The second string gives the field widths in order, and they add up to the four input bytes.
    // A cut after 01 0C falls inside the two-byte $m, which then fails for want of 2 bytes, not 1.
    // The input stops at the fixed part, since an empty parameter area is accepted.
    checkLayout(&parseTN3270QueryReplyAlphaNumericPartitions, "01 0C 80 00", "1 2 1");
    // Id 2 selects the buffer allocation, whose first field $cm is one byte wide, so an empty body
    // must ask for 1 byte. Both arguments have to change together if the id or that field does.
    checkParameterFrame(&parseTN3270QueryReplyAlphaNumericPartitionsSelfDefiningParameter, 2, 1);
    // Parsed without its parameter header, so the cuts fall on the body's own fields: three single
    // bytes, then the two-byte $fo, which reads 00 04 as 4.
    checkLayout(&parseTN3270QueryReplyAlphaNumericPartitionsSelfDefiningParameterBufferAllocation, "01 02 03 00 04",
                "1 1 1 2");
}

// Two opposite treatments of the input's end: the first unit stops after its two flag bytes and
// leaves the surplus alone, while the second takes whatever is there.
TEST(SfFeatureReplies, DataChainingAndDataStreams) {
    // The number after an expected line is the offset where the parse has to stop. Here it is 2,
    // with 01 02 03 left unread and no failure.
    checkFixtures(&parseTN3270QueryReplyDataChaining,
                  {
                      {"flags", "40 00", "***** TN3270QueryReplyDataChaining, [$flags1=64, $flags2=0]"},
                      {"surplus ignored", "40 00 01 02 03",
                       "***** TN3270QueryReplyDataChaining, [$flags1=64, $flags2=0]", 2},
                  });
    // Both fields are single bytes, so the empty input and the one-byte input each fail asking for
    // 1 byte.
    checkLayout(&parseTN3270QueryReplyDataChaining, "40 00", "1 1");
    // No byte value ends the list or is dropped: 00 appears twice and FF once, and the six bytes
    // come back in order. Empty input is a valid empty value, so there is no fixed layout to cut.
    checkFixtures(&parseTN3270QueryReplyDataStreams,
                  {
                      {"none", "", "***** TN3270QueryReplyDataStreams, [$ids=b\"\"]"},
                      {"every byte", "00 FF 00 07 81 A2",
                       R"(***** TN3270QueryReplyDataStreams, [$ids=b"\x00\xff\x00\x07\x81\xa2"])"},
                  });
}

// Same frame as the unit above, but the typed body is a two-byte $doid, and the tests also look at
// what remains in the unit after a failure.
TEST(SfFeatureReplies, CPR) {
    const std::string cpr = "***** TN3270QueryReplyCPR, ";
    const std::string sdp = "***** TN3270QueryReplyCPRSelfDefiningParameter, ";
    const std::string idl = "***** TN3270QueryReplyCPRSelfDefiningParameterID, ";
    // AB CD is read high byte first: 0xABCD is 43981. A typed id fills $param_id and leaves $data
    // unset; an unknown id does the reverse and keeps its payload in $data, even when that is
    // empty, as for 02 07. With len 5 the id reads two of three bytes and EF survives in $payload
    // alone. In the row ending 02 00 01 04, the last 04 is a len without an id, so the whole parse
    // fails although the first parameter was good.
    checkFixtures(
        &parseTN3270QueryReplyCPR,
        {
            {"fixed part", "05 01 00 80",
             cpr + "[$na=5, $m=256, $flags=128, $self_defining_param_data=b\"\", $self_defining_params=(not set)]"},
            {"id parameter", "05 01 00 80 04 02 AB CD",
             idl + "[$doid=43981]\n" + sdp +
                 R"([$len=4, $id=2, $payload=b"\xab\xcd", $param_id=[$doid=43981], $data=(not set)])" + "\n" + cpr +
                 R"([$na=5, $m=256, $flags=128, $self_defining_param_data=b"\x04\x02\xab\xcd", )"
                 R"($self_defining_params=[[$len=4, $id=2, $payload=b"\xab\xcd", $param_id=[$doid=43981], )"
                 R"($data=(not set)]]])" + "\n"},
            {"id reads two of three bytes", "05 01 00 80 05 02 AB CD EF",
             cpr + R"([$na=5, $m=256, $flags=128, $self_defining_param_data=b"\x05\x02\xab\xcd\xef", )"
                   R"($self_defining_params=[[$len=5, $id=2, $payload=b"\xab\xcd\xef", )"
                   R"($param_id=[$doid=43981], $data=(not set)]]])"},
            {"two ids", "05 01 00 80 04 02 00 01 04 02 00 02",
             cpr + R"([$na=5, $m=256, $flags=128, $self_defining_param_data=b"\x04\x02\x00\x01\x04\x02\x00)"
                   R"(\x02", $self_defining_params=[[$len=4, $id=2, $payload=b"\x00\x01", $param_id=[$doid=1], )"
                   R"($data=(not set)], [$len=4, $id=2, $payload=b"\x00\x02", $param_id=[$doid=2], )"
                   R"($data=(not set)]]])"},
            {"unknown id, then an id", "05 01 00 80 04 01 AA BB 04 02 00 01",
             cpr + R"([$na=5, $m=256, $flags=128, $self_defining_param_data=b"\x04\x01\xaa\xbb\x04\x02\x00)"
                   R"(\x01", $self_defining_params=[[$len=4, $id=1, $payload=b"\xaa\xbb", $param_id=(not set), )"
                   R"($data=b"\xaa\xbb"], [$len=4, $id=2, $payload=b"\x00\x01", $param_id=[$doid=1], )"
                   R"($data=(not set)]]])"},
            {"empty unknown parameter", "05 01 00 80 02 07",
             cpr + R"([$na=5, $m=256, $flags=128, $self_defining_param_data=b"\x02\x07", )"
                   R"($self_defining_params=[[$len=2, $id=7, $payload=b"", $param_id=(not set), $data=b""]]])"},
            {"id of one byte", "05 01 00 80 03 02 12", "!expecting 2 bytes for unpacking value"},
            {"second parameter without id", "05 01 00 80 04 02 00 01 04", "!expecting 1 bytes for unpacking value"},
            {"max m", "00 FF FF 00",
             cpr + "[$na=0, $m=65535, $flags=0, $self_defining_param_data=b\"\", $self_defining_params=(not set)]"},
        });
    // The two-byte $m sits in the middle, so the cuts after one and after two bytes both have to
    // report 2 bytes, while those in $na and $flags report 1.
    checkLayout(&parseTN3270QueryReplyCPR, "05 01 00 80", "1 2 1");
    // Width 2 is that of $doid, the first and only field of the body behind id 2.
    checkParameterFrame(&parseTN3270QueryReplyCPRSelfDefiningParameter, 2, 2);

    // Lines of the parameters completed before a failure stay written.
    TN3270QueryReplyCPR u;
    // One complete parameter, 04 02 00 01, followed by a lone len byte 04, so the second parameter
    // fails while reading its id.
    auto o = run(u, &parseTN3270QueryReplyCPR, "05 01 00 80 04 02 00 01 04");
    // The lines of the id and of its parameter are there, but none starting with cpr: the outer
    // unit prints its line after its last field is parsed, and it never gets that far.
    EXPECT_EQ(o.printed, idl + "[$doid=1]\n" + sdp +
                             R"([$len=4, $id=2, $payload=b"\x00\x01", $param_id=[$doid=1], $data=(not set)])" + "\n");
    // An assertion that stops the test, because the next line dereferences the list.
    ASSERT_TRUE(u.self_defining_params);
    // The list is filled in place as parameters complete, so it holds the first one; the parameter
    // that failed is not added.
    EXPECT_EQ(u.self_defining_params->size(), 1u);
}

// Kept outside the test because dia is used by the function-set test further down as well.
const std::string dia = "***** TN3270QueryReplyDIA, ";
const std::string dia_sdp = "***** TN3270QueryReplyDIASelfDefiningParameter, ";
const std::string dia_dai = "***** TN3270QueryReplyDIASelfDefiningParameterDAI, ";

// This layout has a counted list between the fixed numbers and the parameters, so the place where
// the parameters begin depends on $nfs.
TEST(SfFeatureReplies, DIA) {
    // Nine bytes: flags 0, limits 0x1000 = 4096 and 0x0800 = 2048, a count of 1 and the single
    // two-byte identifier 00 01. The rows append their parameters as more hex text, hence the
    // leading space in each piece.
    const std::string head = "00 00 10 00 08 00 01 00 01";
    // Printable bytes are rendered as characters, so the payload 00 2A appears as \x00 and a star,
    // and 2B as a plus sign. In the second-last kind of success, len 5 gives the dai three bytes:
    // it reads 00 2B as 43 and leaves 99. The max limin row has a count of 1 and the identifier 00
    // 00, which must still show up as the element 0.
    checkFixtures(&parseTN3270QueryReplyDIA,
                  {
                      {"fixed part", head,
                       dia + "[$flags=0, $limin=4096, $limout=2048, $nfs=1, $diafs=[1], $self_defining_param_data=b\"\", "
                             "$self_defining_params=(not set)]"},
                      {"dai", head + " 04 01 00 2A",
                       dia_dai + "[$doid=42]\n" + dia_sdp +
                           R"([$len=4, $id=1, $payload=b"\x00*", $dai=[$doid=42], $data=(not set)])" + "\n" + dia +
                           R"([$flags=0, $limin=4096, $limout=2048, $nfs=1, $diafs=[1], )"
                           R"($self_defining_param_data=b"\x04\x01\x00*", $self_defining_params=[[$len=4, $id=1, )"
                           R"($payload=b"\x00*", $dai=[$doid=42], $data=(not set)]]])" + "\n"},
                      {"unknown id, then a dai", head + " 04 02 AA BB 05 01 00 2B 99",
                       dia + R"([$flags=0, $limin=4096, $limout=2048, $nfs=1, $diafs=[1], )"
                             R"($self_defining_param_data=b"\x04\x02\xaa\xbb\x05\x01\x00+\x99", )"
                             R"($self_defining_params=[[$len=4, $id=2, $payload=b"\xaa\xbb", $dai=(not set), )"
                             R"($data=b"\xaa\xbb"], [$len=5, $id=1, $payload=b"\x00+\x99", $dai=[$doid=43], )"
                             R"($data=(not set)]]])"},
                      {"dai of one byte", head + " 03 01 12", "!expecting 2 bytes for unpacking value"},
                      {"max limin", "00 00 FF FF 00 00 01 00 00",
                       dia + "[$flags=0, $limin=65535, $limout=0, $nfs=1, $diafs=[0], $self_defining_param_data=b\"\", "
                             "$self_defining_params=(not set)]"},
                  });
    // The function-set list is set before its first element: its cuts are in
    // the nfs test below.
    checkLayout(&parseTN3270QueryReplyDIA, "00 00 10 00 08 00 00", "2 2 2 1");
    // In this reply the typed id is 1, not 2 as in the CPR one, and its $doid is two bytes wide.
    checkParameterFrame(&parseTN3270QueryReplyDIASelfDefiningParameter, 1, 2);
}

// A terminal with several DIA function sets lists every identifier before
// its parameters.
TEST(SfFeatureReplies, DIAReadsNfsFunctionSets) {
    // The count alone decides where the list ends. With 2, both 00 01 and 00 02 belong to it; if
    // one were left over, its 00 would be taken as a parameter len and fail with an integer
    // overflow. With 0 the list is set but empty, and 04 01 00 2A is at once a parameter. A count
    // larger than the data is an error: three identifiers wanted and two present fails on the
    // third, asking for 2 bytes.
    checkFixtures(&parseTN3270QueryReplyDIA,
                  {
                      {"two function sets", "00 00 10 00 08 00 02 00 01 00 02",
                       dia + "[$flags=0, $limin=4096, $limout=2048, $nfs=2, $diafs=[1, 2], "
                             "$self_defining_param_data=b\"\", $self_defining_params=(not set)]"},
                      {"three function sets and a dai", "00 00 10 00 08 00 03 00 01 00 02 00 03 04 01 00 2A",
                       dia + R"([$flags=0, $limin=4096, $limout=2048, $nfs=3, $diafs=[1, 2, 3], )"
                             R"($self_defining_param_data=b"\x04\x01\x00*", $self_defining_params=[[$len=4, $id=1, )"
                             R"($payload=b"\x00*", $dai=[$doid=42], $data=(not set)]]])"},
                      {"no function set", "00 00 10 00 08 00 00 04 01 00 2A",
                       dia + R"([$flags=0, $limin=4096, $limout=2048, $nfs=0, $diafs=[], )"
                             R"($self_defining_param_data=b"\x04\x01\x00*", $self_defining_params=[[$len=4, $id=1, )"
                             R"($payload=b"\x00*", $dai=[$doid=42], $data=(not set)]]])"},
                      {"second function set cut short", "00 00 10 00 08 00 02 00 01 00",
                       "!expecting 2 bytes for unpacking value"},
                      {"fewer function sets than nfs", "00 00 10 00 08 00 03 00 01 00 02",
                       "!expecting 2 bytes for unpacking value"},
                  });
}

// Two ids have a typed body here, so a parameter has three places its content can go: $sosi for id
// 1, $input_control for id 2 and $data for the rest. Exactly one of them is set in each expected
// parameter.
TEST(SfFeatureReplies, DBCSAsia) {
    const std::string r = "***** TN3270QueryReplyDBCSAsia, ";
    const std::string sdp = "***** TN3270QueryReplyDBCSAsiaSelfDefiningParameter, ";
    const std::string sosi = "***** TN3270QueryReplyDBCSAsiaSelfDefiningParameterSOSI, ";
    const std::string ic = "***** TN3270QueryReplyDBCSAsiaSelfDefiningParameterInputControl, ";
    // The full expectation shows the print order for two parameters: body, parameter, body,
    // parameter, then the reply. Len 5 with 41 42 43 reads 0x41 = 65 and passes over 42 43, so the
    // next parameter starts at 02 03. That one is an unknown id with an empty payload and
    // succeeds, whereas 02 02 fails, because the typed input control needs its one byte.
    checkFixtures(
        &parseTN3270QueryReplyDBCSAsia,
        {
            {"flags only", "00", r + "[$flags=0, $self_defining_param_data=b\"\", $self_defining_params=(not set)]"},
            {"so/si and input control", "00 03 01 41 03 02 01",
             sosi + "[$sosi=65]\n" + sdp +
                 "[$len=3, $id=1, $payload=b\"A\", $sosi=[$sosi=65], $input_control=(not set), $data=(not set)]\n" + ic +
                 "[$func=1]\n" + sdp +
                 R"([$len=3, $id=2, $payload=b"\x01", $sosi=(not set), $input_control=[$func=1], $data=(not set)])" +
                 "\n" + r +
                 R"([$flags=0, $self_defining_param_data=b"\x03\x01A\x03\x02\x01", )"
                 R"($self_defining_params=[[$len=3, $id=1, $payload=b"A", $sosi=[$sosi=65], )"
                 R"($input_control=(not set), $data=(not set)], [$len=3, $id=2, $payload=b"\x01", )"
                 R"($sosi=(not set), $input_control=[$func=1], $data=(not set)]]])" + "\n"},
            {"so/si reads one of three bytes", "80 05 01 41 42 43 02 03",
             r + R"([$flags=128, $self_defining_param_data=b"\x05\x01ABC\x02\x03", )"
                 R"($self_defining_params=[[$len=5, $id=1, $payload=b"ABC", $sosi=[$sosi=65], )"
                 R"($input_control=(not set), $data=(not set)], [$len=2, $id=3, $payload=b"", )"
                 R"($sosi=(not set), $input_control=(not set), $data=b""]]])"},
            {"unknown id, then so/si", "00 04 07 AA BB 03 01 41",
             r + R"([$flags=0, $self_defining_param_data=b"\x04\x07\xaa\xbb\x03\x01A", )"
                 R"($self_defining_params=[[$len=4, $id=7, $payload=b"\xaa\xbb", $sosi=(not set), )"
                 R"($input_control=(not set), $data=b"\xaa\xbb"], [$len=3, $id=1, $payload=b"A", )"
                 R"($sosi=[$sosi=65], $input_control=(not set), $data=(not set)]]])"},
            {"empty input control", "00 02 02", "!expecting 1 bytes for unpacking value"},
        });
    // A single byte has one cut, the empty input. The parameters behind it are optional, so
    // nothing else is required.
    checkLayout(&parseTN3270QueryReplyDBCSAsia, "00", "1");
    // Id 1 stands for the frame here; the empty body of id 2 has its own row in the table above.
    checkParameterFrame(&parseTN3270QueryReplyDBCSAsiaSelfDefiningParameter, 1, 1);
}

// The numbers start like those of the DIA reply, but $nss and $ddmss are two plain bytes with no
// counted list behind them, so the parameters begin at the fixed offset 8.
TEST(SfFeatureReplies, DDM) {
    const std::string r = "***** TN3270QueryReplyDDM, ";
    const std::string sdp = "***** TN3270QueryReplyDDMSelfDefiningParameter, ";
    const std::string da = "***** TN3270QueryReplyDDMSelfDefiningParameterDirectAccessID, ";
    // Eight bytes: flags 0, limits 4096 and 2048, then $nss and $ddmss, both 1. The rows and the
    // layout check share it, so a change here has to keep the widths given below.
    const std::string head = "00 00 10 00 08 00 01 01";
    // The name $doid appears twice in a parameter: the outer one is the nested unit, the inner one
    // its single-byte value. Since that value is one byte wide, 04 01 06 07 yields 6 and leaves 07
    // in $payload, where a two-byte field would have given 1543.
    checkFixtures(&parseTN3270QueryReplyDDM,
                  {
                      {"fixed part", head,
                       r + "[$flags=0, $limin=4096, $limout=2048, $nss=1, $ddmss=1, $self_defining_param_data=b\"\", "
                           "$self_defining_params=(not set)]"},
                      {"direct access", head + " 03 01 05",
                       da + "[$doid=5]\n" + sdp +
                           R"([$len=3, $id=1, $payload=b"\x05", $doid=[$doid=5], $data=(not set)])" + "\n" + r +
                           R"([$flags=0, $limin=4096, $limout=2048, $nss=1, $ddmss=1, )"
                           R"($self_defining_param_data=b"\x03\x01\x05", $self_defining_params=[[$len=3, $id=1, )"
                           R"($payload=b"\x05", $doid=[$doid=5], $data=(not set)]]])" + "\n"},
                      {"two direct accesses, the second longer", head + " 03 01 05 04 01 06 07",
                       r + R"([$flags=0, $limin=4096, $limout=2048, $nss=1, $ddmss=1, )"
                           R"($self_defining_param_data=b"\x03\x01\x05\x04\x01\x06\x07", $self_defining_params=[)"
                           R"([$len=3, $id=1, $payload=b"\x05", $doid=[$doid=5], $data=(not set)], [$len=4, $id=1, )"
                           R"($payload=b"\x06\x07", $doid=[$doid=6], $data=(not set)]]])"},
                      {"unknown id, then direct access", head + " 04 7F AA BB 03 01 05",
                       r + R"([$flags=0, $limin=4096, $limout=2048, $nss=1, $ddmss=1, )"
                           R"($self_defining_param_data=b"\x04\x7f\xaa\xbb\x03\x01\x05", $self_defining_params=[)"
                           R"([$len=4, $id=127, $payload=b"\xaa\xbb", $doid=(not set), $data=b"\xaa\xbb"], [$len=3, )"
                           R"($id=1, $payload=b"\x05", $doid=[$doid=5], $data=(not set)]]])"},
                  });
    // 2 + 2 + 2 + 1 + 1 makes the eight bytes of head; the cuts inside the first six bytes ask for
    // 2 and the last two for 1.
    checkLayout(&parseTN3270QueryReplyDDM, head, "2 2 2 1 1");
    // Width 1 because this unit's $doid is a single byte, unlike the two-byte one in the DIA and
    // CPR parameters.
    checkParameterFrame(&parseTN3270QueryReplyDDMSelfDefiningParameter, 1, 1);
}

// Shared by the three device-characteristics tests, the last of which parses a descriptor directly
// and so expects lines starting with dc_fd.
const std::string dc = "***** TN3270QueryReplyDeviceCharacteristics, ";
const std::string dc_fd = "***** TN3270QueryReplyDeviceCharacteristicsFuncDesc, ";

// The reply has no fixed part: it is descriptors up to the end of the input. With no bytes at all
// the list is set and empty, in contrast to the parameter lists above, which stay unset.
TEST(SfFeatureReplies, DeviceCharacteristics) {
    const std::string sto = "***** TN3270QueryReplyDeviceCharacteristicsSTO, ";
    const std::string hor = "***** TN3270QueryReplyDeviceCharacteristicsHorizontalDimensional, ";
    // A descriptor's len and id are two bytes each, so the payload is len - 4 bytes: 5 leaves one,
    // 4 none, and 3 or 0 underflow. The id is matched as a 16-bit number, FF 04 being 65284 and FF
    // 01 65281. Len 0x0B = 11 gives the spd seven bytes, which its first five fields use up (2 + 1
    // + 2 + 1 + 1), so the sixth fails for 1 byte. The ppm needs three single bytes and gets two.
    checkFixtures(
        &parseTN3270QueryReplyDeviceCharacteristics,
        {
            {"no descriptor", "", dc + "[$function_descriptors=[]]"},
            {"sto", "00 05 FF 04 80",
             sto + "[$flags=128]\n" + dc_fd +
                 R"([$len=5, $id=65284, $payload=b"\x80", $spd=(not set), $horizontal=(not set), )"
                 R"($vertical=(not set), $ppm=(not set), $sto=[$flags=128]])" + "\n" + dc +
                 R"([$function_descriptors=[[$len=5, $id=65284, $payload=b"\x80", $spd=(not set), )"
                 R"($horizontal=(not set), $vertical=(not set), $ppm=(not set), $sto=[$flags=128]]]])" + "\n"},
            {"sto, then horizontal", "00 05 FF 04 80 00 05 FF 01 01",
             sto + "[$flags=128]\n" + dc_fd +
                 R"([$len=5, $id=65284, $payload=b"\x80", $spd=(not set), $horizontal=(not set), )"
                 R"($vertical=(not set), $ppm=(not set), $sto=[$flags=128]])" + "\n" + hor +
                 R"([$flags=1, $character_density_data=b""])" + "\n" + dc_fd +
                 R"([$len=5, $id=65281, $payload=b"\x01", $spd=(not set), )"
                 R"($horizontal=[$flags=1, $character_density_data=b""], $vertical=(not set), $ppm=(not set), )"
                 R"($sto=(not set)])" + "\n" + dc +
                 R"([$function_descriptors=[[$len=5, $id=65284, $payload=b"\x80", $spd=(not set), )"
                 R"($horizontal=(not set), $vertical=(not set), $ppm=(not set), $sto=[$flags=128]], )"
                 R"([$len=5, $id=65281, $payload=b"\x01", $spd=(not set), )"
                 R"($horizontal=[$flags=1, $character_density_data=b""], $vertical=(not set), $ppm=(not set), )"
                 R"($sto=(not set)]]])" + "\n"},
            {"len 3", "00 03 FF 04", "!integer overflow"},
            {"len 0", "00 00 FF 04", "!integer overflow"},
            {"payload past the end", "00 06 FF 04 80", "!&size amount not consumed"},
            {"second descriptor without len", "00 05 FF 04 80 00", "!expecting 2 bytes for unpacking value"},
            {"second descriptor without id", "00 05 FF 04 80 00 05 FF", "!expecting 2 bytes for unpacking value"},
            {"empty sto", "00 04 FF 04", "!expecting 1 bytes for unpacking value"},
            {"empty spd", "00 04 11 04", "!expecting 2 bytes for unpacking value"},
            {"spd of seven bytes", "00 0B 11 04 00 01 02 00 03 01 01", "!expecting 1 bytes for unpacking value"},
            {"ppm of two bytes", "00 06 FF 03 01 02", "!expecting 1 bytes for unpacking value"},
        });
}

// A descriptor whose identifier names no body keeps its payload raw, and the
// descriptors after it are read on.
TEST(SfFeatureReplies, DeviceCharacteristicsKeepsAnUnknownDescriptorRaw) {
    // There is no separate $data field here: for an unknown id the five bodies stay unset and
    // $payload is the one place that holds the bytes. In the middle row, 00 07 12 34 takes three
    // payload bytes, so the vertical descriptor after it is found at the right offset. The payload
    // is cut out before the id is looked at, so 00 08 with one byte present fails on the size even
    // though the id is unknown.
    checkFixtures(
        &parseTN3270QueryReplyDeviceCharacteristics,
        {
            {"unknown identifier", "00 05 00 01 80",
             dc + R"([$function_descriptors=[[$len=5, $id=1, $payload=b"\x80", $spd=(not set), )"
                  R"($horizontal=(not set), $vertical=(not set), $ppm=(not set), $sto=(not set)]]])"},
            {"unknown identifier between two known ones", "00 05 FF 04 80 00 07 12 34 AA BB CC 00 05 FF 02 01",
             dc + R"([$function_descriptors=[[$len=5, $id=65284, $payload=b"\x80", $spd=(not set), )"
                  R"($horizontal=(not set), $vertical=(not set), $ppm=(not set), $sto=[$flags=128]], )"
                  R"([$len=7, $id=4660, $payload=b"\xaa\xbb\xcc", $spd=(not set), $horizontal=(not set), )"
                  R"($vertical=(not set), $ppm=(not set), $sto=(not set)], [$len=5, $id=65282, )"
                  R"($payload=b"\x01", $spd=(not set), $horizontal=(not set), )"
                  R"($vertical=[$flags=1, $typographical_data=b""], $ppm=(not set), $sto=(not set)]]])"},
            {"unknown identifier without payload", "00 04 00 00",
             dc + R"([$function_descriptors=[[$len=4, $id=0, $payload=b"", $spd=(not set), )"
                  R"($horizontal=(not set), $vertical=(not set), $ppm=(not set), $sto=(not set)]]])"},
            {"unknown identifier still needs its payload", "00 08 00 01 80", "!&size amount not consumed"},
        });
}

// Descriptors are parsed here without the reply around them, then the bodies without the
// descriptor, so that a failure points at one layer.
TEST(SfFeatureReplies, DeviceCharacteristicsBodies) {
    const std::string spd = "***** TN3270QueryReplyDeviceCharacteristicsSPD, ";
    // Bodies differ in what they do with bytes behind their fixed fields. The sto reads 80 and
    // ignores 01 02; the horizontal, vertical and ppm bodies keep the rest as raw data; the spd
    // turns it into a list of numbers. That list runs to the end of the payload: len 15 leaves
    // eleven bytes, eight go to fixed fields, and the values are 10, 11, 12 although
    // $supported_discrete_values says 0.
    checkFixtures(
        &parseTN3270QueryReplyDeviceCharacteristicsFuncDesc,
        {
            {"sto ignores the rest of its payload", "00 07 FF 04 80 01 02",
             dc_fd + R"([$len=7, $id=65284, $payload=b"\x80\x01\x02", $spd=(not set), $horizontal=(not set), )"
                     R"($vertical=(not set), $ppm=(not set), $sto=[$flags=128]])"},
            {"spd without values", "00 0C 11 04 00 01 02 00 03 01 01 00",
             spd + "[$set_print_density_desc=1, $spd=2, $default_val=3, $char_density_param_len=1, "
                   "$char_density_is_present=1, $supported_discrete_values=0, $char_density_values=[]]\n" +
                 dc_fd +
                 R"([$len=12, $id=4356, $payload=b"\x00\x01\x02\x00\x03\x01\x01\x00", )"
                 R"($spd=[$set_print_density_desc=1, $spd=2, $default_val=3, $char_density_param_len=1, )"
                 R"($char_density_is_present=1, $supported_discrete_values=0, $char_density_values=[]], )"
                 R"($horizontal=(not set), $vertical=(not set), $ppm=(not set), $sto=(not set)])" + "\n"},
            {"spd values to the end whatever the counts", "00 0F 11 04 00 01 02 00 03 01 01 00 0A 0B 0C",
             dc_fd + R"([$len=15, $id=4356, $payload=b"\x00\x01\x02\x00\x03\x01\x01\x00\x0a\x0b\x0c", )"
                     R"($spd=[$set_print_density_desc=1, $spd=2, $default_val=3, $char_density_param_len=1, )"
                     R"($char_density_is_present=1, $supported_discrete_values=0, )"
                     R"($char_density_values=[10, 11, 12]], $horizontal=(not set), $vertical=(not set), )"
                     R"($ppm=(not set), $sto=(not set)])"},
            {"horizontal", "00 06 FF 01 01 AA",
             dc_fd + R"([$len=6, $id=65281, $payload=b"\x01\xaa", $spd=(not set), )"
                     R"($horizontal=[$flags=1, $character_density_data=b"\xaa"], $vertical=(not set), )"
                     R"($ppm=(not set), $sto=(not set)])"},
            {"vertical", "00 05 FF 02 01",
             dc_fd + R"([$len=5, $id=65282, $payload=b"\x01", $spd=(not set), $horizontal=(not set), )"
                     R"($vertical=[$flags=1, $typographical_data=b""], $ppm=(not set), $sto=(not set)])"},
            {"ppm", "00 08 FF 03 01 02 03 DD",
             dc_fd + R"([$len=8, $id=65283, $payload=b"\x01\x02\x03\xdd", $spd=(not set), )"
                     R"($horizontal=(not set), $vertical=(not set), )"
                     R"($ppm=[$flags=1, $fc=2, $fcnumb=3, $data=b"\xdd"], $sto=(not set)])"},
            {"ppm with more data", "00 09 FF 03 01 02 03 04 05",
             dc_fd + R"([$len=9, $id=65283, $payload=b"\x01\x02\x03\x04\x05", $spd=(not set), )"
                     R"($horizontal=(not set), $vertical=(not set), )"
                     R"($ppm=[$flags=1, $fc=2, $fcnumb=3, $data=b"\x04\x05"], $sto=(not set)])"},
        });
    // Len 4 with the unknown id 0 succeeds with an empty payload, so the cuts test the four header
    // bytes alone; a typed id would fail in its body even when the header is complete.
    checkLayout(&parseTN3270QueryReplyDeviceCharacteristicsFuncDesc, "00 04 00 00", "2 2");
    // Eight fixed bytes with two-byte fields first and third. The list of density values behind
    // them may be empty, so the uncut input is complete.
    checkLayout(&parseTN3270QueryReplyDeviceCharacteristicsSPD, "00 01 02 00 03 01 01 00", "2 1 2 1 1 1");
    // The ppm's raw tail may be empty as well, which makes three bytes a full input.
    checkLayout(&parseTN3270QueryReplyDeviceCharacteristicsPPM, "01 02 03", "1 1 1");
    // One required byte, so the only cut is the empty input; the same goes for the two bodies
    // below, whose raw tails are optional.
    checkLayout(&parseTN3270QueryReplyDeviceCharacteristicsSTO, "80", "1");
    checkLayout(&parseTN3270QueryReplyDeviceCharacteristicsHorizontalDimensional, "01", "1");
    checkLayout(&parseTN3270QueryReplyDeviceCharacteristicsVerticalDimensional, "01", "1");

    // The largest length asks for 65531 payload bytes.
    TN3270QueryReplyDeviceCharacteristicsFuncDesc big;
    // FF FF is the length 65535, FF 04 the id of the sto, and 80 already the first payload byte.
    // The loop therefore starts at 1 and adds 65530 zero bytes to reach 65531; one fewer would
    // fail on the size.
    std::string h = "FF FF FF 04 80";
    for ( int i = 1; i < 65531; i++ )
        h += " 00";
    // Checked through the unit's fields, since the debug line would contain the whole payload.
    auto o = run(big, &parseTN3270QueryReplyDeviceCharacteristicsFuncDesc, h);
    // An empty error text means that the parse went through; a failing one leaves its message
    // here.
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(big.payload->size(), 65531u);
    // The inner star opens the optional body, the arrow follows it to the unit, and the outer star
    // reads the optional field. The value is the first payload byte, 0x80 = 128.
    EXPECT_EQ(*(*big.sto)->flags, 128);
}

// One flag byte, then parameters in the usual frame. The typed body hangs under the field $dai but
// holds $flags, a two-byte number.
TEST(SfFeatureReplies, SettablePrinterCharacteristics) {
    const std::string r = "***** TN3270QueryReplySettablePrinterCharacteristics, ";
    const std::string sdp = "***** TN3270QueryReplySettablePrinterCharacteristicsSelfDefiningParameter, ";
    const std::string epc =
        "***** TN3270QueryReplySettablePrinterCharacteristicsSelfDefiningParameterEarlyPrintComplete, ";
    // 00 80 is read as one number, 128, and FF FF as 65535. In the second row, len 5 leaves a
    // third payload byte, 56, which the body does not read and which shows as V in $payload. One
    // byte is too few for the body, hence the failure for 2 bytes. Len 0x10 asks for fourteen
    // payload bytes where two are present, so the size check fails before the body is tried.
    checkFixtures(
        &parseTN3270QueryReplySettablePrinterCharacteristics,
        {
            {"flags only", "00", r + "[$flags=0, $self_defining_param_data=b\"\", $self_defining_params=(not set)]"},
            {"early print complete", "00 04 01 00 80",
             epc + "[$flags=128]\n" + sdp +
                 R"([$len=4, $id=1, $payload=b"\x00\x80", $dai=[$flags=128], $data=(not set)])" + "\n" + r +
                 R"([$flags=0, $self_defining_param_data=b"\x04\x01\x00\x80", $self_defining_params=[[$len=4, )"
                 R"($id=1, $payload=b"\x00\x80", $dai=[$flags=128], $data=(not set)]]])" + "\n"},
            {"two, the second longer", "00 04 01 00 01 05 01 FF FF 56",
             r + R"([$flags=0, $self_defining_param_data=b"\x04\x01\x00\x01\x05\x01\xff\xffV", )"
                 R"($self_defining_params=[[$len=4, $id=1, $payload=b"\x00\x01", $dai=[$flags=1], )"
                 R"($data=(not set)], [$len=5, $id=1, $payload=b"\xff\xffV", $dai=[$flags=65535], )"
                 R"($data=(not set)]]])"},
            {"unknown id, then early print complete", "00 04 07 AA BB 04 01 00 80",
             r + R"([$flags=0, $self_defining_param_data=b"\x04\x07\xaa\xbb\x04\x01\x00\x80", )"
                 R"($self_defining_params=[[$len=4, $id=7, $payload=b"\xaa\xbb", $dai=(not set), )"
                 R"($data=b"\xaa\xbb"], [$len=4, $id=1, $payload=b"\x00\x80", $dai=[$flags=128], )"
                 R"($data=(not set)]]])"},
            {"early print complete of one byte", "00 03 01 00", "!expecting 2 bytes for unpacking value"},
            {"payload past the end", "00 10 01 00 80", "!&size amount not consumed"},
        });
    // Only the flag byte is required; without it the parse fails for 1 byte, and with it alone the
    // parameter list is left unset.
    checkLayout(&parseTN3270QueryReplySettablePrinterCharacteristics, "00", "1");
    // Width 2 comes from the body's $flags, not from the reply's own one-byte $flags.
    checkParameterFrame(&parseTN3270QueryReplySettablePrinterCharacteristicsSelfDefiningParameter, 1, 2);
}

// $ntt is reported but does not steer the parse, unlike $nfs in the DIA reply: the type list
// always runs to the end of the input.
TEST(SfFeatureReplies, TextPartitions) {
    const std::string r = "***** TN3270QueryReplyTextPartitions, ";
    // The two mismatch rows pin that down: a count of 2 with three bytes gives [1, 2, 3], and a
    // count of 5 with one byte gives [1] and no failure. $m is two bytes, so 00 40 is 64 and 12 34
    // is 4660. Of the six FF bytes five fill the fixed fields, and the sixth becomes the only list
    // element.
    checkFixtures(&parseTN3270QueryReplyTextPartitions,
                  {
                      {"two text types", "01 00 40 00 02 01 02", r + "[$nt=1, $m=64, $flags=0, $ntt=2, $tlist=[1, 2]]"},
                      {"more types than ntt", "01 00 40 00 02 01 02 03",
                       r + "[$nt=1, $m=64, $flags=0, $ntt=2, $tlist=[1, 2, 3]]"},
                      {"fewer types than ntt", "01 00 40 00 05 01", r + "[$nt=1, $m=64, $flags=0, $ntt=5, $tlist=[1]]"},
                      {"no type", "01 12 34 00 00", r + "[$nt=1, $m=4660, $flags=0, $ntt=0, $tlist=[]]"},
                      {"max values", "FF FF FF FF FF FF",
                       r + "[$nt=255, $m=65535, $flags=255, $ntt=255, $tlist=[255]]"},
                  });
    // The input ends after $ntt, whose value 2 announces types that are not there; that is still
    // accepted, so the five fixed bytes are all the cuts have to cover.
    checkLayout(&parseTN3270QueryReplyTextPartitions, "01 00 40 00 02", "1 2 1 1");
}

// Terminals send the device and model as 32-bit numbers.
TEST(SfFeatureReplies, RPQNames) {
    const std::string r = "***** TN3270QueryReplyRPQQNames, ";
    // $rpql does not bound the name, which takes all remaining bytes: 6 comes with five bytes, 0
    // with three and 0xC8 = 200 with two, all without a failure. Code using the name has to go by
    // the size of $rpqid. The bytes are kept as sent, not converted from EBCDIC. 9A BC DE F0 is
    // 2596069104, beyond the signed 32-bit range, so the numbers must stay unsigned.
    checkFixtures(&parseTN3270QueryReplyRPQQNames,
                  {
                      {"s3270's reply, \"x3270\" in EBCDIC", "00 00 00 00 00 00 00 00 06 A7 F3 F2 F7 F0",
                       r + R"([$device=0, $model=0, $rpql=6, $rpqid=b"\xa7\xf3\xf2\xf7\xf0"])"},
                      {"32-bit device and model", "12 34 56 78 9A BC DE F0 05 C1 C2 C3 C4",
                       r + R"([$device=305419896, $model=2596069104, $rpql=5, $rpqid=b"\xc1\xc2\xc3\xc4"])"},
                      {"no name", "00 00 00 01 00 00 00 02 00", r + "[$device=1, $model=2, $rpql=0, $rpqid=b\"\"]"},
                      {"rpql 0 and a name", "00 00 00 01 00 00 00 02 00 C1 C2 C3",
                       r + R"([$device=1, $model=2, $rpql=0, $rpqid=b"\xc1\xc2\xc3"])"},
                      {"rpql past the name", "00 00 00 01 00 00 00 02 C8 C1 C2",
                       r + R"([$device=1, $model=2, $rpql=200, $rpqid=b"\xc1\xc2"])"},
                      {"max values", "FF FF FF FF FF FF FF FF FF FF",
                       r + R"([$device=4294967295, $model=4294967295, $rpql=255, $rpqid=b"\xff"])"},
                  });
    // A cut inside either number fails for 4 bytes and the one before $rpql for 1. Taking the
    // numbers as 16-bit would change both the texts and the offsets.
    checkLayout(&parseTN3270QueryReplyRPQQNames, "00 00 00 01 00 00 00 02 05", "4 4 1");
}

// Two replies with the same layout, three single bytes and a raw rest, so they share the input and
// differ in the unit name they print.
TEST(SfFeatureReplies, TransparencyAnd3270IPDS) {
    const char* data = "05 01 02 03 04 05 06 07";
    // $np is 5 and $additional_data happens to be five bytes long, but the second row keeps 5 with
    // no data behind it: the number is not used as a size.
    checkFixtures(
        &parseTN3270QueryReplyTransparency,
        {
            {"additional data", data,
             R"(***** TN3270QueryReplyTransparency, [$np=5, $vi=1, $ai=2, $additional_data=b"\x03\x04\x05\x06\x07"])"},
            {"three bytes", "05 01 02", "***** TN3270QueryReplyTransparency, [$np=5, $vi=1, $ai=2, $additional_data=b\"\"]"},
        });
    checkFixtures(
        &parseTN3270QueryReply3270IPDS,
        {
            {"additional data", data,
             R"(***** TN3270QueryReply3270IPDS, [$np=5, $vi=1, $ai=2, $additional_data=b"\x03\x04\x05\x06\x07"])"},
        });
    // The raw rest may be empty, so three bytes are enough, and each of the three cuts asks for 1
    // byte.
    checkLayout(&parseTN3270QueryReplyTransparency, "05 01 02", "1 1 1");
    checkLayout(&parseTN3270QueryReply3270IPDS, "05 01 02", "1 1 1");
}

// Both units have a fixed size and stop there, whatever a count field says or the input still
// holds.
TEST(SfFeatureReplies, MSRControlAndSaveFormat) {
    // Exactly one type byte is read. With $nd 3 and the bytes 01 02 04 the result is 1 and the
    // parse stops at offset 3, leaving 02 04; with $nd 0 the byte 05 is read all the same.
    checkFixtures(&parseTN3270QueryReplyMSRControl,
                  {
                      {"one type", "00 01 02", "***** TN3270QueryReplyMSRControl, [$flags=0, $nd=1, $msr_type=2]"},
                      {"one type whatever nd says", "00 03 01 02 04",
                       "***** TN3270QueryReplyMSRControl, [$flags=0, $nd=3, $msr_type=1]", 3},
                      {"nd 0", "00 00 05", "***** TN3270QueryReplyMSRControl, [$flags=0, $nd=0, $msr_type=5]"},
                  });
    // One two-byte number, high byte first: 01 00 is 256. Surplus bytes are left unread, so the
    // expected stop is offset 2.
    checkFixtures(&parseTN3270QueryReplySaveFormat,
                  {
                      {"fpcbl", "01 00", "***** TN3270QueryReplySaveFormat, [$fpcbl=256]"},
                      {"surplus", "01 00 02 03", "***** TN3270QueryReplySaveFormat, [$fpcbl=256]", 2},
                      {"max", "FF FF", "***** TN3270QueryReplySaveFormat, [$fpcbl=65535]"},
                  });
    // The type byte is required regardless of $nd, so the cut before the third byte has to fail.
    checkLayout(&parseTN3270QueryReplyMSRControl, "00 01 02", "1 1 1");
    // With a single two-byte field, both the empty input and the lone 01 fail asking for 2 bytes.
    checkLayout(&parseTN3270QueryReplySaveFormat, "01 00", "2");
}

// Fixed layouts of six bytes and one byte; longer input gives the same line and an earlier stop.
TEST(SfFeatureReplies, FieldOutliningAndFieldValidation) {
    // The six values 0 to 5 all differ, so two fields read in the wrong order would change the
    // line.
    const std::string line =
        "***** TN3270QueryReplyFieldOutlining, [$flags=0, $sep=1, $vpos=2, $hpos=3, $hpos0=4, $hpos1=5]";
    // In the longer input 06 07 is left unread: same line, stop at offset 6.
    checkFixtures(&parseTN3270QueryReplyFieldOutlining, {
                                                            {"six bytes", "00 01 02 03 04 05", line},
                                                            {"eight bytes", "00 01 02 03 04 05 06 07", line, 6},
                                                        });
    // The byte is kept as a plain number, not split into bits: E0 is 224. In FF 00 the second byte
    // is surplus and the parse ends at offset 1.
    checkFixtures(&parseTN3270QueryReplyFieldValidation,
                  {
                      {"types", "E0", "***** TN3270QueryReplyFieldValidation, [$types=224]"},
                      {"max", "FF 00", "***** TN3270QueryReplyFieldValidation, [$types=255]", 1},
                  });
    checkLayout(&parseTN3270QueryReplyFieldOutlining, "00 01 02 03 04 05", "1 1 1 1 1 1");
    checkLayout(&parseTN3270QueryReplyFieldValidation, "E0", "1");
}

TEST(SfFeatureReplies, ImageIOCAAuxDeviceAndPaperFeedTechniques) {
    // The whole input becomes $commands, and empty input is a valid empty value, so this unit has
    // no cuts to test.
    checkFixtures(&parseTN3270QueryReplyImage,
                  {
                      {"empty", "", "***** TN3270QueryReplyImage, [$commands=b\"\"]"},
                      {"commands", "01 02 03", R"(***** TN3270QueryReplyImage, [$commands=b"\x01\x02\x03"])"},
                  });
    // 10 00 and 20 00 are 4096 and 8192; the same line is expected for the exact seven bytes and
    // for a longer input.
    const std::string ioca = "***** TN3270QueryReplyIOCAAuxDevice, [$flags=0, $limin=4096, $limout=8192, $iotype=3]";
    checkFixtures(&parseTN3270QueryReplyIOCAAuxDevice, {
                                                           {"seven bytes", "00 00 10 00 20 00 03", ioca},
                                                           {"surplus", "00 00 10 00 20 00 03 09 09", ioca, 7},
                                                       });
    const std::string pft =
        "***** TN3270QueryReplyPaperFeedTechniques, [$flags=128, $top_margin=6, $bottom_margin=3]";
    // The margins are two-byte numbers, 00 06 and 00 03, behind one flag byte. The surplus 01
    // stays unread at offset 5.
    checkFixtures(&parseTN3270QueryReplyPaperFeedTechniques, {
                                                                 {"margins", "80 00 06 00 03", pft},
                                                                 {"surplus", "80 00 06 00 03 01", pft, 5},
                                                             });
    // The flag bytes are 01 02 here and not zero; for the cuts only the widths matter, 2 + 2 + 2 +
    // 1 = 7.
    checkLayout(&parseTN3270QueryReplyIOCAAuxDevice, "01 02 10 00 20 00 03", "2 2 2 1");
    checkLayout(&parseTN3270QueryReplyPaperFeedTechniques, "80 00 06 00 03", "1 2 2");

    // A unit of its own, so that its state can be looked at after the parse has failed.
    TN3270QueryReplyIOCAAuxDevice u;
    // The input ends right behind $flags, so the failure comes from $limin, which needs two bytes
    // and finds none.
    EXPECT_EQ(run(u, &parseTN3270QueryReplyIOCAAuxDevice, "01 02").error, "expecting 2 bytes for unpacking value");
    // A failure does not undo the fields read before it: 01 02 stays in $flags as 1 * 256 + 2 =
    // 258.
    EXPECT_EQ(*u.flags, 258);
}

// These units keep their whole input in $data, so a common input and a common expected value serve
// them all, and the names in the lines show that the right unit was run.
TEST(SfFeatureReplies, RepliesWithoutFieldsOfTheirOwn) {
    const char* data = "00 01 FF 10 20";
    // The last byte, 20, is printable and rendered as a blank, which is why a space stands before
    // the closing quote; trimming it would break every row that uses this value.
    const std::string value = R"([$data=b"\x00\x01\xff\x10 "])";
    checkFixtures(&parseTN3270QueryReplySegment, {{"data", data, "***** TN3270QueryReplySegment, " + value}});
    checkFixtures(&parseTN3270QueryReplyProcedure, {{"data", data, "***** TN3270QueryReplyProcedure, " + value}});
    checkFixtures(&parseTN3270QueryReplyLineType, {{"data", data, "***** TN3270QueryReplyLineType, " + value}});
    // The extra row shows that no input gives an empty $data, not an unset one.
    checkFixtures(&parseTN3270QueryReplyPort, {{"data", data, "***** TN3270QueryReplyPort, " + value},
                                               {"empty", "", "***** TN3270QueryReplyPort, [$data=b\"\"]"}});
    checkFixtures(&parseTN3270QueryReplyGraphicColor,
                  {{"data", data, "***** TN3270QueryReplyGraphicColor, " + value}});
    checkFixtures(&parseTN3270QueryReplyExtDrawingRoutine,
                  {{"data", data, "***** TN3270QueryReplyExtDrawingRoutine, " + value}});
    checkFixtures(&parseTN3270QueryReplyGraphicSymbolSets,
                  {{"data", data, "***** TN3270QueryReplyGraphicSymbolSets, " + value}});
}

TEST(SfFeatureReplies, NothingIsWrittenWithoutAPrintStream) {
    // With a null stream there is nowhere to print, and the parse must still run through and fill
    // the unit as usual.
    hilti::rt::setPrintStream(nullptr);
    TN3270QueryReplyDDM u;
    // The stream has to outlive the parse, as the view passed below is built on its address.
    hilti::rt::Stream s(hex("00 00 10 00 08 00 01 01 03 01 05"), true);
    // Eight fixed bytes and one three-byte parameter make 11, so the parse has used the whole
    // input.
    EXPECT_EQ(parseTN3270QueryReplyDDM(u, View(&s, 0, s.size())).offset(), 11u);
    // Reads the value through all the layers: the optional list, its first parameter, the nested
    // unit under $doid, and that unit's own one-byte $doid, here 05.
    EXPECT_EQ(*(*(*u.self_defining_params)[0].doid)->doid, 5);
}

} // namespace
} // namespace Telnet
