// Runtime services: checked arithmetic, streams and views, references and
// the block pool, fixed error texts, descriptors derived from field lists,
// rendering, contexts and the print stream.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "hilti/rt/input_bytes.h"
#include "hilti/rt/module.h"
#include "hilti/rt/pool.h"
#include "hilti/rt/render.h"
#include "hilti/rt/safe_int.h"
#include "spicy/rt/fields.h"
#include "spicy/rt/parse.h"

using namespace hilti::rt;

TEST(CheckedArithmetic, OverflowFailsWithTheFixedText) {
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    struct Case {
        char op;
        uint64_t a, b;
        bool overflows;
        uint64_t result;
    } cases[] = {
        {'+', 1, 2, false, 3},          {'+', max, 0, false, max},      {'+', max, 1, true, 0},
        {'+', max - 5, 6, true, 0},     {'-', 5, 5, false, 0},          {'-', 0, 1, true, 0},
        {'-', 3, 4, true, 0},           {'*', 1ull << 32, 1ull << 31, false, 1ull << 63},
        {'*', 1ull << 32, 1ull << 32, true, 0},
    };
    for ( const auto& c : cases ) {
        integer::safe<uint64_t> a = c.a, b = c.b;
        auto compute = [&] { return c.op == '+' ? a + b : c.op == '-' ? a - b : a * b; };
        if ( c.overflows ) {
            try {
                compute();
                ADD_FAILURE() << c.a << c.op << c.b;
            } catch ( const Overflow& e ) {
                EXPECT_STREQ(e.what(), "integer overflow");
            }
        }
        else
            EXPECT_EQ(compute().value(), c.result);
    }
    EXPECT_THROW(integer::sub<uint8_t>(0, 1), Overflow);
    EXPECT_EQ(integer::add<int64_t>(-1, 1), 0);
}

TEST(Stream, PositionsSurviveAppendsAndTrims) {
    Stream s;
    auto open = s.view();
    s.append("hello ");
    EXPECT_EQ(open.size(), 6u);
    auto tail = open.advance(6);
    s.append("world");
    EXPECT_EQ(tail.chars(), "world");
    EXPECT_FALSE(tail.isComplete());
    auto closed = open.limit(5);
    EXPECT_EQ(closed.chars(), "hello");
    EXPECT_TRUE(closed.isComplete());
    s.trim(6);
    EXPECT_EQ(tail.chars(), "world");
    EXPECT_EQ(tail.offset(), 6u);
    EXPECT_THROW(open.data(), InvalidIterator);
    s.freeze();
    EXPECT_TRUE(tail.isComplete());
    EXPECT_THROW(s.append("x"), RuntimeError);
}

// An input of its own over bytes at hand: read in place, complete, and
// closed to appends; trimming it releases its front like any stream's.
TEST(Stream, BorrowedBytesAreReadInPlace) {
    std::string bytes("abcdef");
    Stream s(Stream::Borrow{}, bytes);
    auto v = s.view();
    EXPECT_TRUE(v.isComplete());
    EXPECT_EQ(v.size(), 6u);
    EXPECT_EQ(reinterpret_cast<const char*>(v.data()), bytes.data());
    EXPECT_THROW(s.append("x"), hilti::rt::RuntimeError);
    s.trim(2);
    EXPECT_EQ(s.beginOffset(), 2u);
    EXPECT_EQ(std::string(s.view().chars()), "cdef");
    EXPECT_THROW(stream::View(&s, 1).data(), hilti::rt::InvalidIterator);
}

