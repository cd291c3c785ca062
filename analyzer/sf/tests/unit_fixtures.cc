/*
 * Runs units on inputs written as hex text and checks the error, the printed lines, the bytes
 * consumed and the fields set. runParse is the base: it turns the hex into a stream, captures what
 * the parse prints and returns it all as an Outcome. The fixture and layout checks reach it
 * through the parse function in UnitType, which starts from a fresh instance each time.
 * expectFields parses nothing and looks only at the unit's descriptor.
 */
#include "unit_fixtures.h"

#include <sstream>

#include <fmt/format.h>

namespace Telnet::testing {

// Two digits make a byte, in upper or lower case; blanks and newlines may stand anywhere, and a
// last digit without a partner adds no byte.
Bytes hex(std::string_view h) {
    Bytes out;
    int nib = -1;
    for ( char c : h ) {
        if ( c == ' ' || c == '\n' )
            continue;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if ( nib < 0 )
            nib = v;
        else {
            out.push_back(static_cast<char>(nib * 16 + v));
            nib = -1;
        }
    }
    return out;
}

Outcome runParse(const std::function<View(View)>& parse, std::string_view h, std::string_view trailer) {
    Bytes data = hex(h);
    hilti::rt::Stream s(data + hex(trailer), true);
    std::ostringstream out;
    hilti::rt::setPrintStream(&out);
    Outcome o;
    try {
        // The view ends where data does, so the trailer is in the stream but out of bounds. On an
        // error consumed stays 0.
        o.consumed = parse(View(&s, 0, data.size())).offset();
    } catch ( const hilti::rt::Exception& e ) {
        o.error = e.description();
    }
    // out is local, so the runtime must let go of it before the return.
    hilti::rt::setPrintStream(nullptr);
    o.printed = out.str();
    return o;
}

size_t setFields(const void* unit, const hilti::rt::TypeInfo* ti) {
    size_t n = 0;
    for ( const auto& f : ti->fields )
        if ( ! f.internal && f.get(unit) )
            n++;
    return n;
}

void checkFixtures(const UnitType& unit, const std::vector<Fixture>& fixtures) {
    for ( const auto& f : fixtures ) {
        SCOPED_TRACE(f.what + ": " + f.hex);
        auto o = unit.parseFresh(f.hex, "EE EE", nullptr);
        if ( f.expect.starts_with("!") ) {
            EXPECT_EQ(o.error, f.expect.substr(1));
            // Sub-units completed before the failure keep their lines.
            EXPECT_EQ(o.printed.find(fmt::format("***** {}, ", unit.title)), std::string::npos)
                << "a failed unit writes no line";
            continue;
        }
        EXPECT_EQ(o.error, "");
        if ( f.expect.find('\n') != std::string::npos )
            EXPECT_EQ(o.printed, f.expect);
        else
            EXPECT_EQ(lastLine(o.printed), f.expect);
        uint64_t n = hex(f.hex).size();
        EXPECT_EQ(o.consumed, f.consumed < 0 ? n : static_cast<uint64_t>(f.consumed));
    }
}

void checkLayout(const UnitType& unit, std::string_view base, std::string_view layout) {
    struct Item {
        unsigned width;
        bool named;
    };
    std::vector<Item> items;
    std::istringstream in{std::string(layout)};
    // The last character is the width, so widths have one digit: "u2" is an unnamed item of two
    // bytes, "4" a named one of four.
    for ( std::string t; in >> t; )
        items.push_back({static_cast<unsigned>(t.back() - '0'), t[0] != 'u'});
    Bytes full = hex(base);

    ASSERT_EQ(unit.parseFresh(base, "", nullptr).error, "") << "the base itself parses";

    size_t offset = 0, named_before = 0;
    for ( const auto& item : items ) {
        // A two-byte item at offset 3 is cut at 3 and 4; both cuts must report 2 bytes, the width
        // of the whole item and not the number missing.
        for ( size_t cut = offset; cut < offset + item.width; cut++ ) {
            SCOPED_TRACE(fmt::format("{} cut to {} bytes", unit.name, cut));
            std::string h;
            for ( size_t i = 0; i < cut; i++ )
                h += fmt::format("{:02x}", static_cast<uint8_t>(full[i]));
            size_t set = 0;
            auto o = unit.parseFresh(h, "", &set);
            EXPECT_EQ(o.error, fmt::format("expecting {} bytes for unpacking value", item.width));
            EXPECT_EQ(o.printed, "");
            EXPECT_EQ(set, named_before);
        }
        offset += item.width;
        named_before += item.named;
    }
    ASSERT_EQ(offset, full.size()) << "layout covers the base";
}

void expectFields(const char* unit, const std::vector<std::string>& fields) {
    const auto* ti = typeTable().find(unit);
    // Stops here when the name is unknown, as the loop below dereferences ti.
    ASSERT_NE(ti, nullptr) << unit;
    std::vector<std::string> names;
    for ( const auto& f : ti->fields )
        if ( ! f.internal ) {
            names.push_back(f.name);
            EXPECT_TRUE(f.optional) << unit << "." << f.name;
        }
    EXPECT_EQ(names, fields) << unit;
}

} // namespace Telnet::testing
