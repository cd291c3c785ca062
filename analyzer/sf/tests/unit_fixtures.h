// Helpers of the unit fixture tests: a unit parsed on its own from a complete
// input, as the payload dispatch parses it, with what it printed and where it
// stopped; fixture tables and the cut of a fixed layout before each byte.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "schema.h"
#include "telnet.h"

namespace Telnet::testing {

inline Bytes hex(std::string_view h) {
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

struct Outcome {
    std::string error;
    std::string printed;
    uint64_t consumed = 0;
};

// Parses `h` as a complete input; `trailer` follows in the same stream but
// outside the unit's input, as the next structured field would.
template<typename U>
Outcome run(U& u, View (*parse)(U&, View), std::string_view h, std::string_view trailer = "") {
    Bytes data = hex(h);
    hilti::rt::Stream s(data + hex(trailer), true);
    std::ostringstream out;
    hilti::rt::setPrintStream(&out);
    Outcome o;
    try {
        o.consumed = parse(u, View(&s, 0, data.size())).offset();
    } catch ( const hilti::rt::Exception& e ) {
        o.error = e.description();
    }
    hilti::rt::setPrintStream(nullptr);
    o.printed = out.str();
    return o;
}

inline std::string lastLine(const std::string& s) {
    if ( s.empty() )
        return s;
    auto end = s.size() - 1;
    auto i = s.rfind('\n', end - 1);
    return s.substr(i == std::string::npos ? 0 : i + 1, end - (i == std::string::npos ? 0 : i + 1));
}

inline size_t lineCount(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// `expect`: "!" and the error text; otherwise the printed output, compared
// whole when it spans several lines, else with the last line printed.
// `consumed` < 0: the unit reads its input to the end.
struct Fixture {
    std::string what;
    std::string hex;
    std::string expect;
    int consumed = -1;
};

template<typename U>
void checkFixtures(View (*parse)(U&, View), const std::vector<Fixture>& fixtures) {
    for ( const auto& f : fixtures ) {
        SCOPED_TRACE(f.what + ": " + f.hex);
        U u;
        auto o = run(u, parse, f.hex, "EE EE");
        if ( f.expect.starts_with("!") ) {
            EXPECT_EQ(o.error, f.expect.substr(1));
            // Sub-units completed before the failure keep their lines.
            EXPECT_EQ(o.printed.find(fmt::format("***** {}, ", sf::unitTitle<U>())), std::string::npos)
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

inline size_t setFields(const void* unit, const hilti::rt::TypeInfo* ti) {
    size_t n = 0;
    for ( const auto& f : ti->fields )
        if ( ! f.internal && f.get(unit) )
            n++;
    return n;
}

// `layout`: the widths of the fixed items of `base` in order, "u" marking an
// unnamed one. Every cut of `base` short of its end must fail at the item
// that holds the missing byte, with that item's width in the text, and keep
// the named fields before it.
template<typename U>
void checkLayout(View (*parse)(U&, View), std::string_view base, std::string_view layout) {
    struct Item {
        unsigned width;
        bool named;
    };
    std::vector<Item> items;
    std::istringstream in{std::string(layout)};
    for ( std::string t; in >> t; )
        items.push_back({static_cast<unsigned>(t.back() - '0'), t[0] != 'u'});
    Bytes full = hex(base);

    U whole;
    ASSERT_EQ(run(whole, parse, base).error, "") << "the base itself parses";

    size_t offset = 0, named_before = 0;
    for ( const auto& item : items ) {
        for ( size_t cut = offset; cut < offset + item.width; cut++ ) {
            SCOPED_TRACE(fmt::format("{} cut to {} bytes", U::__struct_name, cut));
            std::string h;
            for ( size_t i = 0; i < cut; i++ )
                h += fmt::format("{:02x}", static_cast<uint8_t>(full[i]));
            U u;
            auto o = run(u, parse, h);
            EXPECT_EQ(o.error, fmt::format("expecting {} bytes for unpacking value", item.width));
            EXPECT_EQ(o.printed, "");
            EXPECT_EQ(setFields(&u, typeOf<U>()), named_before);
        }
        offset += item.width;
        named_before += item.named;
    }
    ASSERT_EQ(offset, full.size()) << "layout covers the base";
}

// Every field of the unit's descriptor, internal ones aside, is optional and
// named as listed.
inline void expectFields(const char* unit, const std::vector<std::string>& fields) {
    const auto* ti = typeTable().find(unit);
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