// A field that refers into a stream reads the stream's bytes as they are
// now: it survives the appends that move them, and reading it once they
// have been released from the front is an error, not a read of freed
// memory. From a borrowed stream (bytes of someone else's) it copies.
TEST(InputBytes, ReferToTheStreamThroughItsGrowth) {
    Stream s;
    s.append("line one\r\nline two\r\n");
    auto first = InputBytes::refer(s, 0, 10);
    auto second = InputBytes::refer(s, 10, 10);
    EXPECT_TRUE(first.refers());
    EXPECT_EQ(first.stream(), &s);
    std::string more(3 << 20, 'x'); // moves the stream's bytes more than once
    for ( size_t i = 0; i < more.size(); i += 4096 )
        s.append(more.data() + i, 4096);
    EXPECT_EQ(first, "line one\r\n");
    EXPECT_EQ(second, "line two\r\n");
    EXPECT_EQ(second.size(), 10u);
    EXPECT_EQ(second[5], 't');

    // A copy refers too; own() makes a value independent of the stream.
    InputBytes kept = first;
    EXPECT_TRUE(kept.refers());
    kept.own();
    EXPECT_FALSE(kept.refers());
    EXPECT_EQ(kept, "line one\r\n");

    // A continuing stretch extends the reference; anything else copies.
    InputBytes joined = first;
    joined.append(second);
    EXPECT_TRUE(joined.refers());
    EXPECT_EQ(joined, "line one\r\nline two\r\n");
    joined.append(InputBytes(std::string_view("!")));
    EXPECT_FALSE(joined.refers());
    EXPECT_EQ(joined, "line one\r\nline two\r\n!");
    for ( int i = 0; i < 1000; i++ )
        joined.append(second);
    EXPECT_EQ(joined.size(), 21u + 10 * 1000);
    EXPECT_EQ(joined.view().substr(joined.size() - 10), "line two\r\n");

    s.trim(s.endOffset() - 4);
    EXPECT_THROW(first.view(), InvalidIterator);
    EXPECT_EQ(kept, "line one\r\n");

    std::string at_hand("abcdef");
    Stream borrowed(Stream::Borrow{}, at_hand);
    auto b = InputBytes::refer(borrowed, 1, 3);
    EXPECT_FALSE(b.refers());
    EXPECT_EQ(b, "bcd");

    OptionalInputBytes o;
    EXPECT_FALSE(o);
    o = InputBytes::refer(s, s.endOffset() - 4, 4);
    ASSERT_TRUE(o);
    EXPECT_EQ(*o, "xxxx");
    o.reset();
    EXPECT_FALSE(o);
    EXPECT_EQ(sizeof(InputBytes), 16u);
    EXPECT_EQ(sizeof(OptionalInputBytes), 16u);
}

// Inputs made of a field's bytes (a payload inside a record inside a kept
// copy) count their positions from the field's first byte, and what is
// parsed from them refers to the kept bytes: it stays valid after those
// inputs are gone. Without a kept stream behind it, an input copies.
TEST(InputBytes, ReferThroughInputsMadeOfAField) {
    std::string record("hdr:payload:tail");
    Stream kept(Stream::Keep{}, record);
    EXPECT_EQ(kept.origin(), &kept);
    auto whole = InputBytes::refer(kept, 0, record.size());
    ASSERT_TRUE(whole.refers());
    EXPECT_EQ(whole.stream(), &kept);

    InputBytes inner;
    {
        auto rest = InputBytes::refer(kept, 4, record.size() - 4);
        Stream sub(Stream::Borrow{}, rest.view(), rest.stream(), rest.offset());
        EXPECT_EQ(sub.view().offset(), 0u);
        EXPECT_EQ(sub.view().chars(), "payload:tail");
        auto payload = InputBytes::refer(sub, 0, 7);
        {
            Stream subsub(Stream::Borrow{}, payload.view(), payload.stream(), payload.offset());
            inner = InputBytes::refer(subsub, 3, 4);
        }
        EXPECT_EQ(payload.stream(), &kept);
        EXPECT_EQ(payload.offset(), 4u);
        EXPECT_EQ(payload, "payload");
    }
    ASSERT_TRUE(inner.refers());
    EXPECT_EQ(inner.stream(), &kept);
    EXPECT_EQ(inner.offset(), 7u);
    EXPECT_EQ(inner, "load");

    // A sub-input of a borrowed stream, or of none, copies as that one does.
    Stream borrowed(Stream::Borrow{}, record);
    for ( const Stream* within : std::initializer_list<const Stream*>{&borrowed, nullptr} ) {
        Stream sub(Stream::Borrow{}, std::string_view(record).substr(4), within, 4);
        EXPECT_EQ(sub.origin(), nullptr);
        auto b = InputBytes::refer(sub, 0, 7);
        EXPECT_FALSE(b.refers());
        EXPECT_EQ(b, "payload");
    }
}

