// The incremental matcher: every constant of module Telnet, fed at every
// split point (and byte by byte), agrees with a one-shot match; each
// constant gives the right length at its boundaries (an empty match, a run
// that ends at IAC or at CR LF, the first byte outside a range); a match
// waits while it touches the end of a stream that can still grow.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "spicy/rt/parse.h"
#include "telnet.h"

using hilti::rt::RegExp;

namespace {

std::vector<std::string> sampleInputs() {
    std::vector<std::string> in = {
        "",
        std::string("\xff", 1),
        std::string("\xff\xff\x41", 3),
        std::string("\xff\xf0rest", 6),
        std::string("\xff\xfb\x18", 3),
        "abc\r\n",
        std::string("\x00\x00\x01\x01\x00", 5),
        std::string("\x01\x01\x01\x02", 4),
        std::string("\x06\x01", 2),
        std::string("\x40\x41\x00\xc1\x11\x40", 6),
        std::string("\x1d\x40", 2),
        std::string("  ~\x7f\x80", 5),
        std::string("IBM-3278-2\xff\xf0", 12),
        std::string("\r\n\x00\r\nx", 6),
    };
    std::mt19937 rng(8);
    const std::string alphabet("\x00\x01\x06\x0a\x0d\x20\x3f\x40\x41\x7f\x80\xf0\xfe\xff", 14);
    for ( int i = 0; i < 200; i++ ) {
        std::string s;
        int n = static_cast<int>(rng() % 12);
        for ( int k = 0; k < n; k++ )
            s += alphabet[rng() % alphabet.size()];
        in.push_back(s);
    }
    return in;
}

// One match of the whole of `in`, known to be all there is: the length of
// the longest match at its start, or -1.
int64_t matchWhole(const RegExp& re, std::string_view in) {
    auto ms = re.tokenMatcher();
    return ms.advance(in, true) == 1 ? static_cast<int64_t>(ms.matchedLength()) : -1;
}

// Feeds `in` in two pieces split at `k`, the first not final.
int64_t matchSplit(const RegExp& re, const std::string& in, size_t k) {
    auto ms = re.tokenMatcher();
    int rc = ms.advance(std::string_view(in).substr(0, k), false);
    if ( rc == -1 )
        rc = ms.advance(std::string_view(in).substr(k), true);
    EXPECT_NE(rc, -1);
    return rc == 1 ? static_cast<int64_t>(ms.matchedLength()) : -1;
}

int64_t matchBytewise(const RegExp& re, const std::string& in) {
    auto ms = re.tokenMatcher();
    int rc = -1;
    for ( size_t i = 0; i < in.size() && rc == -1; i++ )
        rc = ms.advance(std::string_view(in).substr(i, 1), false);
    if ( rc == -1 )
        rc = ms.advance(std::string_view(), true);
    return rc == 1 ? static_cast<int64_t>(ms.matchedLength()) : -1;
}

// Through the parser runtime: `in` arrives on a growing stream `piece` bytes
// at a time and the stream is frozen after the last. The match length, -1
// when the match failed (its message in *error), -2 when the parse never
// ended.
int64_t matchInPieces(const RegExp& re, const std::string& in, size_t piece, std::string* error = nullptr) {
    hilti::rt::Stream s;
    int64_t got = -2;
    hilti::rt::Resumable r([&]() -> std::any {
        try {
            got = static_cast<int64_t>(spicy::rt::matchRegExp(s.view(), re));
        } catch ( const spicy::rt::ParseError& e ) {
            if ( error )
                *error = e.what();
            got = -1;
        }
        return {};
    });
    r.run();
    for ( size_t i = 0; i < in.size() && ! r.isDone(); i += piece ) {
        s.append(in.substr(i, piece));
        r.resume();
    }
    if ( ! r.isDone() ) {
        s.freeze();
        r.resume();
    }
    return r.isDone() ? got : -2;
}

class Constants : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() { Telnet::buildTelnetTypeInfo(); }
};

} // namespace

