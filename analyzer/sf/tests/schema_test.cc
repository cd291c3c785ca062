// The schema mechanism on its own: the shapes that the outbound units do not
// all use (counted pair lists, switches without a default, wider
// enumerations, type-length lists), with their failure texts.
#include <gtest/gtest.h>

#include <sstream>

#include "descriptors.h"
#include "outbound.h"
#include "telnet.h"
#include "unit_fixtures.h"

namespace Telnet::sftest {

// Serves both as the counted element of PairList and as the unit that Descriptor reads out of its
// payload.
struct Pair {
    sf::Opt<uint8_t> kind;
    sf::Opt<uint8_t> value;
    sf::Error __error;
    TELNET_SF_UNIT(Pair, "Telnet::Pair", SF_NUM(kind), SF_NUM(value))
};

struct PairList {
    sf::Opt<uint8_t> count;
    sf::List<Pair> pairs;
    sf::Opt<Bytes> rest;
    sf::Error __error;
    // The count callback dereferences count, so count has to stay ahead of pairs in the schema.
    // Whatever follows the last counted pair goes to rest.
    TELNET_SF_UNIT(PairList, "Telnet::PairList", SF_NUM(count),
                   SF_COUNTED(pairs, [](const Self& u) { return *u.count; }), SF_REST(rest))
};

// A descriptor of a type-length list: the length counts the two header bytes.
struct Descriptor {
    sf::Opt<uint8_t> len;
    sf::Opt<uint8_t> type;
    sf::Opt<Bytes> payload;
    sf::Ref<Pair> pair;
    sf::Opt<uint32_t> word;
    sf::Error __error;
    // lengthMinus takes the header off len: 4 gives a payload of 2 bytes, 2 an empty one, and
    // anything below 2 raises an error. Case 1 parses pair from the bytes already held in payload,
    // while case 2 reads word from the input after it, so those four bytes are not counted in len.
    // There is no default, so any other type fails the parse.
    TELNET_SF_UNIT(Descriptor, "Telnet::Descriptor", SF_NUM(len), SF_NUM(type),
                   SF_SIZED(payload, [](const Self& u) { return sf::lengthMinus<uint8_t>(u.len, 2); }),
                   SF_SWITCH([](const Self& u) { return *u.type; }, SF_CASE(1, SF_INNER(pair, payload)),
                             SF_CASE(2, SF_NUM(word))))
};

struct DescriptorList {
    sf::Opt<Bytes> raw;
    sf::List<Descriptor> descriptors;
    sf::Error __error;
    // raw takes the whole input first, then descriptors are parsed one after another out of raw
    // until its bytes run out.
    TELNET_SF_UNIT(DescriptorList, "Telnet::DescriptorList", SF_REST(raw), SF_INNER_LIST(descriptors, raw))
};

struct WideEnum {
    sf::Opt<TN3270StructuredFieldType> type;
    sf::Opt<uint8_t> after;
    sf::Error __error;
    // The enumeration is 64 bits wide in memory, so the schema has to name the width on the wire,
    // here two bytes.
    TELNET_SF_UNIT(WideEnum, "Telnet::WideEnum", SF_NUM_AS(type, uint16_t), SF_NUM(after))
};

struct AreaFlags {
    TN3270UsableAreaAddrMode addr_mode = TN3270UsableAreaAddrMode::Undef;
    uint8_t variable_cells = 0;
    uint8_t top = 0;
    // Each part names its lowest and highest bit, counted from the least significant and both
    // included; bits 5 and 6 belong to no part.
    TELNET_SF_BITFIELD(AreaFlags, SF_PART(addr_mode, 0, 3), SF_PART(variable_cells, 4, 4), SF_PART(top, 7, 7))
};

struct WithBits {
    sf::Opt<AreaFlags> flags;
    sf::Opt<uint8_t> after;
    sf::Error __error;
    TELNET_SF_UNIT(WithBits, "Telnet::WithBits", SF_BITS(flags, uint8_t), SF_NUM(after))
};

namespace {

using Telnet::testing::hex;

// Parses a unit from a complete input; the error text, or "" and the unit's rendering.
template<typename U>
std::pair<std::string, std::string> parse(std::string_view h, U& u) {
    // true marks the input as complete, so a missing byte is an error at once instead of a wait
    // for more.
    hilti::rt::Stream s(hex(h), true);
    try {
        sf::parseUnit(u, View(&s, s.beginOffset(), s.endOffset()));
    } catch ( const hilti::rt::Exception& e ) {
        return {e.description(), ""};
    }
    return {"", hilti::rt::render(&u, typeOf<U>())};
}

} // namespace

TEST(SfSchema, CountedPairListReadsExactlyCountElements) {
    PairList u;
    auto [err, text] = parse("02 01 0A 02 0B FF", u);
    EXPECT_EQ(err, "");
    EXPECT_EQ(text, "[$count=2, $pairs=[[$kind=1, $value=10], [$kind=2, $value=11]], $rest=b\"\\xff\"]");

    PairList short_;
    EXPECT_EQ(parse("02 01 0A 02", short_).first, "expecting 1 bytes for unpacking value");
    ASSERT_TRUE(short_.pairs);
    EXPECT_EQ(short_.pairs->size(), 1u) << "only complete elements are appended";
}

TEST(SfSchema, TypeLengthListSwitchesOnTypeAndFailsWithoutCase) {
    // Type 1 reads its pair from its own payload; type 2 reads a word from
    // the list's input behind its (empty) payload.
    DescriptorList u;
    auto [err, text] = parse("04 01 07 08 02 02 00 00 00 2A", u);
    EXPECT_EQ(err, "");
    EXPECT_EQ(text, "[$raw=b\"\\x04\\x01\\x07\\x08\\x02\\x02\\x00\\x00\\x00*\", $descriptors=[[$len=4, $type=1, "
                    "$payload=b\"\\x07\\x08\", $pair=[$kind=7, $value=8], $word=(not set)], [$len=2, $type=2, "
                    "$payload=b\"\", $pair=(not set), $word=42]]]");

    // Length 2 is valid and leaves an empty payload, so the failure comes from type 3 alone.
    DescriptorList none;
    EXPECT_EQ(parse("02 03", none).first, "no matching case in switch statement");
    DescriptorList short_;
    EXPECT_EQ(parse("02 02 00 00 01", short_).first, "expecting 4 bytes for unpacking value");
}

TEST(SfSchema, EnumerationOfTwoBytes) {
    WideEnum u;
    auto [err, text] = parse("81 81 05", u);
    EXPECT_EQ(err, "");
    EXPECT_EQ(text, "[$type=TN3270StructuredFieldType::QueryReplyUsableArea, $after=5]");
    WideEnum short_;
    EXPECT_EQ(parse("81", short_).first, "expecting 2 bytes for unpacking value");
}

TEST(SfSchema, BitfieldHoldsItsPartsShiftedDown) {
    WithBits u;
    auto [err, text] = parse("D3 07", u); // 1101 0011: bit 7, bit 4, addr_mode 3; bit 6 named by no part
    EXPECT_EQ(err, "");
    EXPECT_EQ(text, "[$flags=(TN3270UsableAreaAddrMode::Addressing121416Allowed, 1, 1), $after=7]");
    // 05 puts 5 in the low four bits, a number with no label; it is kept and rendered as unknown
    // rather than rejected.
    WithBits unlabelled;
    EXPECT_NE(parse("05 00", unlabelled).second.find("TN3270UsableAreaAddrMode::<unknown-5>"), std::string::npos);
    WithBits none;
    EXPECT_EQ(parse("", none).first, "expecting 1 bytes for unpacking value");
}

TEST(SfSchema, LengthBelowHeaderIsIntegerOverflow) {
    // Both inputs hold a full two-byte header, so what fails is the subtraction, 0 - 2 or 1 - 2,
    // and not a read past the end.
    for ( const char* h : {"00 01", "01 01"} ) {
        DescriptorList u;
        EXPECT_EQ(parse(h, u).first, "integer overflow") << h;
    }
}

TEST(SfSchema, DescriptorsListFieldsOfTheSchemaInOrder) {
    const auto* ti = typeOf<Descriptor>();
    std::vector<std::string> names;
    for ( const auto& f : ti->fields )
        names.push_back(f.name);
    // __error is part of the descriptor too, last as in the struct.
    EXPECT_EQ(names, (std::vector<std::string>{"len", "type", "payload", "pair", "word", "__error"}));
    EXPECT_EQ(ti->display, "Telnet::Descriptor");
}

} // namespace Telnet::sftest