// A stream that held a burst gives its buffer back once the burst is
// released from its front.
TEST(Stream, BufferShrinksAfterABurst) {
    Stream s;
    std::string burst(8 << 20, 'b');
    s.append(burst);
    EXPECT_GE(s.capacity(), burst.size());
    s.append("tail");
    s.trim(burst.size());
    EXPECT_LT(s.capacity(), 4096u);
    EXPECT_EQ(std::string(s.view().chars()), "tail");
    EXPECT_EQ(s.beginOffset(), burst.size());
    s.append("more");
    EXPECT_EQ(std::string(s.view().chars()), "tailmore");
}

// A long block held in a stream writes every page of its buffer. Once that
// stream has given the buffer back, the next one to grow as large takes its
// pages instead of fresh ones, each of which would cost a fault: a long
// transfer after another costs what it takes in, not new memory. After a
// burst the thread gives them back to the system.
TEST(Stream, TheNextLargeStreamTakesThePagesOfTheLastOne) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under AddressSanitizer every buffer is the sanitizer's allocator's, which hands on no pages";
#else
    const std::string piece(16 << 10, 'x');
    auto faults = [] {
        struct rusage u {};
        ::getrusage(RUSAGE_SELF, &u);
        return u.ru_minflt;
    };
    auto fill = [&] {
        Stream s;
        auto before = faults();
        for ( size_t n = 0; n < (size_t(6) << 20); n += piece.size() )
            s.append(piece);
        EXPECT_EQ(s.size(), size_t(6) << 20);
        return faults() - before;
    };
    detail::releaseFreeMemory();
    auto first = fill();
    auto second = fill();
    EXPECT_LT(second, 64) << "the first stream's pages, " << first << " faults the first time";
    detail::releaseFreeMemory();
    EXPECT_GE(fill(), std::min<long>(first, 1000)) << "fresh pages again";
#endif
}

// Copies of a value reference share one instance, which lives until the
// last copy goes; an empty one fails on access.
TEST(References, ValueReferencesShareTheirInstance) {
    static int alive = 0;
    struct Counted {
        int n = 0;
        Counted() { alive++; }
        ~Counted() { alive--; }
    };
    {
        auto a = ValueReference<Counted>::make();
        EXPECT_EQ(alive, 1);
        a->n = 5;
        auto b = a;
        std::vector<ValueReference<Counted>> list(3, b);
        EXPECT_EQ(list[2]->n, 5);
        auto c = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(c.get(), b.get());
        b = ValueReference<Counted>::make();
        EXPECT_EQ(alive, 2);
        list.clear();
        c = ValueReference<Counted>();
        EXPECT_EQ(alive, 1);
    }
    EXPECT_EQ(alive, 0);
    ValueReference<Counted> none;
    EXPECT_EQ(none.get(), nullptr);
    EXPECT_THROW(*none, hilti::rt::NullReference);
}

