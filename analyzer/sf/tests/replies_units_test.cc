// The first query replies, each parsed on its own the way the payload
// dispatch parses it. Per unit a table of fixtures with the debug lines they
// print, and for every fixed layout a cut before each byte of it. The base
// fixtures are the replies s3270 sends as a 3279 model 4.
#include "unit_fixtures.h"
#include "replies.h"

namespace Telnet::sftest {
using namespace Telnet::testing;
namespace {

// Puts a space after each copy, the last one included, so the result can be joined to further hex
// text as it is. repeat("F1 F1", 255) gives 255 pairs, or 510 bytes. A count of zero or less gives
// an empty string.
std::string repeat(std::string_view h, int n) {
    std::string out;
    for ( int i = 0; i < n; i++ )
        out += std::string(h) + " ";
    return out;
}

// The reply has no length field of its own: the list takes codes until the data ends, so empty
// input is a valid empty list and not an error. Codes without a name, such as FF, and repeated
// ones stay in the list in wire order.
TEST(SfReplies, Summary) {
    std::string all, all_line;
    // Builds the input and the expected list side by side over all 256 byte values. The separator
    // goes in front of every number but the first, so the text starts "0, 1, 2" and has no
    // trailing comma to strip.
    for ( int i = 0; i < 256; i++ ) {
        all += fmt::format("{:02X} ", i);
        all_line += fmt::format("{}{}", i ? ", " : "", i);
    }
    // The third column is either printed text or, after a leading "!", the expected parse error.
    checkFixtures(&parseTN3270QueryReplySummary,
                  {
                      {"no codes", "", "***** TN3270QueryReplySummary, [$supported_qcodes=[]]"},
                      {"one code", "81", "***** TN3270QueryReplySummary, [$supported_qcodes=[129]]"},
                      {"three codes", "80 81 85", "***** TN3270QueryReplySummary, [$supported_qcodes=[128, 129, 133]]"},
                      {"duplicates and unnamed codes stay", "80 85 85 FF",
                       "***** TN3270QueryReplySummary, [$supported_qcodes=[128, 133, 133, 255]]"},
                      {"every value", all, "***** TN3270QueryReplySummary, [$supported_qcodes=[" + all_line + "]]"},
                  });
}

const std::string ua = "***** TN3270QueryReplyUsableArea, ";
const std::string uap = "***** TN3270QueryReplyUsableAreaSelfDefiningParameter, ";
// Splits as 01 | 00 | 0050 | 002B | 01 | 000A02E5 | 0002006F | 09 | 0C | 0D70, big-endian
// throughout. The 0D70 at the end is 3440, which is 80 columns times 43 rows. The tests below cut
// and extend this text by character position, so it must keep two digits and one space per byte.
const std::string s3270_ua = "01 00 00 50 00 2B 01 00 0A 02 E5 00 02 00 6F 09 0C 0D 70";
// The decoded form of bytes 3 to 19 of s3270_ua. Rows that change just the two flag bytes can
// reuse it; the row with other units has to spell the fields out.
const std::string ua_fixed = "$width=80, $height=43, $units=TN3270UsableAreaUnits::mm, $Xr=656101, $Yr=131183, "
                             "$AW=9, $AH=12, $BUFFSZ=3440";
const std::string no_limits = "$XMin=(not set), $YMin=(not set), $XMax=(not set), $YMax=(not set)";
// The first flags byte is four single bits, highest first, followed by a four-bit addressing mode:
// 01 gives mode 1, 87 gives a set top bit and mode 7, and 7F gives three set bits and mode 15,
// Unmapped. The second byte is eight single bits, again highest first.
const std::string flags_1214 = "$flags1=(0, 0, 0, 0, TN3270UsableAreaAddrMode::Addressing1214Allowed), "
                               "$flags2=(0, 0, 0, 0, 0, 0, 0, 0)";

// The four limit bytes exist on the wire just when the top bit of the second flags byte is set.
// Whatever follows the fixed part is kept raw in self_defining_param_data and also parsed into
// self_defining_params, which stays unset, not empty, when there are no such bytes.
TEST(SfReplies, UsableArea) {
    // substr(5) drops the first two bytes, "01 00", but keeps the space after them, so the new
    // flag bytes join up correctly. The 80 sets the top bit of flags2, which makes the parser
    // expect four more bytes after BUFFSZ.
    const std::string vcp = "01 80" + s3270_ua.substr(5);
    // A parameter's len counts its own byte and the id, so the payload is len - 2 bytes: 05 01 32
    // AA BB carries three. Len 0 or 1 would make that negative and ends in an integer overflow
    // error. Len 0A asks for eight payload bytes where seven follow, hence the &size error. The
    // cuts use n * 3 - 1 characters, which is n bytes without the trailing space; at 12 bytes one
    // byte of Yr is left, so four are reported as expected.
    checkFixtures(
        &parseTN3270QueryReplyUsableArea,
        {
            {"19 bytes", s3270_ua,
             ua + "[" + flags_1214 + ", " + ua_fixed + ", " + no_limits +
                 ", $self_defining_param_data=b\"\", $self_defining_params=(not set)]"},
            {"limits without their bytes", vcp, "!expecting 1 bytes for unpacking value"},
            {"limits", vcp + " 01 02 03 04",
             ua + "[$flags1=(0, 0, 0, 0, TN3270UsableAreaAddrMode::Addressing1214Allowed), "
                  "$flags2=(1, 0, 0, 0, 0, 0, 0, 0), " +
                 ua_fixed + ", $XMin=1, $YMin=2, $XMax=3, $YMax=4, $self_defining_param_data=b\"\", "
                            "$self_defining_params=(not set)]"},
            {"unlabelled addressing mode", "87 7F" + s3270_ua.substr(5),
             ua + "[$flags1=(1, 0, 0, 0, TN3270UsableAreaAddrMode::<unknown-7>), $flags2=(0, 1, 1, 1, 1, 1, 1, 1), " +
                 ua_fixed + ", " + no_limits + ", $self_defining_param_data=b\"\", $self_defining_params=(not set)]"},
            {"unmapped, every flag", "7F 00" + s3270_ua.substr(5),
             ua + "[$flags1=(0, 1, 1, 1, TN3270UsableAreaAddrMode::Unmapped), $flags2=(0, 0, 0, 0, 0, 0, 0, 0), " +
                 ua_fixed + ", " + no_limits + ", $self_defining_param_data=b\"\", $self_defining_params=(not set)]"},
            {"unlabelled units", "01 00 00 50 00 2B 02 00 0A 02 E5 00 02 00 6F 09 0C 0D 70",
             ua + "[" + flags_1214 +
                 ", $width=80, $height=43, $units=TN3270UsableAreaUnits::<unknown-2>, $Xr=656101, $Yr=131183, "
                 "$AW=9, $AH=12, $BUFFSZ=3440, " +
                 no_limits + ", $self_defining_param_data=b\"\", $self_defining_params=(not set)]"},
            {"on-pels limit", s3270_ua + " 03 01 32",
             "***** TN3270QueryReplyUsableAreaSelfDefiningParameterOnpelsLimit, [$percent=50]\n" + uap +
                 "[$len=3, $id=1, $payload=b\"2\", $on_pels_limit=[$percent=50], $alternate_usable_area=(not set), "
                 "$multi_usable_area=(not set), $data=(not set)]\n" +
                 ua + "[" + flags_1214 + ", " + ua_fixed + ", " + no_limits +
                 R"(, $self_defining_param_data=b"\x03\x012", $self_defining_params=[[$len=3, $id=1, $payload=b"2", )"
                 "$on_pels_limit=[$percent=50], $alternate_usable_area=(not set), $multi_usable_area=(not set), "
                 "$data=(not set)]]]\n"},
            {"longer payload than the limit reads", s3270_ua + " 05 01 32 AA BB",
             ua + "[" + flags_1214 + ", " + ua_fixed + ", " + no_limits +
                 R"(, $self_defining_param_data=b"\x05\x012\xaa\xbb", $self_defining_params=[[$len=5, $id=1, )"
                 R"($payload=b"2\xaa\xbb", $on_pels_limit=[$percent=50], $alternate_usable_area=(not set), )"
                 "$multi_usable_area=(not set), $data=(not set)]]]"},
            {"on-pels limit without payload", s3270_ua + " 02 01", "!expecting 1 bytes for unpacking value"},
            {"len 0", s3270_ua + " 00 01", "!integer overflow"},
            {"len 1", s3270_ua + " 01 07", "!integer overflow"},
            {"payload past the end", s3270_ua + " 0A 02 00 00 00 00 00 00 00", "!&size amount not consumed"},
            {"stray byte after a parameter", s3270_ua + " 03 01 32 05", "!expecting 1 bytes for unpacking value"},
            {"18 bytes", s3270_ua.substr(0, 18 * 3 - 1), "!expecting 2 bytes for unpacking value"},
            {"12 bytes", s3270_ua.substr(0, 12 * 3 - 1), "!expecting 4 bytes for unpacking value"},
        });
    // The last argument lists the field widths in bytes, and they have to add up to the fixture:
    // 19 here, and 23 in the next call, where the limits add four single bytes.
    checkLayout(&parseTN3270QueryReplyUsableArea, s3270_ua, "1 1 2 2 1 4 4 1 1 2");
    checkLayout(&parseTN3270QueryReplyUsableArea, vcp + " 01 02 03 04", "1 1 2 2 1 4 4 1 1 2 1 1 1 1");
    checkLayout(&parseTN3270QueryReplyUsableAreaSelfDefiningParameterOnpelsLimit, "32", "1");
    // The nested units are parsed on their own here, without len and id. This one holds width and
    // height in one byte each (50 2B) and takes 11 bytes; the multiple-area unit below uses two
    // bytes for each (0050 002B) and takes 13. Both have two-byte resolutions where the outer unit
    // has four-byte ones.
    checkLayout(&parseTN3270QueryReplyUsableAreaSelfDefiningParameterAlternateUsableArea,
                "00 01 50 2B 01 02 E5 00 6F 09 0C", "1 1 1 1 1 2 2 1 1");
    checkLayout(&parseTN3270QueryReplyUsableAreaSelfDefiningParameterMultipleUsableArea,
                "00 80 00 50 00 2B 01 02 E5 00 6F 09 0C", "1 1 2 2 1 2 2 1 1");
}

// Checks that the id picks the nested unit and that two parameters in a row keep their wire order,
// both in the parsed list and in the debug output.
TEST(SfReplies, UsableAreaAlternateAndMultipleAreasInOrder) {
    TN3270QueryReplyUsableArea u;
    // The lengths are the nested sizes plus two: 0D is 11 + 2 and 0F is 13 + 2. A wrong length
    // here would shift where the second parameter starts.
    auto o = run(u, &parseTN3270QueryReplyUsableArea,
                 s3270_ua + " 0D 02 00 01 50 2B 01 02 E5 00 6F 09 0C 0F 03 00 80 00 50 00 2B 01 02 E5 00 6F 09 0C");
    // ASSERT and not EXPECT, because the lines after it dereference optionals that a failed parse
    // may have left unset. The size and presence checks below guard their dereferences in the same
    // way.
    ASSERT_EQ(o.error, "");
    const auto& p = *u.self_defining_params;
    ASSERT_EQ(p.size(), 2u);
    ASSERT_TRUE(p[0].alternate_usable_area);
    // The members for the other ids, and the fallback data, must stay unset: one id fills one
    // member.
    EXPECT_FALSE(p[0].on_pels_limit || p[0].multi_usable_area || p[0].data);
    // The first star opens the optional member, the second reaches the nested unit it refers to.
    const auto& a = **p[0].alternate_usable_area;
    EXPECT_EQ(*a.wauai, 0x50);
    EXPECT_EQ(*a.auaxr, 0x02E5);
    EXPECT_EQ(*a.ahauai, 12);
    ASSERT_TRUE(p[1].multi_usable_area);
    const auto& m = **p[1].multi_usable_area;
    EXPECT_EQ(*m.flags, 0x80);
    EXPECT_EQ(*m.hg, 43);
    EXPECT_EQ(*m.Yr, 0x6F);
    // Reduces the output to unit names. Each line starts with five asterisks and a space, so the
    // name begins at offset 6 and runs to the first comma. A unit prints when it is complete,
    // which puts a nested unit before the parameter holding it, and the whole reply last.
    std::vector<std::string> titles;
    std::istringstream lines(o.printed);
    for ( std::string l; std::getline(lines, l); )
        titles.push_back(l.substr(6, l.find(',') - 6));
    EXPECT_EQ(titles, (std::vector<std::string>{"TN3270QueryReplyUsableAreaSelfDefiningParameterAlternateUsableArea",
                                                "TN3270QueryReplyUsableAreaSelfDefiningParameter",
                                                "TN3270QueryReplyUsableAreaSelfDefiningParameterMultipleUsableArea",
                                                "TN3270QueryReplyUsableAreaSelfDefiningParameter",
                                                "TN3270QueryReplyUsableArea"}));
}

const std::string ip = "***** TN3270QueryReplyImplicitPartition, ";
const std::string ipp = "***** TN3270QueryReplyImplicitPartitionSelfDefiningParameter, ";
// A complete parameter with its header: 0B is 11, made of len, id and nine payload bytes. The
// payload is one flags byte and then 0050, 0018, 0084 and 001B, that is 80, 24, 132 and 27.
const std::string display = "0B 01 00 00 50 00 18 00 84 00 1B";

TEST(SfReplies, ImplicitPartition) {
    // Ids 1, 2 and 3 each need at least a flags byte, so len 2 fails for them, while for id 5 it
    // is valid and leaves data set but empty. The nested units read from the payload alone: len 0A
    // leaves eight bytes, so ha gets one of its two bytes and apbs three of its four, and both
    // fail there.
    checkFixtures(
        &parseTN3270QueryReplyImplicitPartition,
        {
            {"flags only", "00 00",
             ip + "[$flags=0, $self_defining_param_data=b\"\", $self_defining_params=(not set)]"},
            {"no data", "", "!expecting 2 bytes for unpacking value"},
            {"half the flags", "00", "!expecting 2 bytes for unpacking value"},
            {"display devices", "00 00 " + display,
             "***** TN3270QueryReplyImplicitPartitionSelfDefiningParameterDisplayDevices, "
             "[$flags=0, $wd=80, $hd=24, $wa=132, $ha=27]\n" +
                 ipp +
                 R"([$len=11, $id=1, $payload=b"\x00\x00P\x00\x18\x00\x84\x00\x1b", $display_devices=[$flags=0, )"
                 "$wd=80, $hd=24, $wa=132, $ha=27], $ccd=(not set), $printer_devices=(not set), $data=(not set)]\n" +
                 ip +
                 R"([$flags=0, $self_defining_param_data=b"\x0b\x01\x00\x00P\x00\x18\x00\x84\x00\x1b", )"
                 R"($self_defining_params=[[$len=11, $id=1, $payload=b"\x00\x00P\x00\x18\x00\x84\x00\x1b", )"
                 "$display_devices=[$flags=0, $wd=80, $hd=24, $wa=132, $ha=27], $ccd=(not set), "
                 "$printer_devices=(not set), $data=(not set)]]]\n"},
            {"empty parameter of another id", "00 00 02 05",
             ip + R"([$flags=0, $self_defining_param_data=b"\x02\x05", $self_defining_params=[[$len=2, $id=5, )"
                  "$payload=b\"\", $display_devices=(not set), $ccd=(not set), $printer_devices=(not set), $data=b\"\"]]]"},
            {"display devices without payload", "00 00 02 01", "!expecting 1 bytes for unpacking value"},
            {"character cells without payload", "00 00 02 02", "!expecting 1 bytes for unpacking value"},
            {"printer devices without payload", "00 00 02 03", "!expecting 1 bytes for unpacking value"},
            {"ha cut short", "00 00 0A 01 00 00 50 00 18 00 84 00", "!expecting 2 bytes for unpacking value"},
            {"apbs cut short", "00 00 0A 03 00 00 00 01 00 00 00 02", "!expecting 4 bytes for unpacking value"},
            {"len 0", "00 00 00 01", "!integer overflow"},
            {"len 1", "00 00 01 01", "!integer overflow"},
            {"payload past the end", "00 00 0B 01 00 00 50", "!&size amount not consumed"},
            {"stray byte after a parameter", "00 00 " + display + " 0B", "!expecting 1 bytes for unpacking value"},
        });
    checkLayout(&parseTN3270QueryReplyImplicitPartition, "00 00", "2");
    // Id 5 with len 2 lets the header stand alone: no payload is due and no nested unit asks for
    // bytes. With id 1, 2 or 3 the uncut input would already fail.
    checkLayout(&parseTN3270QueryReplyImplicitPartitionSelfDefiningParameter, "02 05", "1 1");
    checkLayout(&parseTN3270QueryReplyImplicitPartitionSelfDefiningParameterDisplayDevices,
                "00 00 50 00 18 00 84 00 1B", "1 2 2 2 2");
    // The three nested units all take nine bytes, but divide them differently: display devices and
    // character cells as a flags byte and four two-byte values, printer devices as a flags byte
    // and two four-byte values.
    checkLayout(&parseTN3270QueryReplyImplicitPartitionSelfDefiningParameterCCD, "00 00 09 00 0C 00 07 00 0C",
                "1 2 2 2 2");
    checkLayout(&parseTN3270QueryReplyImplicitPartitionSelfDefiningParameterPrinterDevices,
                "00 00 00 01 00 00 00 02 00", "1 4 4");
}

TEST(SfReplies, ImplicitPartitionParametersInOrder) {
    TN3270QueryReplyImplicitPartition u;
    // Display devices with two payload bytes past what it reads, then cells
    // and printer buffers.
    auto o = run(u, &parseTN3270QueryReplyImplicitPartition,
                 "00 00 0D 01 00 00 50 00 18 00 84 00 1B EE EE 0B 02 00 00 09 00 0C 00 07 00 0C "
                 "0B 03 00 00 00 01 00 00 00 02 00");
    ASSERT_EQ(o.error, "");
    const auto& p = *u.self_defining_params;
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(*(*p[0].display_devices)->ha, 27);
    // Len 0D gives 11 payload bytes, of which the nested unit reads nine. The two EE bytes stay in
    // payload and are not taken as the len and id of another parameter, so the list still has
    // three entries.
    EXPECT_EQ(p[0].payload->size(), 11u);
    const auto& c = **p[1].ccd;
    // The four cell sizes differ except for the two heights, so a swap of width and height, or of
    // the two pairs, shows up here.
    EXPECT_EQ(std::vector<int>({*c.wcd, *c.hcd, *c.wca, *c.hca}), (std::vector<int>{9, 12, 7, 12}));
    EXPECT_FALSE(p[1].printer_devices) << "id 2 is the character cells";
    const auto& pr = **p[2].printer_devices;
    // Big-endian four-byte values: 00 00 01 00 is 256 and 00 00 02 00 is 512.
    EXPECT_EQ(*pr.dpbs, 256u);
    EXPECT_EQ(*pr.apbs, 512u);
    // Three parameters print two lines each, the nested unit and the parameter around it, and the
    // reply adds one: 3 * 2 + 1 = 7.
    EXPECT_EQ(lineCount(o.printed), 7u);
}

// A parameter whose id has no case keeps its own payload and the list goes
// on; taking the rest of the list as `data` would hide the parameters behind
// it. So in Usable Area and Implicit Partition alike.
TEST(SfReplies, ParameterWithoutCaseDoesNotSwallowTheRestOfTheList) {
    TN3270QueryReplyImplicitPartition ipu;
    // Len 04 bounds the unlabelled id 81 to the payload AA BB, so the display parameter behind it
    // must be found as a second entry.
    auto o = run(ipu, &parseTN3270QueryReplyImplicitPartition, "00 00 04 81 AA BB " + display);
    ASSERT_EQ(o.error, "");
    ASSERT_EQ(ipu.self_defining_params->size(), 2u);
    const auto& p = *ipu.self_defining_params;
    EXPECT_EQ(*p[0].data, hex("AA BB"));
    ASSERT_TRUE(p[1].display_devices);
    EXPECT_EQ(*(*p[1].display_devices)->wa, 132);

    TN3270QueryReplyUsableArea uau;
    // The same shape for the other reply: id 09 has no case and len 04 holds AA BB, then 03 01 32
    // is an on-pels limit of 0x32, or 50.
    auto o2 = run(uau, &parseTN3270QueryReplyUsableArea, s3270_ua + " 04 09 AA BB 03 01 32");
    ASSERT_EQ(o2.error, "");
    ASSERT_EQ(uau.self_defining_params->size(), 2u);
    const auto& q = *uau.self_defining_params;
    EXPECT_EQ(*q[0].data, hex("AA BB"));
    ASSERT_TRUE(q[1].on_pels_limit);
    EXPECT_EQ(*(*q[1].on_pels_limit)->percent, 50);
}

const std::string cs = "***** TN3270QueryReplyCharSets, ";
const std::string csd = "***** TN3270QueryReplyCharSetDescriptor, ";

// A descriptor has three fixed bytes, set_id, flags and lcid, and optional fields that the flags
// of the outer reply turn on for all descriptors at once. With 82 the cgcsgid is present and dl is
// 3 + 4 = 7; with 08 sw and sh are, and dl is 3 + 2 = 5; with FF all fields are, and dl is 3 + 2 +
// 2 + 4 = 11.
TEST(SfReplies, CharacterSets) {
    const std::string d0 = "[$set_id=0, $flags=0, $lcid=0, $sw=(not set), $sh=(not set), $start_subsn=(not set), "
                           "$end_subsn=(not set), $cgcsgid=293]";
    const std::string plain = "[$set_id=1, $flags=2, $lcid=3, $sw=(not set), $sh=(not set), $start_subsn=(not set), "
                              "$end_subsn=(not set), $cgcsgid=(not set)]";
    // The printed flags1 holds bits 7 down to 1, so 82 sets the first and the last of the seven
    // and 01 sets none. Just bit 6 of the second byte is shown: 40 gives 1 and BF gives 0.
    // Descriptors run to the end of the data, which makes an empty list valid. A lone byte after a
    // whole descriptor of dl 3 starts another one and fails, and dl 0 leaves no byte for set_id,
    // so the loop ends in an error.
    checkFixtures(
        &parseTN3270QueryReplyCharSets,
        {
            {"one descriptor", "82 00 09 10 00 00 00 00 07 00 00 00 00 00 01 25",
             csd + d0 + "\n" + cs +
                 "[$flags1=(1, 0, 0, 0, 0, 0, 1), $flags2=(0), $sdw=9, $sdh=16, $form=0, $dl=7, "
                 "$char_set_descriptors=[" +
                 d0 + "]]\n"},
            {"s3270's two sets", "82 00 09 0C 00 00 00 00 07 00 10 00 02 B9 00 25 01 00 F1 03 C3 01 36",
             cs + "[$flags1=(1, 0, 0, 0, 0, 0, 1), $flags2=(0), $sdw=9, $sdh=12, $form=0, $dl=7, "
                  "$char_set_descriptors=[[$set_id=0, $flags=16, $lcid=0, $sw=(not set), $sh=(not set), "
                  "$start_subsn=(not set), $end_subsn=(not set), $cgcsgid=45678629], [$set_id=1, $flags=0, "
                  "$lcid=241, $sw=(not set), $sh=(not set), $start_subsn=(not set), $end_subsn=(not set), "
                  "$cgcsgid=63111478]]]"},
            {"no descriptors", "00 40 09 10 00 00 00 00 03",
             cs + "[$flags1=(0, 0, 0, 0, 0, 0, 0), $flags2=(1), $sdw=9, $sdh=16, $form=0, $dl=3, "
                  "$char_set_descriptors=[]]"},
            {"bit 0 names no flag", "01 BF 09 10 00 00 00 01 03 01 02 03",
             cs + "[$flags1=(0, 0, 0, 0, 0, 0, 0), $flags2=(0), $sdw=9, $sdh=16, $form=1, $dl=3, "
                  "$char_set_descriptors=[" +
                 plain + "]]"},
            {"every field", "FF 00 09 10 00 00 00 00 0B 01 02 03 04 05 06 07 00 00 00 08",
             cs + "[$flags1=(1, 1, 1, 1, 1, 1, 1), $flags2=(0), $sdw=9, $sdh=16, $form=0, $dl=11, "
                  "$char_set_descriptors=[[$set_id=1, $flags=2, $lcid=3, $sw=4, $sh=5, $start_subsn=6, "
                  "$end_subsn=7, $cgcsgid=8]]]"},
            {"cell sizes only", "08 00 09 10 00 00 00 00 05 01 02 03 04 05",
             cs + "[$flags1=(0, 0, 0, 0, 1, 0, 0), $flags2=(0), $sdw=9, $sdh=16, $form=0, $dl=5, "
                  "$char_set_descriptors=[[$set_id=1, $flags=2, $lcid=3, $sw=4, $sh=5, $start_subsn=(not set), "
                  "$end_subsn=(not set), $cgcsgid=(not set)]]]"},
            {"no dl", "82 00 09 10 00 00 00 00", "!expecting 1 bytes for unpacking value"},
            {"half a form", "82 00 09 10 00 00", "!expecting 4 bytes for unpacking value"},
            {"final descriptor short of dl", "00 00 09 10 00 00 00 00 03 01 02 03 04",
             "!&size amount not consumed"},
            {"dl 0 with descriptor bytes", "00 00 09 10 00 00 00 00 00 01 02 03",
             "!expecting 1 bytes for unpacking value"},
            {"cgcsgid cut short by the data", "82 00 09 10 00 00 00 00 05 00 00 00 00 01",
             "!expecting 4 bytes for unpacking value"},
        });
    // The header is nine bytes, with form as the one four-byte field. No descriptor follows, since
    // their number depends on the data and they have no fixed layout.
    checkLayout(&parseTN3270QueryReplyCharSets, "82 00 09 10 00 00 00 00 07", "1 1 1 1 4 1");
}

// Each descriptor is read from its own `dl` bytes: the flags name the
// fields, `dl` where the next descriptor begins.
TEST(SfReplies, CharacterSetDescriptorsAreCutByTheirLength) {
    TN3270QueryReplyCharSets longer;
    // No flag names a field past lcid, but each descriptor is 7 bytes long.
    auto o = run(longer, &parseTN3270QueryReplyCharSets,
                 "00 00 09 10 00 00 00 00 07 01 10 F1 AA AA AA AA 02 20 F2 BB BB BB BB");
    ASSERT_EQ(o.error, "");
    // Two descriptors of seven bytes each. Without the cut at dl, the AA bytes after lcid F1 would
    // be read as the next descriptor and d[1].set_id would be 0xAA.
    const auto& d = *longer.char_set_descriptors;
    ASSERT_EQ(d.size(), 2u) << "the bytes past lcid are skipped, not taken for further descriptors";
    EXPECT_EQ(*d[0].set_id, 1);
    EXPECT_EQ(*d[0].lcid, 0xF1);
    EXPECT_EQ(*d[1].set_id, 2);
    EXPECT_EQ(*d[1].flags, 0x20);
    // Four bytes are there, but no flag asked for a cgcsgid. The flags decide whether it is set,
    // not the room that dl leaves.
    EXPECT_FALSE(d[1].cgcsgid);

    TN3270QueryReplyCharSets shorter;
    // gf asks for a cgcsgid, but dl leaves it two bytes.
    auto f = run(shorter, &parseTN3270QueryReplyCharSets, "02 00 09 10 00 00 00 00 05 01 00 00 02 B9 00 25 00");
    EXPECT_EQ(f.error, "expecting 4 bytes for unpacking value") << "the descriptor does not read into the next";
    // The list itself is set, but a descriptor that fails is not added to it.
    EXPECT_TRUE(shorter.char_set_descriptors->empty());
}

// Here a count and not the end of the data limits the list: np pairs are read, and what is left
// goes unparsed into self_defining_param_data.
TEST(SfReplies, Color) {
    const std::string c = "***** TN3270QueryReplyColor, ";
    const std::string a = "***** TN3270QueryReplyColorAttrib, ";
    std::string pairs, listed;
    // Makes 255 pairs, the largest count the one-byte np can hold. The second byte of a pair is F0
    // plus the low digit of i, so i = 17 gives "11 F1" and is expected as attrib 17, color 241.
    for ( int i = 0; i < 255; i++ ) {
        pairs += fmt::format("{:02X} F{:X} ", i, i % 16);
        listed += fmt::format("{}[$attrib={}, $color={}]", i ? ", " : "", i, 0xF0 + i % 16);
    }
    checkFixtures(&parseTN3270QueryReplyColor,
                  {
                      {"no pairs", "00 00", c + "[$flags=0, $np=0, $color_attribs=[], $self_defining_param_data=b\"\"]\n"},
                      {"two pairs and a byte", "00 02 00 F4 F1 F1 07",
                       a + "[$attrib=0, $color=244]\n" + a + "[$attrib=241, $color=241]\n" + c +
                           "[$flags=0, $np=2, $color_attribs=[[$attrib=0, $color=244], [$attrib=241, $color=241]], "
                           R"($self_defining_param_data=b"\x07"])" + "\n"},
                      {"255 pairs", "80 FF " + pairs,
                       c + "[$flags=128, $np=255, $color_attribs=[" + listed + "], $self_defining_param_data=b\"\"]"},
                      {"no data", "", "!expecting 1 bytes for unpacking value"},
                      {"flags only", "00", "!expecting 1 bytes for unpacking value"},
                      {"third attrib missing", "00 03 00 F4 F1 F1", "!expecting 1 bytes for unpacking value"},
                      {"third color missing", "00 03 00 F4 F1 F1 F2", "!expecting 1 bytes for unpacking value"},
                  });
    TN3270QueryReplyColor u;
    // np promises three pairs and the data holds two. The third fails on its first byte, so the
    // outer reply prints no line of its own and the two lines counted below come from the finished
    // pairs.
    auto o = run(u, &parseTN3270QueryReplyColor, "00 03 00 F4 F1 F1");
    EXPECT_EQ(lineCount(o.printed), 2u) << "the completed pairs keep their lines";
    EXPECT_EQ(u.color_attribs->size(), 2u);
    // The pairs are list elements: their cuts are in the table above.
    checkLayout(&parseTN3270QueryReplyColor, "00 00", "1 1");
}

// Laid out like the color reply but without a flags byte, so np is the first byte. The bytes after
// the counted pairs are again kept raw.
TEST(SfReplies, Highlighting) {
    const std::string h = "***** TN3270QueryReplyHighlighting, ";
    const std::string a = "***** TN3270QueryReplyHighlightingDataStreamAction, ";
    checkFixtures(
        &parseTN3270QueryReplyHighlighting,
        {
            {"no pairs", "00", h + "[$np=0, $data_stream_actions=[], $self_defining_param_data=b\"\"]\n"},
            {"two pairs and a byte", "02 00 F0 F1 F1 09",
             a + "[$attrib=0, $action=240]\n" + a + "[$attrib=241, $action=241]\n" + h +
                 "[$np=2, $data_stream_actions=[[$attrib=0, $action=240], [$attrib=241, $action=241]], "
                 R"($self_defining_param_data=b"\x09"])" + "\n"},
            {"s3270's five", "05 00 F0 F1 F1 F2 F2 F4 F4 F8 F8",
             h + "[$np=5, $data_stream_actions=[[$attrib=0, $action=240], [$attrib=241, $action=241], "
                 "[$attrib=242, $action=242], [$attrib=244, $action=244], [$attrib=248, $action=248]], "
                 "$self_defining_param_data=b\"\"]"},
            {"no data", "", "!expecting 1 bytes for unpacking value"},
            {"action missing", "01 00", "!expecting 1 bytes for unpacking value"},
            {"third attrib missing", "03 00 F0 F1 F1", "!expecting 1 bytes for unpacking value"},
        });
    TN3270QueryReplyHighlighting u;
    // The largest count with exactly the data it needs: FF and 510 bytes. Nothing is left over,
    // and the rest is then an empty value, not an unset one.
    auto o = run(u, &parseTN3270QueryReplyHighlighting, "FF " + repeat("F1 F1", 255));
    EXPECT_EQ(u.data_stream_actions->size(), 255u);
    EXPECT_EQ(*u.self_defining_param_data, "");
    checkLayout(&parseTN3270QueryReplyHighlighting, "00", "1");
}

TEST(SfReplies, ReplyModesAndAuxiliaryDevice) {
    // The modes are whatever bytes there are, so no input is too short for this reply.
    checkFixtures(&parseTN3270QueryReplyReplyModes,
                  {
                      {"no modes", "", "***** TN3270QueryReplyReplyModes, [$modes=b\"\"]"},
                      {"three modes", "00 01 02", R"(***** TN3270QueryReplyReplyModes, [$modes=b"\x00\x01\x02"])"},
                  });
    // The two single-bit values pin the byte order: 01 00 must be 256, not 1. Flags takes two
    // bytes and stops, so the three bytes after it do not make the parse fail.
    checkFixtures(&parseTN3270QueryReplyAuxDevice,
                  {
                      {"high byte", "01 00", "***** TN3270QueryReplyAuxDevice, [$flags=256]"},
                      {"low byte", "00 01", "***** TN3270QueryReplyAuxDevice, [$flags=1]"},
                      {"surplus ignored", "FF FF 01 02 03", "***** TN3270QueryReplyAuxDevice, [$flags=65535]", 2},
                      {"one byte", "01", "!expecting 2 bytes for unpacking value"},
                      {"no data", "", "!expecting 2 bytes for unpacking value"},
                  });
}

TEST(SfReplies, OEMAuxiliaryDevice) {
    const std::string t = "***** TN3270QueryReplyOEMAuxDevice, ";
    // Eight bytes of device type and eight of name. The 00 and FF in the name show that it is
    // copied by size: a zero byte does not end it, and no byte is converted or trimmed.
    const std::string names = "C4 C5 E5 40 40 40 40 40 00 40 FF 41 42 43 44 45";
    // Two kinds of failure: a missing single byte is reported as an unpacking error, while the two
    // eight-byte fields report that their size was not consumed, even when no byte of them is
    // there.
    checkFixtures(
        &parseTN3270QueryReplyOEMAuxDevice,
        {
            {"18 bytes", "80 01 " + names,
             t + R"([$flags=128, $dsref=1, $device_type=b"\xc4\xc5\xe5@@@@@", $user_assigned_name=b"\x00@\xffABCDE", )"
                 "$self_defining_param_data=b\"\"]"},
            {"no data", "", "!expecting 1 bytes for unpacking value"},
            {"no dsref", "80", "!expecting 1 bytes for unpacking value"},
            {"empty device type", "80 01", "!&size amount not consumed"},
            {"short device type", "80 01 C4 C5 E5 40 40 40 40", "!&size amount not consumed"},
            {"empty name", "80 01 C4 C5 E5 40 40 40 40 40", "!&size amount not consumed"},
            {"short name", "80 01 " + names.substr(0, 15 * 3 - 1), "!&size amount not consumed"},
        });
    TN3270QueryReplyOEMAuxDevice u;
    // names has no space at its end, so one is added before the repeated part. The 40 groups of
    // five bytes look like parameters, but this reply keeps them as 200 raw bytes.
    run(u, &parseTN3270QueryReplyOEMAuxDevice, "80 01 " + names + " " + repeat("05 01 02 03 04", 40));
    EXPECT_EQ(u.self_defining_param_data->size(), 200u);
}

// Compares the type information with the units: fields are listed by name in declaration order, so
// adding, renaming or moving a field in one of these units means updating the list here.
TEST(SfReplies, DescriptorsOfEveryUnit) {
    // Comes before the lookups because it builds the type information they search.
    buildTelnetTypeInfo();
    expectFields("Telnet::TN3270QueryReplyUsableArea",
                 {"flags1", "flags2", "width", "height", "units", "Xr", "Yr", "AW", "AH", "BUFFSZ", "XMin", "YMin",
                  "XMax", "YMax", "self_defining_param_data", "self_defining_params"});
    expectFields("Telnet::TN3270QueryReplyCharSets", {"flags1", "flags2", "sdw", "sdh", "form", "dl", "char_set_descriptors"});
    expectFields("Telnet::TN3270QueryReplyCharSetDescriptor",
                 {"set_id", "flags", "lcid", "sw", "sh", "start_subsn", "end_subsn", "cgcsgid"});
    expectFields("Telnet::TN3270QueryReplyImplicitPartitionSelfDefiningParameter",
                 {"len", "id", "payload", "display_devices", "ccd", "printer_devices", "data"});
    expectFields("Telnet::TN3270QueryReplyOEMAuxDevice",
                 {"flags", "dsref", "device_type", "user_assigned_name", "self_defining_param_data"});
// Takes three arguments because the unit list passes three; the check needs just the last. #unit
// turns it into text that joins the "Telnet::" literal, and the same text names the missing unit
// on failure. EXPECT lets the remaining units be checked after a miss.
#define TELNET_SF_EXPECT_DESCRIPTOR(type, member, unit)                                                                \
    EXPECT_NE(typeTable().find("Telnet::" #unit), nullptr) << #unit;
    // Expands to one check per entry of the list, so a unit added there is covered without a
    // change to this test.
    TELNET_SF_QUERY_REPLY_UNITS(TELNET_SF_EXPECT_DESCRIPTOR)
#undef TELNET_SF_EXPECT_DESCRIPTOR
    const auto* ua_ti = typeTable().find("Telnet::TN3270QueryReplyUsableArea");
    // fields[0] is flags1. Its display text pins the names behind the unnamed values in the
    // fixtures above, in the same order: four one-bit numbers, then the addressing mode as an
    // enum.
    EXPECT_EQ(ua_ti->fields[0].type->display,
              "tuple<res7: uint<8>, page_printer: uint<8>, res5: uint<8>, hc: uint<8>, addr_mode: "
              "Telnet::TN3270UsableAreaAddrMode>");
}

} // namespace
} // namespace Telnet::sftest
