// The outbound structured-field units, each parsed on its own the way the
// payload dispatch parses it: from a complete input holding the data behind
// the ID bytes. Per unit a table of fixtures with the debug lines they
// print, and for every fixed layout a cut before each byte of it.
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "descriptors.h"
#include "outbound.h"
#include "telnet.h"
#include "unit_fixtures.h"

namespace Telnet {
namespace {

using namespace Telnet::testing;

// Checks the outbound structured-field parsers against hex-written input, comparing debug lines,
// members, bytes consumed and error text. Most tests pair a fixture table with a layout check, in
// which the item widths drive the cuts; units with optional items get a layout per variant.
// Parameter lists, order parsing and reuse of a unit get tests of their own that look at the
// parsed members. The order parser hook and the print stream are shared state, so tests that
// replace the order parser restore it. Descriptor lookups need buildTelnetTypeInfo first.
const std::string zeros24 = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// op_type decides how far the unit reads. With 3 a req_type byte follows and the remaining bytes
// become reply_qcodes one by one, so 81 84 86 gives 129, 132, 134. The other values shown stop
// after two bytes, which is why the read buffer fixture expects 2 consumed out of 4. A value
// without a label is no error and prints as unknown.
TEST(SfOutbound, ReadPartition) {
    checkFixtures(&parseTN3270ReadPartition,
                  {
                      {"query", "FF 02",
                       "***** TN3270ReadPartition, [$partition_id=255, $op_type=TN3270ReadPartitionType::Query, "
                       "$req_type=(not set), $reply_qcodes=(not set)]"},
                      {"query list", "FF 03 00 81 84 86",
                       "***** TN3270ReadPartition, [$partition_id=255, $op_type=TN3270ReadPartitionType::QueryList, "
                       "$req_type=0, $reply_qcodes=[129, 132, 134]]"},
                      {"empty query list", "FF 03 80",
                       "***** TN3270ReadPartition, [$partition_id=255, $op_type=TN3270ReadPartitionType::QueryList, "
                       "$req_type=128, $reply_qcodes=[]]"},
                      {"query list without req_type", "FF 03", "!expecting 1 bytes for unpacking value"},
                      {"no op_type", "FF", "!expecting 1 bytes for unpacking value"},
                      {"unlabelled op_type", "01 07",
                       "***** TN3270ReadPartition, [$partition_id=1, $op_type=TN3270ReadPartitionType::<unknown-7>, "
                       "$req_type=(not set), $reply_qcodes=(not set)]"},
                      {"read buffer ignores the rest", "00 F2 41 42",
                       "***** TN3270ReadPartition, [$partition_id=0, $op_type=TN3270ReadPartitionType::RB, "
                       "$req_type=(not set), $reply_qcodes=(not set)]",
                       2},
                  });
    // Two layouts are needed because the third byte is demanded just for op_type 3. With 00 the
    // unit is complete after two bytes.
    checkLayout(&parseTN3270ReadPartition, "00 00", "1 1");
    checkLayout(&parseTN3270ReadPartition, "00 03 00", "1 1 1");
}

// A single flags byte is the whole unit. Bytes behind it are left unread without an error, so the
// surplus fixture expects 1 consumed.
TEST(SfOutbound, EraseReset) {
    checkFixtures(&parseTN3270EraseReset, {
                                              {"no data", "", "!expecting 1 bytes for unpacking value"},
                                              {"flags", "80", "***** TN3270EraseReset, [$flags=128]"},
                                              {"surplus", "80 00", "***** TN3270EraseReset, [$flags=128]", 1},
                                          });
}

TEST(SfOutbound, CreatePartition) {
    // Seven bytes up to the width plus 20 zero bytes make the 27 of the fixed part. A hex text of
    // n bytes has 3n - 1 characters, hence 20 * 3 - 1.
    const std::string full = "00 01 00 00 18 00 50 " + zeros24.substr(0, 20 * 3 - 1);
    const std::string line = "***** TN3270CreatePartition, [$pid=0, $uom=1, $flags=0, $h=24, $w=80, $rv=0, $cv=0, "
                             "$hv=0, $wv=0, $rw=0, $cw=0, $rs=0, $res=0, $pw=0, $ph=0]";
    // Height 00 18 is 24 and width 00 50 is 80. The all-FF fixture pins that the values are
    // unsigned: 255 for the first three, 65535 for the two-byte ones.
    checkFixtures(&parseTN3270CreatePartition,
                  {
                      {"27 bytes", full.c_str(), line},
                      {"40 bytes", (full + " FF FF FF FF FF FF FF FF FF FF FF FF FF").c_str(), line, 27},
                      {"max values", "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF",
                       "***** TN3270CreatePartition, [$pid=255, $uom=255, $flags=255, $h=65535, $w=65535, $rv=65535, "
                       "$cv=65535, $hv=65535, $wv=65535, $rw=65535, $cw=65535, $rs=65535, $res=65535, $pw=65535, "
                       "$ph=65535]"},
                  });
    // Three single bytes and twelve two-byte values, 3 + 24 = 27 bytes. A cut inside a two-byte
    // value has to report 2 expected bytes, not 1.
    checkLayout(&parseTN3270CreatePartition, full, "1 1 1 2 2 2 2 2 2 2 2 2 2 2 2");
}

// Three short units of fixed length. The id of the third is a big-endian pair, 12 34 giving 4660,
// so a lone 12 fails asking for 2 bytes while a missing flag byte asks for 1.
TEST(SfOutbound, FileAndChaining) {
    checkFixtures(&parseTN3270BeginEndOfFile,
                  {
                      {"flags", "01 40 00", "***** TN3270BeginEndOfFile, [$pid=1, $flag1=64, $flag2=0]"},
                      {"no flag2", "01 40", "!expecting 1 bytes for unpacking value"},
                  });
    checkFixtures(&parseTN3270DataChain, {
                                             {"no data", "", "!expecting 1 bytes for unpacking value"},
                                             {"surplus", "C0 00 11", "***** TN3270DataChain, [$flags1=192, $flags2=0]",
                                              2},
                                         });
    checkFixtures(&parseTN3270DestOrig,
                  {
                      {"id", "00 00 12 34", "***** TN3270DestOrig, [$flags1=0, $flags2=0, $id=4660]"},
                      {"half an id", "00 00 12", "!expecting 2 bytes for unpacking value"},
                      {"surplus", "80 00 00 01 FF", "***** TN3270DestOrig, [$flags1=128, $flags2=0, $id=1]", 4},
                  });
    checkLayout(&parseTN3270BeginEndOfFile, "01 02 03", "1 1 1");
    checkLayout(&parseTN3270DataChain, "01 02", "1 1");
    checkLayout(&parseTN3270DestOrig, "01 02 03 04", "1 1 2");
}

// Both units take their whole data as the command and demand no byte, so empty input succeeds with
// a set, empty command. Nothing is fixed, hence no layout check.
TEST(SfOutbound, LoadTables) {
    checkFixtures(&parseTN3270LoadColorTable, {
                                                  {"no data", "", "***** TN3270LoadColorTable, [$command=b\"\"]"},
                                                  {"table", "01 02 03",
                                                   R"(***** TN3270LoadColorTable, [$command=b"\x01\x02\x03"])"},
                                              });
    checkFixtures(&parseTN3270LoadLineType,
                  {
                      {"table", "01 02 03", R"(***** TN3270LoadLineType, [$command=b"\x01\x02\x03"])"},
                  });
}

// Fifteen single bytes are required, and data then takes the rest of the structured field. Since
// it leaves nothing behind, the raw parameter data is empty and the parameter list stays unset in
// both successful fixtures.
TEST(SfOutbound, LoadProgrammedSymbols) {
    const char* base = "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
    checkFixtures(&parseTN3270LoadProgrammedSymbols,
                  {
                      {"no data", "", "!expecting 1 bytes for unpacking value"},
                      {"15 bytes", base,
                       "***** TN3270LoadProgrammedSymbols, [$flags=1, $lcid=2, $char_=3, $rws=4, $plength=5, $apa=6, "
                       "$lw=7, $lh=8, $subsn=9, $color=10, $st=11, $echar=12, $nw=13, $nh=14, $res=15, $data=b\"\", "
                       "$self_defining_param_data=b\"\", $self_defining_params=(not set)]"},
                      // Parameter-shaped bytes after `res` are symbol data, whatever `plength` says.
                      {"symbol data", "00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 05 01 AA BB CC",
                       R"(***** TN3270LoadProgrammedSymbols, [$flags=0, $lcid=0, $char_=0, $rws=0, $plength=2, )"
                       R"($apa=0, $lw=0, $lh=0, $subsn=0, $color=0, $st=0, $echar=0, $nw=0, $nh=0, $res=0, )"
                       R"($data=b"\x05\x01\xaa\xbb\xcc", $self_defining_param_data=b"", $self_defining_params=(not set)])"},
                  });
    // Just the fifteen fixed bytes are cut; data may be empty, so an input that ends after res is
    // valid.
    checkLayout(&parseTN3270LoadProgrammedSymbols, base, "1 1 1 1 1 1 1 1 1 1 1 1 1 1 1");
}

// Parses one parameter by itself. The payload is len minus 2 bytes, so 05 01 takes AA BB CC, and
// the parser stops there even if more input follows. Id 1 hands the payload to the envelope table;
// the other ids shown copy it into data, so exactly one of the two members is set. A len below 2
// makes the size negative and fails, and a len of 16 fails because 14 payload bytes are not there.
TEST(SfOutbound, LoadProgrammedSymbolsParameter) {
    const std::string set = "***** TN3270LoadProgrammedSymbolsSelfDefiningParameterSymbolEnvelopeTable, ";
    const std::string sdp = "***** TN3270LoadProgrammedSymbolsSelfDefiningParameter, ";
    // Fixtures without a closing newline name just the parameter's own line, although the envelope
    // table prints one before it.
    checkFixtures(&parseTN3270LoadProgrammedSymbolsSelfDefiningParameter,
                  {
                      {"envelope table", "05 01 AA BB CC",
                       set + R"([$data=b"\xaa\xbb\xcc"])" + "\n" + sdp +
                           R"([$len=5, $id=1, $payload=b"\xaa\xbb\xcc", $symbol_envelope_table=[$data=b"\xaa\xbb\xcc"], )"
                           R"($data=(not set)])" + "\n"},
                      {"next parameter begins after the payload", "04 01 AA BB 03 05 AA",
                       sdp + R"([$len=4, $id=1, $payload=b"\xaa\xbb", $symbol_envelope_table=[$data=b"\xaa\xbb"], )"
                             R"($data=(not set)])",
                       4},
                      {"empty envelope table", "02 01",
                       set + "[$data=b\"\"]\n" + sdp +
                           "[$len=2, $id=1, $payload=b\"\", $symbol_envelope_table=[$data=b\"\"], $data=(not set)]\n"},
                      {"unknown id keeps its payload", "04 07 AA BB",
                       sdp + R"([$len=4, $id=7, $payload=b"\xaa\xbb", $symbol_envelope_table=(not set), )"
                             R"($data=b"\xaa\xbb"])"},
                      {"unknown id ends at its length", "04 02 AA BB 05 01 CC DD EE",
                       sdp + R"([$len=4, $id=2, $payload=b"\xaa\xbb", $symbol_envelope_table=(not set), )"
                             R"($data=b"\xaa\xbb"])",
                       4},
                      {"len 1", "01 01", "!integer overflow"},
                      {"len 0", "00 01", "!integer overflow"},
                      {"payload past the end", "10 01 AA AA AA", "!&size amount not consumed"},
                  });
    // Id 5 has no case, so nothing beyond len and id is read and a cut can fail in these two bytes
    // alone.
    checkLayout(&parseTN3270LoadProgrammedSymbolsSelfDefiningParameter, "02 05", "1 1");
}

// A parameter list as the owning units read it, for the parameters of Load
// Programmed Symbols, which that unit itself never reaches.
struct LoadProgrammedSymbolsParameters {
    // The remaining input as one piece, kept next to the list that is parsed from it.
    sf::Opt<Bytes> raw;
    sf::List<TN3270LoadProgrammedSymbolsSelfDefiningParameter> params;
    sf::Error __error;
    // Order matters: raw has to be read before params, because the list is parsed out of the bytes
    // that raw holds.
    TELNET_SF_UNIT(LoadProgrammedSymbolsParameters, "Telnet::LoadProgrammedSymbolsParameters", SF_REST(raw),
                   SF_INNER_LIST(params, raw))
};

// Gives the local unit a parse function of the same form as the real ones, so that run can take
// its address.
View parseParameters(LoadProgrammedSymbolsParameters& u, View cur) { return sf::parseUnit(u, cur); }

// The twelve bytes split by their lengths into parameters of 4, 5 and 3 bytes. The first and last
// have no case and keep just their own payload; the middle one, id 1, must still reach the
// envelope table.
TEST(SfOutbound, ParameterWithoutCaseDoesNotSwallowTheRestOfTheList) {
    LoadProgrammedSymbolsParameters u;
    auto o = run(u, &parseParameters, "04 02 AA BB 05 01 CC DD EE 03 09 FF");
    ASSERT_EQ(o.error, "");
    ASSERT_TRUE(u.params);
    ASSERT_EQ(u.params->size(), 3u);
    const auto& p = *u.params;
    EXPECT_EQ(*p[0].id, 2);
    EXPECT_EQ(*p[0].data, hex("AA BB"));
    EXPECT_EQ(*p[1].id, 1);
    ASSERT_TRUE(p[1].symbol_envelope_table);
    EXPECT_EQ(*(*p[1].symbol_envelope_table)->data, hex("CC DD EE"));
    EXPECT_FALSE(p[1].data);
    EXPECT_EQ(*p[2].data, hex("FF"));

    // 03 01 05 is a complete parameter; the 07 behind it is taken as the len of another one whose
    // id is missing.
    LoadProgrammedSymbolsParameters stray;
    EXPECT_EQ(run(stray, &parseParameters, "03 01 05 07").error, "expecting 1 bytes for unpacking value")
        << "a lone byte behind complete parameters starts a parameter without id";
    // The parameter that parsed stays in the list and the failed one is not counted in it, so the
    // size is 1.
    ASSERT_TRUE(stray.params);
    EXPECT_EQ(stray.params->size(), 1u);
}

// Reserved items sit at offsets 0, 2, 4 to 7 and 22 to 23. The second fixture fills exactly those
// with FF and expects the same line, which would change if a named field were read from the wrong
// offset.
TEST(SfOutbound, ModifyPartition) {
    const std::string full = "00 05 00 80 00 00 00 00 00 00 00 00 00 18 00 50 00 00 00 00 00 00 00 00 00 00 00 00";
    const std::string line = "***** TN3270ModifyPartition, [$pid=5, $flags=128, $rv=0, $cv=0, $hv=24, $wv=80, $rw=0, "
                             "$cw=0, $rs=0, $pw=0, $ph=0]";
    checkFixtures(&parseTN3270ModifyPartition,
                  {
                      {"28 bytes", full.c_str(), line},
                      {"reserved bytes shown nowhere",
                       "FF 05 FF 80 FF FF FF FF 00 00 00 00 00 18 00 50 00 00 00 00 00 00 FF FF 00 00 00 00",
                       line},
                      {"40 bytes", (full + " 01 02 03 04 05 06 07 08 09 0A 0B 0C").c_str(), line, 28},
                  });
    // Widths marked u are the unnamed items; they must be present like the others, and with them
    // the total is 28 bytes.
    checkLayout(&parseTN3270ModifyPartition, full, "u1 1 u1 1 u2 u2 2 2 2 2 2 2 2 u2 2 2");
}

// The three object units share one shape, three single bytes and then the rest as data. The OEM
// unit also needs three bytes but leaves the first unnamed, so FF 07 40 gives group 7 and flags
// 64.
TEST(SfOutbound, ObjectsAndOEMData) {
    checkFixtures(&parseTN3270ObjectControl,
                  {
                      {"no object bytes", "01 80 03", "***** TN3270ObjectControl, [$pid=1, $flags=128, $objtype=3, $data=b\"\"]"},
                      {"no data", "", "!expecting 1 bytes for unpacking value"},
                  });
    checkFixtures(&parseTN3270ObjectData,
                  {
                      {"object bytes", "02 00 05 41 42 43", "***** TN3270ObjectData, [$pid=2, $flags=0, $objtype=5, $data=b\"ABC\"]"},
                  });
    checkFixtures(&parseTN3270ObjectPicture, {
                                                 {"no objtype", "00 00", "!expecting 1 bytes for unpacking value"},
                                             });
    // FF is the unnamed first byte and appears nowhere in the line. Input that stops after 07 has
    // a group but no flags and fails.
    checkFixtures(&parseTN3270OEMData,
                  {
                      {"group and data", "FF 07 40 AA BB", R"(***** TN3270OEMData, [$group=7, $flags=64, $data=b"\xaa\xbb"])"},
                      {"no flags", "FF 07", "!expecting 1 bytes for unpacking value"},
                      {"no data", "", "!expecting 1 bytes for unpacking value"},
                  });
    checkLayout(&parseTN3270ObjectControl, "01 02 03", "1 1 1");
    checkLayout(&parseTN3270ObjectData, "01 02 03", "1 1 1");
    checkLayout(&parseTN3270ObjectPicture, "01 02 03", "1 1 1");
    checkLayout(&parseTN3270OEMData, "01 02 03", "u1 1 1");
}

// A payload far longer than the fixtures must arrive in one piece: 3 fixed bytes plus 1000 are
// consumed, and data holds the 1000.
TEST(SfOutbound, ObjectDataOfAThousandBytes) {
    TN3270ObjectData u;
    std::string h = "02 00 05";
    for ( int i = 0; i < 1000; i++ )
        h += " 5A";
    auto o = run(u, &parseTN3270ObjectData, h);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(u.data->size(), 1000u);
    EXPECT_EQ(o.consumed, 1003u);
}

// Twelve bytes are required, two of them unnamed. What follows goes to hdr as a whole: with lhdr 0
// the three bytes 41 42 43 still give ABC, so lhdr does not limit it.
TEST(SfOutbound, OutboundTextHeader) {
    const char* base = "01 00 C3 00 00 05 00 10 00 02 00 00";
    checkFixtures(&parseTN3270OutboundTextHeader,
                  {
                      {"fixed part", base,
                       "***** TN3270OutboundTextHeader, [$pid=1, $optype=0, $wcc=195, $lvl=5, $cro=16, $cc=2, "
                       "$lhdr=0, $hdr=b\"\"]"},
                      {"hdr ignores lhdr", "01 00 C3 00 00 05 00 10 00 02 00 00 41 42 43",
                       "***** TN3270OutboundTextHeader, [$pid=1, $optype=0, $wcc=195, $lvl=5, $cro=16, $cc=2, "
                       "$lhdr=0, $hdr=b\"ABC\"]"},
                      {"reserved bytes shown nowhere", "01 00 C3 FF FF 05 00 10 00 02 00 00",
                       "***** TN3270OutboundTextHeader, [$pid=1, $optype=0, $wcc=195, $lvl=5, $cro=16, $cc=2, "
                       "$lhdr=0, $hdr=b\"\"]"},
                  });
    // The two unnamed bytes come between wcc and lvl. hdr is not part of the layout because it may
    // be empty.
    checkLayout(&parseTN3270OutboundTextHeader, base, "1 1 1 u1 u1 1 2 2 2");
}

// The name or group at the end takes the remaining bytes and may be empty, so the shortest valid
// input is the fixed part: three bytes, five with the two-byte fov, or one for the format group.
// The save/restore unit has no such tail and leaves surplus bytes unread.
TEST(SfOutbound, Formats) {
    checkFixtures(&parseTN3270PresentAbsoluteFormat,
                  {
                      {"name", "00 01 C3 46 4D 54 31",
                       "***** TN3270PresentAbsoluteFormat, [$pid=0, $fpc=1, $wcc=195, $name=b\"FMT1\"]"},
                      {"no name", "00 01 C3", "***** TN3270PresentAbsoluteFormat, [$pid=0, $fpc=1, $wcc=195, $name=b\"\"]"},
                      {"no wcc", "00 01", "!expecting 1 bytes for unpacking value"},
                  });
    // fov sits between pid and fpc and is two bytes wide, 00 0A giving 10. A single byte of it
    // fails asking for 2, whereas a missing wcc asks for 1.
    checkFixtures(&parseTN3270PresentRelativeFormat,
                  {
                      {"name", "02 00 0A 01 C3 41",
                       "***** TN3270PresentRelativeFormat, [$pid=2, $fov=10, $fpc=1, $wcc=195, $name=b\"A\"]"},
                      {"half a fov", "02 00", "!expecting 2 bytes for unpacking value"},
                      {"no wcc", "02 00 0A 01", "!expecting 1 bytes for unpacking value"},
                  });
    checkFixtures(&parseTN3270SelectFormatGroup, {
                                                     {"no group", "05", "***** TN3270SelectFormatGroup, [$pid=5, $grp=b\"\"]"},
                                                     {"no data", "", "!expecting 1 bytes for unpacking value"},
                                                 });
    checkFixtures(&parseTN3270SaveRestoreFormat,
                  {
                      {"flags", "80 01", "***** TN3270SaveRestoreFormat, [$flags=128, $fpcb=1]"},
                      {"surplus", "80 01 FF FF", "***** TN3270SaveRestoreFormat, [$flags=128, $fpcb=1]", 2},
                      {"no fpcb", "80", "!expecting 1 bytes for unpacking value"},
                  });
    checkLayout(&parseTN3270PresentAbsoluteFormat, "01 02 03", "1 1 1");
    checkLayout(&parseTN3270PresentRelativeFormat, "01 02 03 04 05", "1 2 1 1");
    checkLayout(&parseTN3270SelectFormatGroup, "01", "1");
    checkLayout(&parseTN3270SaveRestoreFormat, "01 02", "1 1");
}

// Restart and the checkpoint interval begin with an unnamed byte that is skipped, so their
// two-byte values start at offset 1. Restart and the SCS unit take the remaining bytes as data;
// the other two have a fixed length and ignore a surplus.
TEST(SfOutbound, RestartCheckpointAndDeviceControl) {
    // Bytes in rendered data print as characters where they can, so 2B shows as + while D2 stays
    // an escape.
    checkFixtures(&parseTN3270Restart,
                  {
                      {"restart", "00 00 02 00 0A 2B D2",
                       R"(***** TN3270Restart, [$start_page=2, $start_line=10, $scs_data=b"+\xd2"])"},
                      {"reserved byte shown nowhere", "FF 00 01 00 01",
                       "***** TN3270Restart, [$start_page=1, $start_line=1, $scs_data=b\"\"]"},
                  });
    // 01 2C is 256 + 44 = 300. In the half interval the first 00 is the unnamed byte, which leaves
    // a single byte for the value.
    checkFixtures(&parseTN3270SetCheckpointInterval,
                  {
                      {"interval", "00 01 2C", "***** TN3270SetCheckpointInterval, [$set_interval=300]"},
                      {"surplus", "00 01 2C FF", "***** TN3270SetCheckpointInterval, [$set_interval=300]", 3},
                      {"half an interval", "00 01", "!expecting 2 bytes for unpacking value"},
                  });
    checkFixtures(&parseTN3270SCSData, {
                                           {"data", "01 C1 C2", R"(***** TN3270SCSData, [$pid=1, $data=b"\xc1\xc2"])"},
                                           {"pid only", "01", "***** TN3270SCSData, [$pid=1, $data=b\"\"]"},
                                           {"no data", "", "!expecting 1 bytes for unpacking value"},
                                       });
    checkFixtures(&parseTN3270SetMSRControl,
                  {
                      {"control", "01 02 03 04 05",
                       "***** TN3270SetMSRControl, [$pid=1, $type_val=2, $state=3, $ind_mask=4, $ind_val=5]"},
                      {"surplus", "01 02 03 04 05 06 07",
                       "***** TN3270SetMSRControl, [$pid=1, $type_val=2, $state=3, $ind_mask=4, $ind_val=5]", 5},
                  });
    checkLayout(&parseTN3270Restart, "01 02 03 04 05", "u1 2 2");
    checkLayout(&parseTN3270SetCheckpointInterval, "01 02 03", "u1 2");
    checkLayout(&parseTN3270SCSData, "01", "1");
    checkLayout(&parseTN3270SetMSRControl, "01 02 03 04 05", "1 1 1 1 1");
}

// After two flag bytes the rest is kept raw and split into parameters. 03 01 40 has a one-byte
// payload, srepc 64; 02 05 has none, and since id 5 has no case its data is set but empty. Without
// bytes behind the flags the list stays unset. Id 1 with an empty payload fails, because srepc
// needs one byte.
TEST(SfOutbound, SetPrinterCharacteristics) {
    const std::string epc = "***** TN3270SetPrinterCharacteristicsSelfDefiningParameterEarlyPrintComplete, ";
    const std::string sdp = "***** TN3270SetPrinterCharacteristicsSelfDefiningParameter, ";
    const std::string spc = "***** TN3270SetPrinterCharacteristics, ";
    // The two-parameter fixture shows the completion order: the early print unit, its parameter,
    // the second parameter, then the owning unit with both repeated inside.
    checkFixtures(
        &parseTN3270SetPrinterCharacteristics,
        {
            {"two parameters", "00 00 03 01 40 02 05",
             epc + "[$srepc=64]\n" + sdp + "[$len=3, $id=1, $payload=b\"@\", $epc=[$srepc=64], $data=(not set)]\n" + sdp +
                 "[$len=2, $id=5, $payload=b\"\", $epc=(not set), $data=b\"\"]\n" + spc +
                 R"([$flags1=0, $flags2=0, $self_defining_param_data=b"\x03\x01@\x02\x05", $self_defining_params=)"
                 "[[$len=3, $id=1, $payload=b\"@\", $epc=[$srepc=64], $data=(not set)], "
                 "[$len=2, $id=5, $payload=b\"\", $epc=(not set), $data=b\"\"]]]\n"},
            {"no parameters", "01 02",
             spc + "[$flags1=1, $flags2=2, $self_defining_param_data=b\"\", $self_defining_params=(not set)]"},
            {"srepc from a longer payload", "00 00 04 01 05 06 03 01 07",
             spc + R"([$flags1=0, $flags2=0, $self_defining_param_data=b"\x04\x01\x05\x06\x03\x01\x07", )"
                   R"($self_defining_params=[[$len=4, $id=1, $payload=b"\x05\x06", $epc=[$srepc=5], $data=(not set)], )"
                   R"([$len=3, $id=1, $payload=b"\x07", $epc=[$srepc=7], $data=(not set)]]])"},
            {"unknown id keeps only its payload", "00 00 03 09 00 03 01 05",
             spc + R"([$flags1=0, $flags2=0, $self_defining_param_data=b"\x03\x09\x00\x03\x01\x05", )"
                   R"($self_defining_params=[[$len=3, $id=9, $payload=b"\x00", $epc=(not set), $data=b"\x00"], )"
                   R"([$len=3, $id=1, $payload=b"\x05", $epc=[$srepc=5], $data=(not set)]]])"},
            {"epc without payload", "00 00 02 01", "!expecting 1 bytes for unpacking value"},
            {"len 0", "00 00 00 01", "!integer overflow"},
            {"len 1", "00 00 01 01", "!integer overflow"},
            {"payload past the end", "00 00 08 01 05", "!&size amount not consumed"},
            {"lone trailing byte", "00 00 03 01 05 07", "!expecting 1 bytes for unpacking value"},
        });
    checkLayout(&parseTN3270SetPrinterCharacteristics, "01 02", "1 1");
    checkLayout(&parseTN3270SetPrinterCharacteristicsSelfDefiningParameter, "02 05", "1 1");
    // srepc takes the first payload byte and 41 is left over inside the payload. That is no error,
    // because the parameter's end is set by len.
    checkFixtures(&parseTN3270SetPrinterCharacteristicsSelfDefiningParameter,
                  {
                      {"srepc, rest of payload unread", "04 01 40 41",
                       sdp + "[$len=4, $id=1, $payload=b\"@A\", $epc=[$srepc=64], $data=(not set)]"},
                  });
}

// The reply mode unit accepts any mode value shown and gives the remaining bytes to attr_list. The
// window origin unit is five bytes long, a pid and two big-endian pairs, so 00 0A gives cw 10 and
// a sixth byte stays unread.
TEST(SfOutbound, ReplyModeAndWindowOrigin) {
    checkFixtures(&parseTN3270SetReplyMode,
                  {
                      {"attributes", "00 02 41 42 45", "***** TN3270SetReplyMode, [$pid=0, $mode=2, $attr_list=b\"ABE\"]"},
                      {"no attributes", "00 00", "***** TN3270SetReplyMode, [$pid=0, $mode=0, $attr_list=b\"\"]"},
                      {"any mode", "00 07 FF", R"(***** TN3270SetReplyMode, [$pid=0, $mode=7, $attr_list=b"\xff"])"},
                      {"no mode", "00", "!expecting 1 bytes for unpacking value"},
                  });
    checkFixtures(&parseTN3270SetWindowOrigin,
                  {
                      {"origin", "01 00 05 00 0A", "***** TN3270SetWindowOrigin, [$pid=1, $rw=5, $cw=10]"},
                      {"half a cw", "01 00 05 00", "!expecting 2 bytes for unpacking value"},
                      {"half a rw", "01 00", "!expecting 2 bytes for unpacking value"},
                      {"surplus", "01 00 05 00 0A 99", "***** TN3270SetWindowOrigin, [$pid=1, $rw=5, $cw=10]", 5},
                  });
    checkLayout(&parseTN3270SetReplyMode, "01 02", "1 1");
    checkLayout(&parseTN3270SetWindowOrigin, "01 02 03 04 05", "1 2 2");
}

// The fixed part alone: the orders stay raw, as without an order parser.
TEST(SfOutbound, Outbound3270DSFixedPart) {
    // Takes the order parser out while the object lives and puts it back in the destructor, also
    // if a check or an exception ends the test early.
    struct RawOrders {
        RawOrders() { setOutbound3270DSOrderParser(nullptr); }
        ~RawOrders() { setOutbound3270DSOrderParser(&parseOutbound3270DSOrders); }
    } raw;
    const std::string title = "***** TN3270Outbound3270DS, ";
    // The command byte decides what follows. F1 and 7E demand a wcc; F7 demands ccc and a two-byte
    // address, 01 02 giving 258; 0D, 6F and the unlabelled 00 demand nothing more. Items of the
    // branches not taken print as not set, which differs from a value of 0.
    checkFixtures(&parseTN3270Outbound3270DS,
                  {
                      {"no data", "", "!expecting 1 bytes for unpacking value"},
                      {"no cmd", "00", "!expecting 1 bytes for unpacking value"},
                      {"write without wcc", "00 F1", "!expecting 1 bytes for unpacking value"},
                      {"write", "00 F1 C3",
                       title + "[$partition_id=0, $cmd=TN3270CommandCode::RMT_W, $wcc=195, $ccc=(not set), "
                               "$from_addr=(not set), $data=(not set)]"},
                      {"erase/write alternate", "00 7E C3 11 40 40",
                       title + "[$partition_id=0, $cmd=TN3270CommandCode::RMT_EWA, $wcc=195, $ccc=(not set), "
                               "$from_addr=(not set), $data=(not set)]"},
                      {"local write carries no wcc", "00 0D 11 22",
                       title + "[$partition_id=0, $cmd=TN3270CommandCode::LCL_EWA, $wcc=(not set), $ccc=(not set), "
                               "$from_addr=(not set), $data=(not set)]"},
                      {"copy", "00 F7 01 01 02",
                       title + "[$partition_id=0, $cmd=TN3270CommandCode::SNA_BSC, $wcc=(not set), $ccc=1, "
                               "$from_addr=258, $data=(not set)]"},
                      {"copy without address", "00 F7 01 01", "!expecting 2 bytes for unpacking value"},
                      {"erase all unprotected", "00 6F",
                       title + "[$partition_id=0, $cmd=TN3270CommandCode::RMT_EAU, $wcc=(not set), $ccc=(not set), "
                               "$from_addr=(not set), $data=(not set)]"},
                      {"unlabelled command", "05 00",
                       title + "[$partition_id=5, $cmd=TN3270CommandCode::<unknown-0>, $wcc=(not set), "
                               "$ccc=(not set), $from_addr=(not set), $data=(not set)]"},
                  });
    // One layout for the copy command and one for a command with a wcc, since the bytes demanded
    // after cmd differ. A cut must fail with the width of the item it falls into.
    checkLayout(&parseTN3270Outbound3270DS, "00 F7 01 01 02", "1 1 1 2");
    checkLayout(&parseTN3270Outbound3270DS, "00 F5 01", "1 1 1");

    // Checks the bytes that the printed line leaves out: what follows the wcc is kept raw, up to
    // the end of the structured field and without the EE behind it.
    TN3270Outbound3270DS u;
    run(u, &parseTN3270Outbound3270DS, "00 7E C3 11 40 40", "EE");
    EXPECT_EQ(*u.orders_raw, hex("11 40 40")) << "without the order parser the orders stay raw";
}

struct SeenByOrderParser {
    uint64_t offset = 0, size = 0;
    bool complete = false;
    int calls = 0;
} seen;

// Notes where the orders start, how long they are and whether the view is complete, then returns a
// view past the end. The unit takes that as the orders being consumed, though no element was
// added.
View fakeOrderParser(TN3270Outbound3270DS& unit, hilti::rt::Vector<TN3270OrderData>& data, View cur) {
    EXPECT_EQ(&data, &*unit.data) << "the unit's own list, set before the first element";
    // The right side is worked out before the assignment, so the old call count is still there to
    // be raised by one.
    seen = {cur.offset(), cur.size(), cur.isComplete(), seen.calls + 1};
    return cur.advance(cur.size());
}

TEST(SfOutbound, Outbound3270DSHandsItsOrdersToTheOrderParser) {
    // The test expects exactly one call, so the count has to start from zero.
    seen = {};
    setOutbound3270DSOrderParser(&fakeOrderParser);
    TN3270Outbound3270DS u;
    auto o = run(u, &parseTN3270Outbound3270DS, "00 F5 C3 11 40 40 C1", "00 07 0F 85 01 40 00");
    // Restored right after the run and before the checks, so the shared hook is back in place
    // whatever they find.
    setOutbound3270DSOrderParser(&parseOutbound3270DSOrders);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(seen.calls, 1);
    // Partition id, cmd and wcc take three bytes, so the orders begin at offset 3. The four order
    // bytes bring the consumed total to 7, and the seven bytes of the next field stay out.
    EXPECT_EQ(seen.offset, 3u);
    EXPECT_EQ(seen.size, 4u) << "the orders end with the structured field, not with the next one";
    EXPECT_TRUE(seen.complete);
    EXPECT_EQ(o.consumed, 7u);
    EXPECT_FALSE(u.orders_raw);
    EXPECT_EQ(lastLine(o.printed), "***** TN3270Outbound3270DS, [$partition_id=0, $cmd=TN3270CommandCode::RMT_EW, "
                                   "$wcc=195, $ccc=(not set), $from_addr=(not set), $data=[...]]");
}

// Parses twice into one member. The second run has to reuse the unit already there, hence the
// equal pointers, and show nothing of the first: attr_list held 41 and is empty after 03 04, where
// no byte is left for it.
TEST(SfOutbound, PayloadCaseResetsTheUnitAlreadyThere) {
    sf::Ref<TN3270SetReplyMode> member;
    // The views point into these streams, so the streams have to live as long as the parsing does.
    hilti::rt::Stream a(hex("01 02 41"), true), b(hex("03 04"), true);
    sf::parseInto(member, View(&a, 0, a.size()));
    auto* first = member->get();
    sf::parseInto(member, View(&b, 0, b.size()));
    EXPECT_EQ(member->get(), first);
    EXPECT_EQ(*(*member)->pid, 3);
    EXPECT_EQ(*(*member)->attr_list, "");

    sf::Ref<TN3270SetWindowOrigin> failed;
    hilti::rt::Stream c(hex("01 00"), true);
    // 01 is read as pid, then one byte is left for the two-byte rw. The unit was put in its member
    // before parsing began, so after the throw it still holds pid with rw unset.
    EXPECT_THROW(sf::parseInto(failed, View(&c, 0, c.size())), spicy::rt::ParseError);
    ASSERT_TRUE(failed) << "the unit stays in its member with the fields parsed so far";
    EXPECT_EQ(*(*failed)->pid, 1);
    EXPECT_FALSE((*failed)->rw);
}

// With the print stream set to null the parse must give the same result as with printing on: four
// bytes consumed and one entry, 81, in reply_qcodes.
TEST(SfOutbound, NothingIsWrittenWithoutAPrintStream) {
    hilti::rt::setPrintStream(nullptr);
    TN3270ReadPartition u;
    hilti::rt::Stream s(hex("FF 03 00 81"), true);
    EXPECT_EQ(parseTN3270ReadPartition(u, View(&s, 0, s.size())).offset(), 4u);
    EXPECT_EQ(u.reply_qcodes->size(), 1u);
}

// Compares the descriptors of selected units field by field, then checks that the units in the two
// lists are present in the type table at all.
TEST(SfOutbound, DescriptorsOfEveryUnit) {
    // Has to come first, as the lookups below read the type table that it fills.
    buildTelnetTypeInfo();
    struct Expected {
        const char* unit;
        std::vector<std::string> fields;
    };
    for ( const auto& e : std::vector<Expected>{
              {"Telnet::TN3270ReadPartition", {"partition_id", "op_type", "req_type", "reply_qcodes"}},
              {"Telnet::TN3270ModifyPartition", {"pid", "flags", "rv", "cv", "hv", "wv", "rw", "cw", "rs", "pw", "ph"}},
              {"Telnet::TN3270OEMData", {"group", "flags", "data"}},
              {"Telnet::TN3270Restart", {"start_page", "start_line", "scs_data"}},
              {"Telnet::TN3270Outbound3270DS", {"partition_id", "cmd", "wcc", "ccc", "from_addr", "data"}},
              {"Telnet::TN3270LoadProgrammedSymbolsSelfDefiningParameter",
               {"len", "id", "payload", "symbol_envelope_table", "data"}},
          } ) {
        const auto* ti = typeTable().find(e.unit);
        // Stops the test on a missing descriptor, because the loop below goes through the pointer.
        ASSERT_NE(ti, nullptr) << e.unit;
        std::vector<std::string> names;
        // Internal fields are left out of the comparison; the rest must match in name and order.
        // They must also be optional, since a parse that fails midway leaves the later ones unset.
        for ( const auto& f : ti->fields )
            if ( ! f.internal ) {
                names.push_back(f.name);
                EXPECT_TRUE(f.optional) << f.name;
            }
        EXPECT_EQ(names, e.fields) << e.unit;
    }
// Applied to the lists of units below, so a unit added there is looked up without a change to this
// test. The parameter units need a macro of their own because their list passes one argument
// instead of three.
#define TELNET_SF_EXPECT_DESCRIPTOR(type, member, unit)                                                                \
    EXPECT_NE(typeTable().find("Telnet::" #unit), nullptr) << #unit;
#define TELNET_SF_EXPECT_PARAMETER_DESCRIPTOR(unit) EXPECT_NE(typeTable().find("Telnet::" #unit), nullptr) << #unit;
    TELNET_SF_OUTBOUND_UNITS(TELNET_SF_EXPECT_DESCRIPTOR)
    TELNET_SF_OUTBOUND_PARAMETER_UNITS(TELNET_SF_EXPECT_PARAMETER_DESCRIPTOR)
#undef TELNET_SF_EXPECT_DESCRIPTOR
#undef TELNET_SF_EXPECT_PARAMETER_DESCRIPTOR
    const auto* ds = typeTable().find("Telnet::TN3270Outbound3270DS");
    // Index 5 is data, the sixth name in the list expected above; a field inserted before it would
    // shift the index.
    EXPECT_EQ(ds->fields[5].type->display, "vector<Telnet::TN3270OrderData>");
}

} // namespace
} // namespace Telnet