// Pool blocks of every class, and beyond, hold what is written to them;
// a released block serves the next request of its class (the system
// allocator's own behaviour under AddressSanitizer).
TEST(Pool, BlocksOfEverySize) {
    using hilti::rt::detail::poolAllocate;
    using hilti::rt::detail::poolRelease;
    std::vector<std::pair<void*, size_t>> blocks;
    std::vector<size_t> sizes;
    for ( size_t n = 1; n <= 700; n += 7 )
        sizes.push_back(n);
    // The large classes, at their edges and beyond the largest.
    for ( size_t n : {1023, 1024, 1025, 2048, 2049, 4000, 16385, 65535, 65536, 65537, 200000} )
        sizes.push_back(n);
    for ( size_t n : sizes ) {
        auto* p = static_cast<unsigned char*>(poolAllocate(n));
        std::memset(p, static_cast<int>(n), n);
        blocks.emplace_back(p, n);
    }
    for ( auto [p, n] : blocks ) {
        auto* b = static_cast<unsigned char*>(p);
        EXPECT_EQ(b[0], static_cast<unsigned char>(n));
        EXPECT_EQ(b[n - 1], static_cast<unsigned char>(n));
        poolRelease(p, n);
    }
    poolRelease(nullptr, 16);
#if ! defined(__SANITIZE_ADDRESS__)
    void* a = poolAllocate(40);
    poolRelease(a, 40);
    EXPECT_EQ(poolAllocate(33), a) << "one class serves 33 to 48 bytes";
    poolRelease(a, 33);
    void* l = poolAllocate(1500);
    poolRelease(l, 1500);
    EXPECT_EQ(poolAllocate(2048), l) << "one class serves 1025 to 2048 bytes";
    poolRelease(l, 2048);
#endif
    hilti::rt::Bytes text(100, 'x');
    text += text;
    EXPECT_EQ(text.size(), 200u);
    EXPECT_EQ(text, std::string(200, 'x'));
}

TEST(ParseErrors, ShortByteFieldsAndNoMatch) {
    Stream s("ab", true);
    auto v = s.view();
    EXPECT_EQ(spicy::rt::parseBytes(v, 2), "ab");
    try {
        spicy::rt::parseBytes(v, 1);
        FAIL();
    } catch ( const spicy::rt::ParseError& e ) {
        EXPECT_STREQ(e.what(), "&size amount not consumed");
    }
    Stream t("\x01", true);
    try {
        spicy::rt::matchRegExp(t.view(), RegExp("[\\x20-\\x7f]+"));
        FAIL();
    } catch ( const spicy::rt::ParseError& e ) {
        EXPECT_STREQ(e.what(), "failed to match regular expression");
    }
}

namespace {

enum class Color : int64_t { Red = 1, Blue = 7, Undef = -1 };

struct Bits {
    uint8_t hi = 0;
    uint8_t lo = 0;
    HILTI_RT_TUPLE(Bits, hi, lo)
};

struct Inner {
    std::optional<uint16_t> n;
    std::optional<hilti::rt::RecoverableFailure> __error;
    HILTI_RT_STRUCT(Inner, "Test::Inner", n)
};

struct Outer {
    stream::SafeConstIterator start;
    bool flag = false;
    Color always = Color::Undef;
    std::optional<Color> color;
    std::optional<Bytes> raw;
    std::optional<ValueReference<Inner>> inner;
    std::optional<std::vector<Inner>> list;
    std::optional<Bits> bits;
    std::optional<uint8_t> unset;
    std::optional<stream::SafeConstIterator> __position;
    std::optional<hilti::rt::RecoverableFailure> __error;
    HILTI_RT_STRUCT(Outer, "Test::Outer", start, flag, always, color, raw, inner, list, bits, unset, __position)
};

} // namespace

template<>
struct hilti::rt::enum_traits<Color> {
    static constexpr const char* name = "Test::Color";
    static const std::vector<type_info::Label>& labels() {
        static const std::vector<type_info::Label> l = {{"Red", 1}, {"Blue", 7}};
        return l;
    }
};

