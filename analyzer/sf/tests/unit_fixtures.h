// Helpers of the unit fixture tests: a unit parsed on its own from a complete
// input, as the payload dispatch parses it, with what it printed and where it
// stopped; fixture tables and the cut of a fixed layout before each byte.
//
// The checks themselves (unit_fixtures.cc) see a unit type only through its
// names and a parse of a fresh instance, so each unit a test checks adds one
// small function to the test, not a copy of every check.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "schema.h"
#include "telnet.h"

namespace Telnet::testing {

Bytes hex(std::string_view h);

struct Outcome {
    std::string error;
    std::string printed;
    uint64_t consumed = 0;
};

// Parses `h` as a complete input; `trailer` follows in the same stream but
// outside the unit's input, as the next structured field would.
Outcome runParse(const std::function<View(View)>& parse, std::string_view h, std::string_view trailer = "");

template<typename U>
Outcome run(U& u, View (*parse)(U&, View), std::string_view h, std::string_view trailer = "") {
    return runParse([&u, parse](View v) { return parse(u, v); }, h, trailer);
}

inline std::string lastLine(const std::string& s) {
    if ( s.empty() )
        return s;
    auto end = s.size() - 1;
    auto i = s.rfind('\n', end - 1);
    return s.substr(i == std::string::npos ? 0 : i + 1, end - (i == std::string::npos ? 0 : i + 1));
}

inline size_t lineCount(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// How many named fields of the unit are set.
size_t setFields(const void* unit, const hilti::rt::TypeInfo* ti);

// A unit type as the checks see it: its title and qualified name, and a
// parse of a fresh instance that also counts the named fields it set.
struct UnitType {
    std::string title;
    std::string name;
    std::function<Outcome(std::string_view h, std::string_view trailer, size_t* set_fields)> parseFresh;
};

template<typename U>
UnitType unitType(View (*parse)(U&, View)) {
    return {sf::unitTitle<U>(), U::__struct_name,
            [parse](std::string_view h, std::string_view trailer, size_t* set_fields) {
                U u;
                auto o = run(u, parse, h, trailer);
                if ( set_fields )
                    *set_fields = setFields(&u, typeOf<U>());
                return o;
            }};
}

// `expect`: "!" and the error text; otherwise the printed output, compared
// whole when it spans several lines, else with the last line printed.
// `consumed` < 0: the unit reads its input to the end.
struct Fixture {
    std::string what;
    std::string hex;
    std::string expect;
    int consumed = -1;
};

void checkFixtures(const UnitType& unit, const std::vector<Fixture>& fixtures);

template<typename U>
void checkFixtures(View (*parse)(U&, View), const std::vector<Fixture>& fixtures) {
    checkFixtures(unitType(parse), fixtures);
}

// `layout`: the widths of the fixed items of `base` in order, "u" marking an
// unnamed one. Every cut of `base` short of its end must fail at the item
// that holds the missing byte, with that item's width in the text, and keep
// the named fields before it.
void checkLayout(const UnitType& unit, std::string_view base, std::string_view layout);

template<typename U>
void checkLayout(View (*parse)(U&, View), std::string_view base, std::string_view layout) {
    checkLayout(unitType(parse), base, layout);
}

// Every field of the unit's descriptor, internal ones aside, is optional and
// named as listed.
void expectFields(const char* unit, const std::vector<std::string>& fields);

} // namespace Telnet::testing