TEST_P(Constants, EverySplitPointAgreesWithOneShot) {
    const auto& re = Telnet::constant(GetParam());
    for ( const auto& in : sampleInputs() ) {
        int64_t whole = matchWhole(re, in);
        for ( size_t k = 0; k <= in.size(); k++ )
            ASSERT_EQ(matchSplit(re, in, k), whole)
                << "constant " << GetParam() << " input " << hilti::rt::escapeBytes(in) << " split " << k;
        ASSERT_EQ(matchBytewise(re, in), whole) << hilti::rt::escapeBytes(in);
    }
}

// The same through the parser runtime on a growing stream, delivered in
// pieces of every size.
TEST_P(Constants, ParserWaitsWhileTheMatchTouchesTheEnd) {
    const auto& re = Telnet::constant(GetParam());
    for ( const auto& in : sampleInputs() ) {
        int64_t whole = matchWhole(re, in);
        for ( size_t piece = 1; piece <= std::max<size_t>(1, in.size()); piece++ ) {
            std::string error;
            int64_t got = matchInPieces(re, in, piece, &error);
            ASSERT_NE(got, -2) << "the parse never ended";
            if ( got == -1 ) {
                EXPECT_EQ(error, "failed to match regular expression");
            }
            ASSERT_EQ(got, whole) << "constant " << GetParam() << " input " << hilti::rt::escapeBytes(in);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllFifteen, Constants, ::testing::Range(1, Telnet::num_constants + 1),
                         [](const auto& info) { return "Constant" + std::to_string(info.param); });

TEST(RegExpConstants, EdgeCases) {
    Telnet::buildTelnetTypeInfo();
    struct Case {
        int constant;
        std::string input;
        int64_t length; // -1: no match
    } cases[] = {
        {6, "abc", 0},
        {6, std::string("\xff\xff\x41", 3), 2},
        {5, "abc\r\n", 3},
        {7, "\r\nx", 2},
        {1, std::string("ab\xff", 3), 2},
        {9, std::string("ab\xff", 3), 2},
        {1, std::string("\xff", 1), 0},
        {9, std::string("\xff", 1), 0},
        {8, std::string("\x1f", 1), -1},
        {8, "ab", 2},
        {2, std::string("\x01\x02", 2), 1},
        {2, std::string("\x00", 1), -1},
        {2, std::string("\x40", 1), -1},
        {3, std::string("\x40\x00\xff\x3f", 4), 3},
        {3, std::string("\x01", 1), 0},
        {10, std::string("ab\x00", 3), 2},
        {10, std::string("ab\x01", 3), 2},
        {10, std::string("ab\xff", 3), 2},
        {11, std::string("\x01\x01\x02", 3), 2},
        {11, "x", 0},
        {12, std::string("\x00\x00\x01", 3), 2},
        {12, "x", 0},
        {13, std::string("\x05\x05", 2), 1},
        {13, std::string("\x06", 1), -1},
        {14, std::string("\xff\xf0\xf0", 3), 2},
        {14, std::string("\xff\xf1", 2), -1},
        {15, std::string("\xff\xff", 2), 1},
        {15, "a", -1},
        {4, std::string("\x00\x0a\xfe\xff", 4), 3},
    };
    for ( const auto& c : cases )
        EXPECT_EQ(matchWhole(Telnet::constant(c.constant), c.input), c.length)
            << "constant " << c.constant << " on " << hilti::rt::escapeBytes(c.input);
}

// A pattern that is complete after its last byte decides at once instead of
// waiting for a byte that cannot extend it.
TEST(RegExp, FixedPatternsDecideWithoutLookahead) {
    RegExp iac("\\xff");
    auto ms = iac.tokenMatcher();
    EXPECT_EQ(ms.advance(std::string_view("\xff", 1), false), 1);
    EXPECT_EQ(ms.matchedLength(), 1u);

    RegExp se("\\xff\\xf0");
    auto m2 = se.tokenMatcher();
    EXPECT_EQ(m2.advance(std::string_view("\xff", 1), false), -1);
    EXPECT_EQ(m2.advance(std::string_view("\xf0", 1), false), 1);
}

// Only a pattern that is one fixed byte sequence is taken as a literal;
// matched through the parser, a literal and a partial or wrong prefix of it
// give what the matcher gives.
TEST(RegExp, FixedSequencesAreLiterals) {
    struct Case {
        const char* pattern;
        std::string literal; // empty: not a literal
    };
    const std::vector<Case> cases = {
        {"\\xff", "\xff"}, {"\\xff\\xf0", "\xff\xf0"}, {"\\x05", "\x05"}, {"abc", "abc"}, {"\\xff*", ""},
        {"\\xff+", ""},   {"a?", ""},                 {"ab?", ""},           {"[ab]", ""},   {"[\\x01-\\x3F]", ""},
        {".", ""},         {"abcdefghi", ""},
    };
    for ( const auto& [p, lit] : cases ) {
        RegExp re(p);
        EXPECT_EQ(std::string(re.literal(), re.literalSize()), lit) << p;
    }
    RegExp se("\\xff\\xf0");
    for ( std::string in : {std::string("\xff\xf0x", 3), std::string("\xff\xf1", 2), std::string("\xf0", 1)} ) {
        hilti::rt::Stream s(in, true);
        int64_t got;
        try {
            got = static_cast<int64_t>(spicy::rt::matchRegExp(s.view(), se));
        } catch ( const spicy::rt::ParseError& ) {
            got = -1;
        }
        EXPECT_EQ(got, matchWhole(se, in)) << hilti::rt::escapeBytes(in);
    }
}

TEST(RegExp, LongestMatchAcrossItems) {
    struct Case {
        const char* pattern;
        std::string input;
        int64_t length;
    } cases[] = {
        {"a*ab", "aaab", 4},
        {"[a-c]+d?", "abcdx", 4},
        {"x?y", "y", 1},
        {"\\x41\\x42", "AB", 2},
        {"[^a-z]*", "12a", 2},
        {".*", "anything", 8},
    };
    for ( const auto& c : cases )
        EXPECT_EQ(matchWhole(RegExp(c.pattern), c.input), c.length) << c.pattern;
}

TEST(RegExp, MalformedPatternsAreRefused) {
    for ( const char* p : {"[a-", "\\x4", "(a)", "a|b", "*", "[z-a]"} )
        EXPECT_THROW(RegExp{p}, hilti::rt::PatternError) << p;
}

// Long runs are measured many bytes at a time where the set leaves out a
// few bytes or one range: wherever the first byte outside the set lies, the
// run ends there, as a byte-by-byte test of the set says; whole, and
// through the parser delivered in pieces.
TEST(RegExp, LongRunsEndAtTheFirstByteOutsideTheSet) {
    Telnet::buildTelnetTypeInfo();
    std::mt19937 rng(24);
    for ( int c = 1; c <= Telnet::num_constants; c++ ) {
        const auto& re = Telnet::constant(c);
        if ( ! re.isRun() )
            continue;
        std::string in_set, outside;
        for ( int b = 0; b < 256; b++ )
            (matchWhole(re, std::string(1, static_cast<char>(b))) == 1 ? in_set : outside) += static_cast<char>(b);
        ASSERT_FALSE(in_set.empty()) << c;
        for ( size_t len : {16u, 17u, 31u, 32u, 33u, 80u} ) {
            for ( size_t stop = 0; stop <= len; stop++ ) {
                std::string in;
                for ( size_t i = 0; i < len; i++ )
                    in += in_set[rng() % in_set.size()];
                if ( stop < len && ! outside.empty() )
                    in[stop] = outside[rng() % outside.size()];
                int64_t run = 0;
                while ( run < static_cast<int64_t>(in.size()) &&
                        matchWhole(re, in.substr(static_cast<size_t>(run), 1)) == 1 )
                    run++;
                int64_t want = run >= static_cast<int64_t>(re.runMinimum()) ? run : -1;
                ASSERT_EQ(matchWhole(re, in), want) << "constant " << c << " input " << hilti::rt::escapeBytes(in);
                // Every byte outside the set ends the run where it stands.
                if ( stop < len )
                    for ( char o : outside ) {
                        std::string other = in;
                        other[stop] = o;
                        ASSERT_EQ(matchWhole(re, other), want)
                            << "constant " << c << " input " << hilti::rt::escapeBytes(other);
                    }

                for ( size_t piece : {1u, 7u, 16u, 40u} ) {
                    int64_t got = matchInPieces(re, in, piece);
                    ASSERT_NE(got, -2) << "the parse never ended";
                    ASSERT_EQ(got, want) << "constant " << c << " piece " << piece << " input "
                                         << hilti::rt::escapeBytes(in);
                }
            }
        }
    }
}