TEST(TypeDescriptors, DerivedFromTheFieldList) {
    TypeTable tt;
    const auto* ti = tt.of<Outer>();
    EXPECT_EQ(*ti->id, "Test::Outer");
    ASSERT_EQ(ti->fields.size(), 11u);
    struct Expect {
        const char* name;
        const char* type;
        bool internal, optional;
    } expect[] = {
        {"start", "iterator<stream>", false, false},
        {"flag", "bool", false, false},
        {"always", "Test::Color", false, false},
        {"color", "Test::Color", false, true},
        {"raw", "bytes", false, true},
        {"inner", "value_ref<Test::Inner>", false, true},
        {"list", "vector<Test::Inner>", false, true},
        {"bits", "tuple<hi: uint<8>, lo: uint<8>>", false, true},
        {"unset", "uint<8>", false, true},
        {"__position", "optional<iterator<stream>>", true, true},
        {"__error", "optional<hilti::RecoverableFailure>", true, true},
    };
    for ( size_t i = 0; i < 11; i++ ) {
        EXPECT_EQ(ti->fields[i].name, expect[i].name);
        EXPECT_EQ(ti->fields[i].type->display, expect[i].type) << expect[i].name;
        EXPECT_EQ(ti->fields[i].internal, expect[i].internal) << expect[i].name;
        EXPECT_EQ(ti->fields[i].optional, expect[i].optional) << expect[i].name;
    }
    auto labels = tt.of<Color>()->labels;
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels.back().name, "Undef");
    EXPECT_EQ(labels.back().value, -1);
    EXPECT_EQ(tt.of<Outer>(), ti) << "one descriptor per type";

    Outer o;
    EXPECT_EQ(ti->fields[8].get(&o), nullptr);
    EXPECT_NE(ti->fields[2].get(&o), nullptr);
}

TEST(Rendering, UnitsEnumsOptionalsListsBytes) {
    TypeTable tt;
    Outer o;
    EXPECT_EQ(render(&o, tt.of<Outer>()),
              "[$start=<offset=0>, $flag=False, $always=Color::Undef, $color=(not set), $raw=(not set), "
              "$inner=(not set), $list=(not set), $bits=(not set), $unset=(not set)]");
    o.flag = true;
    o.always = Color::Blue;
    o.color = static_cast<Color>(3);
    o.raw = Bytes(std::string("a\\\x00\xff\"", 5));
    o.inner = ValueReference<Inner>::make();
    (*o.inner)->n = 513;
    o.list = std::vector<Inner>(2);
    (*o.list)[1].n = 9;
    o.bits = Bits{1, 0};
    o.unset = 200;
    EXPECT_EQ(render(&o, tt.of<Outer>()),
              "[$start=<offset=0>, $flag=True, $always=Color::Blue, $color=Color::<unknown-3>, "
              "$raw=b\"a\\\\\\x00\\xff\\\"\", $inner=[$n=513], $list=[[$n=(not set)], [$n=9]], $bits=(1, 0), $unset=200]");
    std::string s;
    renderEnum(-1, tt.of<Color>(), s);
    EXPECT_EQ(s, "Color::Undef");
    EXPECT_TRUE(enumHasLabel(7, tt.of<Color>()));
    EXPECT_FALSE(enumHasLabel(-1, tt.of<Color>()));
    EXPECT_FALSE(enumHasLabel(0, tt.of<Color>()));

    // An empty byte string is set, and shows as such.
    o.raw = Bytes();
    EXPECT_NE(render(&o, tt.of<Outer>()).find(", $raw=b\"\", "), std::string::npos);
}

// Each byte's text, wherever it stands in a string (the text is made
// sixteen bytes at a time), appended to what the output holds already.
TEST(Rendering, EscapesEveryByteWhereverItStands) {
    auto textOf = [](unsigned char c) {
        if ( c == '\\' )
            return std::string("\\\\");
        if ( c >= 0x20 && c < 0x7f )
            return std::string(1, static_cast<char>(c));
        static const char hex[] = "0123456789abcdef";
        return std::string("\\x") + hex[c >> 4] + hex[c & 0xf];
    };
    for ( int c = 0; c < 256; c++ )
        for ( size_t size : {1, 15, 16, 17, 33, 47} )
            for ( size_t at = 0; at < size; at++ ) {
                std::string in(size, 'a');
                in[at] = static_cast<char>(c);
                in[size - 1 - at] = static_cast<char>(c);
                std::string want = "x=";
                for ( unsigned char b : in )
                    want += textOf(b);
                std::string out = "x=";
                escapeBytes(in, out);
                ASSERT_EQ(out, want) << "byte " << c << " at " << at << " of " << size;
            }
}

