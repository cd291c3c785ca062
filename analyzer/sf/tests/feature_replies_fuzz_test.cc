// The query replies under mutated input, with a fixed seed so every run sees
// the same inputs: each unit on its own and, framed as a structured field,
// through the structured-field list and its dispatch. No input may end in
// anything but one of the parsers' own failure texts; no unit reads past its
// input or holds more than a bounded multiple of it.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "hilti/rt/render.h"
#include "feature_replies.h"
#include "telnet.h"
#include "unit_fixtures.h"

namespace Telnet {
namespace {

using testing::hex;

const std::set<std::string> failure_texts = {
    "expecting 1 bytes for unpacking value",
    "expecting 2 bytes for unpacking value",
    "expecting 4 bytes for unpacking value",
    "&size amount not consumed",
    "integer overflow",
    "no matching case in switch statement",
    "loop body did not change input position, possible infinite loop",
};

// One mutation of `seed`: flipped, replaced, inserted, dropped or cut bytes.
Bytes mutate(const Bytes& seed, std::mt19937& rng) {
    Bytes b = seed;
    int steps = 1 + static_cast<int>(rng() % 4);
    for ( int i = 0; i < steps; i++ ) {
        size_t at = b.empty() ? 0 : rng() % b.size();
        switch ( rng() % 6 ) {
            case 0:
                if ( ! b.empty() )
                    b[at] = static_cast<char>(b[at] ^ (1 << (rng() % 8)));
                break;
            case 1:
                if ( ! b.empty() )
                    b[at] = static_cast<char>(rng());
                break;
            case 2: b.insert(b.begin() + static_cast<long>(at), static_cast<char>(rng())); break;
            case 3:
                if ( ! b.empty() )
                    b.erase(at, 1);
                break;
            case 4: b.resize(at); break;
            case 5: {
                // A length byte that points anywhere, as in a parameter header.
                if ( ! b.empty() )
                    b[at] = static_cast<char>(rng() % 16);
                break;
            }
        }
    }
    return b;
}

// Seeds: the body behind the two type bytes of a well-formed reply.
const std::vector<std::pair<uint16_t, const char*>> seeds = {
    {0x8182, "01 02 03"},
    {0x8183, "01 00 40 00 02 01 02"},
    {0x8184, "01 0C 80 00 07 02 01 02 03 00 04 03 07 AA"},
    {0x818A, "E0"},
    {0x818B, "00 01 02"},
    {0x818C, "00 01 02 03 04 05"},
    {0x8191, "00 03 01 41 03 02 01 04 07 AA BB"},
    {0x8192, "01 00"},
    {0x8195, "00 00 10 00 08 00 01 01 03 01 05 04 7F AA BB"},
    {0x8197, "00 00 10 00 08 00 02 00 01 00 02 04 01 00 2A 03 05 01"},
    {0x8198, "40 00"},
    {0x819A, "05 01 02 03 04"},
    {0x81A0, "00 05 FF 04 80 00 0C 11 04 00 01 02 00 03 01 01 00 00 06 FF 01 01 AA 00 05 FF 02 01 "
             "00 08 FF 03 01 02 03 DD 00 05 00 01 80"},
    {0x81A1, "00 00 00 00 00 00 00 00 06 A7 F3 F2 F7 F0"},
    {0x81A2, "00 01"},
    {0x81A7, "80 00 06 00 03"},
    {0x81A8, "05 01 02 03"},
    {0x81A9, "00 04 01 00 80 04 07 AA BB"},
    {0x81AA, "00 00 10 00 20 00 03"},
    {0x81AB, "05 01 00 80 04 02 12 34 04 01 AA BB"},
    {0x81B0, "00 01"},
    {0x81B1, "00 01"},
    {0x81B2, "00 01"},
    {0x81B3, "00 01"},
    {0x81B4, "00 01"},
    {0x81B5, "00 01"},
    {0x81B6, "00 01"},
};

constexpr int rounds = 400;

template<typename U>
void fuzzUnit(View (*parse)(U&, View), const Bytes& seed, std::mt19937& rng) {
    for ( int i = 0; i < rounds; i++ ) {
        Bytes in = mutate(seed, rng);
        hilti::rt::Stream s(in + "\xEE\xEE", true);
        U u;
        try {
            auto end = parse(u, View(&s, 0, in.size()));
            ASSERT_LE(end.offset(), in.size()) << "read past its input";
        } catch ( const hilti::rt::Exception& e ) {
            ASSERT_TRUE(failure_texts.count(e.description())) << e.description();
        }
        // Every value the unit holds came from its input: the rendering
        // grows with the input and the unit's fixed names only.
        ASSERT_LE(hilti::rt::render(&u, typeOf<U>()).size(), 64 * in.size() + 2048);
    }
}

TEST(SfFeatureRepliesFuzz, EveryUnitFailsOnlyWithItsOwnTexts) {
    std::mt19937 rng(20261215);
    std::map<uint16_t, Bytes> by_type;
    for ( const auto& [type, h] : seeds )
        by_type[type] = hex(h);
#define TELNET_SF_FUZZ(type, member, unit)                                                                             \
    {                                                                                                                  \
        SCOPED_TRACE(#unit);                                                                                           \
        ASSERT_TRUE(by_type.count(type)) << "no seed";                                                                 \
        fuzzUnit(&parse##unit, by_type[type], rng);                                                                    \
    }
    TELNET_SF_FEATURE_REPLY_UNITS(TELNET_SF_FUZZ)
#undef TELNET_SF_FUZZ
}

// Whole query-reply records: several structured fields back to back, each
// with its length, mutated as a whole, through the list and its dispatch.
TEST(SfFeatureRepliesFuzz, StructuredFieldListFailsOnlyWithItsOwnTexts) {
    std::mt19937 rng(1215);
    auto field = [](uint16_t type, const Bytes& body) {
        Bytes f;
        size_t n = body.size() + 4;
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n));
        f.push_back(static_cast<char>(type >> 8));
        f.push_back(static_cast<char>(type));
        return f + body;
    };
    for ( int i = 0; i < rounds * 5; i++ ) {
        Bytes record;
        int n = 1 + static_cast<int>(rng() % 4);
        for ( int k = 0; k < n; k++ ) {
            const auto& [type, h] = seeds[rng() % seeds.size()];
            record += field(type, hex(h));
        }
        record = mutate(record, rng);
        try {
            auto list = parseTN3270StructuredFieldList(record, true);
            ASSERT_TRUE(list);
            size_t total = 0;
            for ( const auto& sf : *list )
                total += sf.payload ? sf.payload->size() + 2 : 2;
            ASSERT_LE(total, record.size() + 2 * list->size());
        } catch ( const hilti::rt::Exception& e ) {
            ASSERT_TRUE(failure_texts.count(e.description())) << e.description();
        }
    }
}

} // namespace
} // namespace Telnet