TEST(DebugLines, WrittenOnlyWithAPrintStream) {
    TypeTable tt;
    Inner i;
    i.n = 5;
    spicy::rt::printUnitLine("Inner", {true}, &i, tt.of<Inner>()); // no stream: nothing, no crash
    std::ostringstream out;
    setPrintStream(&out);
    spicy::rt::printUnitLine("Inner", {true, false}, &i, tt.of<Inner>());
    setPrintStream(nullptr);
    EXPECT_EQ(out.str(), "***** Inner, True, False, [$n=5]\n");
}

TEST(DebugLines, EachLineFlushedWhenWritten) {
    // Keeps what it is given apart from what has been flushed.
    struct Buffered : std::stringbuf {
        std::string flushed;
        int sync() override {
            flushed = str();
            return 0;
        }
    } buf;
    std::ostream out(&buf);
    TypeTable tt;
    Inner i;
    i.n = 5;
    setPrintStream(&out);
    spicy::rt::printUnitLine("Inner", {}, &i, tt.of<Inner>());
    EXPECT_EQ(buf.flushed, "***** Inner, [$n=5]\n");
    i.n = 6;
    spicy::rt::printUnitLine("Inner", {}, &i, tt.of<Inner>());
    setPrintStream(nullptr);
    EXPECT_EQ(buf.flushed, "***** Inner, [$n=5]\n***** Inner, [$n=6]\n");
}

// A long byte field goes to the print stream a piece at a time, not as one
// copy of its text; the line is the one rendered whole, quotes and escapes
// at the pieces' seams included.
TEST(DebugLines, LongByteFieldsWrittenInPieces) {
    struct Writes : std::stringbuf {
        size_t largest = 0;
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            largest = std::max(largest, static_cast<size_t>(n));
            return std::stringbuf::xsputn(s, n);
        }
    } buf;
    std::ostream out(&buf);
    TypeTable tt;
    Outer o;
    std::string raw(1 << 20, 'a');
    for ( size_t i = 0; i < raw.size(); i += 4093 )
        raw[i] = "\"\\\x00\xff"[i % 4];
    for ( size_t seam = 64 << 10; seam < raw.size(); seam += 64 << 10 )
        raw[seam - 1] = '"';
    o.raw = Bytes(raw);
    o.list = std::vector<Inner>(1);
    setPrintStream(&out);
    spicy::rt::printUnitLine("Outer", {true}, &o, tt.of<Outer>());
    setPrintStream(nullptr);
    EXPECT_EQ(buf.str(), "***** Outer, True, " + render(&o, tt.of<Outer>()) + "\n");
    EXPECT_LT(buf.largest, size_t(1) << 18);
}

namespace {
// An element that writes a debug line of its own as it completes.
struct Item {
    std::optional<uint16_t> n;
    std::optional<hilti::rt::RecoverableFailure> __error;
    static constexpr bool __lines_apart = true;
    HILTI_RT_STRUCT(Item, "Test::Item", n)
};

struct Items {
    std::optional<std::vector<Item>> items;
    std::optional<std::vector<Inner>> others;
    std::optional<hilti::rt::RecoverableFailure> __error;
    HILTI_RT_STRUCT(Items, "Test::Items", items, others)
};
} // namespace

// A list of units that write lines of their own shows in a debug line as
// "[...]", kept or not, with elements or without; other lists, and the
// same list rendered outside a debug line, show their elements.
TEST(DebugLines, ListsOfUnitsWithLinesOfTheirOwnAreNotRepeated) {
    TypeTable tt;
    Items u;
    u.items = std::vector<Item>(2);
    (*u.items)[0].n = 1;
    u.others = std::vector<Inner>(1);
    (*u.others)[0].n = 2;
    std::ostringstream out;
    setPrintStream(&out);
    spicy::rt::printUnitLine("Items", {}, &u, tt.of<Items>());
    u.items->clear();
    std::string line = "***** head, ";
    spicy::rt::writeUnitLine(line, &u, tt.of<Items>());
    setPrintStream(nullptr);
    EXPECT_EQ(out.str(), "***** Items, [$items=[...], $others=[[$n=2]]]\n"
                         "***** head, [$items=[...], $others=[[$n=2]]]\n");
    EXPECT_EQ(render(&u, tt.of<Items>()), "[$items=[], $others=[[$n=2]]]");
    EXPECT_TRUE(tt.of<Item>()->lines_apart);
    EXPECT_FALSE(tt.of<Inner>()->lines_apart);
}

TEST(UnitContext, RefusesAnotherType) {
    TypeTable tt;
    spicy::rt::UnitContext ctx(std::make_shared<Inner>(), tt.of<Inner>());
    EXPECT_NE(ctx.as<Inner>(tt.of<Inner>()), nullptr);
    try {
        ctx.as<Outer>(tt.of<Outer>());
        FAIL();
    } catch ( const spicy::rt::ContextMismatch& e ) {
        EXPECT_STREQ(e.what(), "context mismatch between related units: expected Test::Outer, but got Test::Inner");
    }
}

namespace {
struct Record {
    std::optional<uint8_t> kind;
    std::optional<uint16_t> length;
    std::optional<Color> color;
    std::optional<Color> wide;
    std::optional<Bytes> name;
    std::optional<Bytes> fixed;
    std::optional<Bytes> rest;
    std::optional<hilti::rt::RecoverableFailure> __error;
    HILTI_RT_STRUCT(Record, "Test::Record", kind, length, color, wide, name, fixed, rest)
};

spicy::rt::View parseRecord(Record& r, spicy::rt::View cur) {
    static const RegExp word("[a-z]*");
    return spicy::rt::parseFields(r, cur, &Record::kind, &Record::length, &Record::color,
                                  spicy::rt::enumAs<&Record::wide, uint16_t>(), spicy::rt::match<&Record::name>(word),
                                  spicy::rt::size<&Record::fixed>(2), spicy::rt::rest<&Record::rest>());
}
} // namespace


TEST(FieldSequences, ParseByDeclaredTypesWithTheFixedErrors) {
    std::string good("\x05\x01\x02\x07\x00\x07" "abc9XYtail", 16);
    {
        Stream s(good, true);
        Record r;
        auto after = parseRecord(r, s.view());
        EXPECT_EQ(after.size(), 0u);
        TypeTable tt;
        EXPECT_EQ(render(&r, tt.of<Record>()), "[$kind=5, $length=258, $color=Color::Blue, $wide=Color::Blue, "
                                                 "$name=b\"abc\", $fixed=b\"9X\", $rest=b\"Ytail\"]");
    }
    struct Case {
        size_t cut;
        const char* error;
    } cases[] = {
        {0, "expecting 1 bytes for unpacking value"}, {2, "expecting 2 bytes for unpacking value"},
        {4, "expecting 2 bytes for unpacking value"}, {10, "&size amount not consumed"},
    };
    for ( const auto& c : cases ) {
        Stream s(good.substr(0, c.cut), true);
        Record r;
        try {
            parseRecord(r, s.view());
            ADD_FAILURE() << c.cut;
        } catch ( const spicy::rt::ParseError& e ) {
            EXPECT_STREQ(e.what(), c.error) << c.cut;
        }
    }
    // Delivered byte by byte the same record comes out.
    Stream s;
    Record r;
    Resumable p([&]() -> std::any {
        parseRecord(r, s.view());
        return {};
    });
    p.run();
    for ( char ch : good ) {
        s.append(std::string(1, ch));
        p.resume();
    }
    s.freeze();
    p.resume();
    ASSERT_TRUE(p.isDone());
    EXPECT_EQ(*r.rest, "Ytail");
    EXPECT_EQ(*r.length, 258);

    EXPECT_THROW(spicy::rt::requires_(false), spicy::rt::ParseError);
    try {
        spicy::rt::noMatchingCase();
    } catch ( const spicy::rt::ParseError& e ) {
        EXPECT_STREQ(e.what(), "no matching case in switch statement");
    }
}
