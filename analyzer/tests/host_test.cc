// The module loaded into the host stand-in as the Zeek host loads it: its
// registrations, its parsers driven over one connection with a shared
// context, protocol confirmation and rejection, and the host's conversions
// and event plumbing, and telnet-replay's output of the events.
#include <gtest/gtest.h>

#include <any>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hilti/rt/input_bytes.h"
#include "output.h"
#include "spicy/rt/parser.h"
#include "zeek/spicy/rt.h"
#include "zeekhost/declarations.h"
#include "zeekhost/host.h"

using zeekhost::Host;

namespace {
enum class Kind : int64_t { X = 1, Undef = -1 };

// The largest allocation of the process while `watching` is set.
std::atomic<bool> watching{false};
std::atomic<size_t> largest_allocation{0};
} // namespace

// Out of line, so that each delete pairs with this new.
__attribute__((noinline)) void* operator new(size_t n) {
    if ( watching.load(std::memory_order_relaxed) && n > largest_allocation.load(std::memory_order_relaxed) )
        largest_allocation.store(n, std::memory_order_relaxed);
    if ( void* p = std::malloc(n ? n : 1) )
        return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

template<>
struct hilti::rt::enum_traits<Kind> {
    static constexpr const char* name = "Test::Kind";
    static const std::vector<type_info::Label>& labels() {
        static const std::vector<type_info::Label> l = {{"X", 1}};
        return l;
    }
};

namespace {

class HostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Host::get().loadModule(ANALYZER_MODULE);
        Host::get().start();
    }
};

// A parser of the tests' own, whose parse runs `parse_body` once: what the
// body raises is raised from inside a parse that a zeekhost::Connection
// drives, as the module's events are, with the connection and direction
// the host makes current for it.
std::function<void()> parse_body;

hilti::rt::Resumable runParseBody(hilti::rt::Stream&, const std::optional<hilti::rt::stream::View>&,
                                  const std::optional<spicy::rt::UnitContext>&) {
    hilti::rt::Resumable r([]() -> std::any {
        parse_body();
        return {};
    });
    r.run();
    return r;
}

const zeekhost::AnalyzerInfo& parseBodyAnalyzer() {
    static const zeekhost::AnalyzerInfo analyzer = [] {
        static spicy::rt::Parser parser;
        parser.name = "Test::ParseBody";
        parser.parse1 = &runParseBody;
        spicy::rt::detail::globalState()->parsers.push_back(&parser);
        zeekhost::AnalyzerInfo a;
        a.name = "Test::ParseBody";
        a.parser_orig = a.parser_resp = parser.name;
        return a;
    }();
    return analyzer;
}

// Runs `body` as the parse of one direction of the connection `id`, which
// that direction's first byte starts.
void duringParse(zeekhost::ConnectionId id, bool is_orig, std::function<void()> body) {
    parse_body = std::move(body);
    zeekhost::Connection c(parseBodyAnalyzer(), std::move(id));
    c.on_error = [](bool, const std::string& e) { ADD_FAILURE() << "the parse failed: " << e; };
    c.deliver(is_orig, "x", 1);
    EXPECT_TRUE(c.finished(is_orig));
    parse_body = nullptr;
}

} // namespace

TEST_F(HostTest, ModuleRegistersItsAnalyzerAndParsers) {
    const auto* a = Host::get().analyzer("spicy::Telnet");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->protocol, static_cast<int>(hilti::rt::Protocol::TCP));
    EXPECT_EQ(a->ports, 0u);
    EXPECT_EQ(a->parser_orig, "Telnet::TelnetDataOrig");
    EXPECT_EQ(a->parser_resp, "Telnet::TelnetDataResp");
    EXPECT_EQ(a->replaces, "");
    const std::string scope = a->linker_scope;
    EXPECT_EQ(scope.size(), 16u);
    EXPECT_EQ(scope.find_first_not_of("0123456789abcdef"), std::string::npos);

    for ( const char* name : {"Telnet::TelnetDataOrig", "Telnet::TelnetDataResp"} ) {
        const auto* p = spicy::rt::lookupParser(name);
        ASSERT_NE(p, nullptr) << name;
        EXPECT_EQ(p->linker_scope, scope);
        ASSERT_NE(p->type_info, nullptr);
        EXPECT_EQ(*p->type_info->id, name);
        EXPECT_EQ(p->context_new().typeinfo()->display, "Telnet::StateInfo");
    }
}

TEST_F(HostTest, ConnectionSharesOneContextAndConfirmsPerBlock) {
    std::vector<std::string> seen;
    Host::get().setProtocolSink([&](bool ok, const std::string& reason) {
        bool orig = static_cast<zeek::BoolVal*>(zeek::spicy::rt::current_is_orig().get())->Get();
        seen.push_back(std::string(ok ? "confirm " : "reject ") + (orig ? "T" : "F") + (ok ? "" : " " + reason));
    });
    zeekhost::Connection c(*Host::get().analyzer("spicy::Telnet"), {"127.0.0.1", 1, "127.0.0.2", 23});
    std::vector<std::string> errors;
    c.on_error = [&](bool, const std::string& e) { errors.push_back(e); };
    c.deliver(false, "\xff\xfb\x01", 3);
    c.deliver(true, "\xff\xfd", 2); // suspends inside the control code
    c.deliver(true, "\x01", 1);
    c.deliver(true, "\xff\x20", 2); // no such command
    c.deliver(true, "more", 4);     // ignored after the error
    c.endOfData(true);
    c.endOfData(false);
    Host::get().setProtocolSink({});
    // The responder's block holds the data up to the next command, so it
    // completes only when its stream ends.
    EXPECT_EQ(seen, (std::vector<std::string>{"confirm T", "reject T error while parsing Telnet", "confirm F"}));
    EXPECT_EQ(errors, (std::vector<std::string>{"&requires failed"}));
    EXPECT_TRUE(c.failed(true));
    EXPECT_FALSE(c.failed(false));
    EXPECT_TRUE(c.finished(false));
}

TEST_F(HostTest, EnumConversionKeepsUndefUnderTheLargestValue) {
    zeek::spicy::rt::EnumLabels labels = {{"A", 1}, {"B", 7}, {"Undef", -1}};
    auto t = zeek::spicy::rt::create_enum_type("Test", "Letters", labels);
    zeek::spicy::rt::register_type("Test", "Letters", t);
    EXPECT_EQ(Host::get().lookupType("Test::Letters").get(), t.get());
    auto undef = zeek::spicy::rt::to_val_enum(-1, t);
    EXPECT_EQ(undef->ToString(), "Letters::Undef");
    EXPECT_EQ(static_cast<zeek::EnumVal*>(undef.get())->Get(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(zeek::spicy::rt::to_val_enum(7, t)->ToString(), "Letters::B");
    EXPECT_EQ(zeek::spicy::rt::to_val_enum(68, t)->ToString(), "Letters::<unknown-68>");
    EXPECT_THROW(zeek::spicy::rt::to_val_enum(std::numeric_limits<int64_t>::max(), t), hilti::rt::UsageError);
}

TEST_F(HostTest, ValueConversionsAndMismatches) {
    using namespace zeek;
    using zeek::spicy::rt::to_val;
    auto str = base_type(TYPE_STRING), cnt = base_type(TYPE_COUNT), i = base_type(TYPE_INT), b = base_type(TYPE_BOOL);
    EXPECT_EQ(to_val(hilti::rt::Bytes(std::string("a\x00\xff", 3)), str)->ToString(), "a\\x00\\xff");
    EXPECT_EQ(static_cast<StringVal*>(to_val(hilti::rt::Bytes(std::string("a\x00", 2)), str).get())->Get().size(), 2u);
    EXPECT_EQ(to_val(uint16_t(513), cnt)->ToString(), "513");
    EXPECT_EQ(to_val(uint8_t(5), i)->ToString(), "5");
    EXPECT_EQ(to_val(true, b)->ToString(), "T");
    try {
        to_val(uint16_t(1), str);
        FAIL();
    } catch ( const zeek::spicy::rt::TypeMismatch& e ) {
        EXPECT_STREQ(e.what(), "cannot convert unsigned integer to Zeek type 'string'");
    }
    EXPECT_THROW(to_val(true, cnt), hilti::rt::UsageError);
}

// Converted strings hold their own bytes: they read the same once the
// bytes they came from (a stream's, a field's) are gone, and once many
// other strings have been converted since. Strings that differ in any one
// byte convert to values of their own bytes, whatever their length.
TEST_F(HostTest, ConvertedStringsKeepTheirBytes) {
    using namespace zeek;
    using zeek::spicy::rt::to_val;
    const auto& str = base_type(TYPE_STRING);
    std::vector<std::pair<std::string, ValPtr>> kept;
    for ( size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 40, 100} ) {
        std::string base;
        for ( size_t k = 0; k < n; k++ )
            base += static_cast<char>('a' + k % 26);
        // The bytes as it was, then with each byte changed in turn.
        std::vector<std::string> variants = {base};
        for ( size_t at = 0; at < n; at++ ) {
            variants.push_back(base);
            variants.back()[at] = static_cast<char>(0xff);
        }
        for ( const auto& text : variants ) {
            {
                auto stream = std::make_unique<hilti::rt::Stream>();
                stream->append(text.data(), text.size());
                auto in = hilti::rt::InputBytes::refer(*stream, 0, text.size());
                kept.emplace_back(text, to_val(in, str));
            }
            auto field = std::make_unique<hilti::rt::Bytes>(text);
            kept.emplace_back(text, to_val(*field, str));
            field.reset();
            EXPECT_EQ(static_cast<StringVal*>(kept.back().second.get())->Get(), text) << n;
            EXPECT_EQ(static_cast<StringVal*>(kept[kept.size() - 2].second.get())->Get(), text) << n;
        }
    }
    // Many strings later, every value still reads its own bytes.
    for ( int k = 0; k < 5000; k++ )
        to_val(hilti::rt::Bytes(std::to_string(k * 7919)), str);
    for ( const auto& [text, v] : kept )
        EXPECT_EQ(static_cast<StringVal*>(v.get())->Get(), text);
}

TEST_F(HostTest, DeclarationsGiveHandlersAndParameterTypes) {
    zeek::spicy::rt::export_enum<Kind>("Test", "Kind");
    auto err = zeekhost::declare(R"(
        # a record and two events
        type Test::Pair: record { kind: Test::Kind; value: count; };
        event Test::one(c: connection, is_orig: bool, s: string, k: Test::Kind);
        event Test::two(c: connection, is_orig: bool, pairs: vector of Test::Pair);
    )");
    ASSERT_EQ(err, "");
    auto one = zeek::spicy::rt::internal_handler("Test::one");
    ASSERT_TRUE(one);
    EXPECT_EQ(zeek::spicy::rt::event_arg_type(one, 2)->Tag(), zeek::TYPE_STRING);
    EXPECT_EQ(zeek::spicy::rt::event_arg_type(one, 3)->GetName(), "Test::Kind");
    EXPECT_THROW(zeek::spicy::rt::event_arg_type(one, 4), hilti::rt::UsageError);

    auto two = zeek::spicy::rt::internal_handler("Test::two");
    auto vt = zeek::spicy::rt::event_arg_type(two, 2);
    ASSERT_EQ(vt->Tag(), zeek::TYPE_VECTOR);
    EXPECT_EQ(vt->AsVectorType()->Yield()->AsRecordType()->NumFields(), 2);
    std::vector<std::tuple<Kind, uint8_t>> pairs = {{Kind::X, 241}, {static_cast<Kind>(68), 244}};
    EXPECT_EQ(zeek::spicy::rt::to_val(pairs, vt)->ToString(),
              "[[kind=Kind::X, value=241], [kind=Kind::<unknown-68>, value=244]]");
    EXPECT_EQ(zeek::spicy::rt::to_val(std::vector<std::tuple<Kind, uint8_t>>{}, vt)->ToString(), "[]");
    EXPECT_THROW(zeek::spicy::rt::to_val(pairs, zeek::base_type(zeek::TYPE_STRING)), hilti::rt::UsageError);

    EXPECT_FALSE(zeek::spicy::rt::internal_handler("Test::never_declared"));
    EXPECT_NE(zeekhost::declare("event Broken(c: nosuchtype);"), "");
    EXPECT_NE(zeekhost::declare("something else"), "");
}

TEST_F(HostTest, RaisedEventsReachTheSinkInZeekTextForm) {
    ASSERT_EQ(zeekhost::declare("event Test::three(c: connection, is_orig: bool, s: string, n: count);"), "");
    std::vector<std::string> lines;
    Host::get().setEventSink([&](const zeek::EventHandler& h, const zeek::Args& args) {
        std::string s = h.Name();
        for ( const auto& a : args )
            s += " " + a->ToString();
        lines.push_back(s);
    });
    auto h = zeek::spicy::rt::internal_handler("Test::three");
    zeek::Args args{zeek::make_intrusive<zeek::StringVal>("conn"), zeek::val_mgr->True(),
                    zeek::make_intrusive<zeek::StringVal>("x\r\n"), zeek::val_mgr->Count(3)};
    zeek::spicy::rt::raise_event(h, args);
    args.pop_back();
    EXPECT_THROW(zeek::spicy::rt::raise_event(h, args), hilti::rt::UsageError);
    Host::get().setEventSink({});
    EXPECT_EQ(lines, (std::vector<std::string>{"Test::three conn T x\\x0d\\x0a 3"}));
}

// Errors raised inside the module keep their types in the host.
TEST_F(HostTest, ModuleErrorsAreCaughtByTypeInTheHost) {
    const auto* p = spicy::rt::lookupParser("Telnet::TelnetDataOrig");
    ASSERT_NE(p, nullptr);
    hilti::rt::Stream bad(std::string("\xff\x00", 2), true);
    try {
        p->parse1(bad, {}, p->context_new());
        FAIL();
    } catch ( const spicy::rt::ParseError& e ) {
        EXPECT_STREQ(e.what(), "&requires failed");
    }
    hilti::rt::TypeTable tt;
    spicy::rt::UnitContext other(std::make_shared<bool>(), tt.of<bool>());
    hilti::rt::Stream s("x", true);
    EXPECT_THROW(p->parse1(s, {}, other), spicy::rt::ContextMismatch);
}

// With no handler nothing is converted: a declaration whose types cannot
// take the values changes nothing until the event is handled.
TEST_F(HostTest, RaiseConvertsOnlyForHandledEvents) {
    zeek::spicy::rt::export_enum<Kind>("Test", "Kind");
    const auto& log = Host::get().registrationLog();
    EXPECT_EQ(log[log.size() - 2], "create_enum_type Test::Kind X=1 Undef=-1");
    EXPECT_EQ(log.back(), "register_type Test::Kind");

    ASSERT_EQ(zeekhost::declare("event Test::four(c: connection, is_orig: bool, s: count, k: Test::Kind);", false), "");
    std::vector<std::string> lines;
    Host::get().setEventSink([&](const zeek::EventHandler& h, const zeek::Args& args) {
        std::string s = h.Name();
        for ( const auto& a : args )
            s += " " + a->ToString();
        lines.push_back(s);
    });
    auto h = zeek::spicy::rt::internal_handler("Test::four");
    hilti::rt::Bytes text(std::string("a\x00" "b", 3));
    // Raised by a parse of the responder's side.
    duringParse({"10.1.1.1", 5, "10.1.1.2", 23}, false, [&] {
        zeek::spicy::rt::raise(h, text, Kind::X);
        EXPECT_TRUE(lines.empty());

        ASSERT_EQ(zeekhost::declare("event Test::four(c: connection, is_orig: bool, s: count, k: Test::Kind);"), "");
        EXPECT_THROW(zeek::spicy::rt::raise(h, text, Kind::X), zeek::spicy::rt::TypeMismatch);
        EXPECT_TRUE(lines.empty());

        ASSERT_EQ(zeekhost::declare("event Test::four(c: connection, is_orig: bool, s: string, k: Test::Kind);"), "");
        zeek::spicy::rt::raise(h, text, Kind::X);
        zeek::spicy::rt::raise(h, text, static_cast<Kind>(-1));
    });
    Host::get().setEventSink({});
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Test::four [orig_h=10.1.1.1, orig_p=5/tcp, resp_h=10.1.1.2, resp_p=23/tcp] F a\\x00b Kind::X",
                         "Test::four [orig_h=10.1.1.1, orig_p=5/tcp, resp_h=10.1.1.2, resp_p=23/tcp] F a\\x00b Kind::Undef"}));
}

// A host that takes no events gets no host values: a long string is
// checked against its declared type, and a mismatch still fails, but it is
// not copied into a value that nothing would read.
TEST_F(HostTest, ValuesNoSinkTakesAreNotBuilt) {
    ASSERT_EQ(zeekhost::declare("event Test::five(c: connection, is_orig: bool, s: string, n: count);"), "");
    auto h = zeek::spicy::rt::internal_handler("Test::five");
    // Long enough for a block of its own, short enough to be the
    // allocator's rather than mapped directly, so that it is seen here.
    const size_t size = 512 << 10;
    hilti::rt::Bytes text(std::string(size, 'x'));
    const uint64_t n = 7;
    auto largestWhile = [&](auto&& raise) {
        largest_allocation = 0;
        watching = true;
        raise();
        watching = false;
        return largest_allocation.load();
    };
    // Raised by a parse of the originator's side.
    duringParse({"10.1.1.1", 5, "10.1.1.2", 23}, true, [&] {
        Host::get().setEventSink({});
        EXPECT_LT(largestWhile([&] { zeek::spicy::rt::raise(h, text, n); }), size);
        size_t events = 0;
        Host::get().setEventSink([&](const zeek::EventHandler&, const zeek::Args& args) {
            events++;
            EXPECT_EQ(static_cast<zeek::StringVal*>(args[2].get())->Get().size(), size);
        });
        EXPECT_GE(largestWhile([&] { zeek::spicy::rt::raise(h, text, n); }), size);
        EXPECT_EQ(events, 1u);
        Host::get().setEventSink({});

        for ( const char* wrong : {"event Test::five(c: connection, is_orig: bool, s: count, n: count);",
                                   "event Test::five(c: connection, is_orig: bool, s: string, n: string);"} ) {
            ASSERT_EQ(zeekhost::declare(wrong), "");
            EXPECT_THROW(zeek::spicy::rt::raise(h, text, n), zeek::spicy::rt::TypeMismatch) << wrong;
        }
    });
}

// A connection dropped while its parses wait in the middle of a block
// unwinds them quietly: no rejection, no error.
// A direction whose stream has ended takes no more bytes, whether its
// parse had started or not; the other direction goes on.
TEST_F(HostTest, BytesAfterTheEndOfADirectionAreIgnored) {
    zeekhost::Connection c(*Host::get().analyzer("spicy::Telnet"), {"127.0.0.1", 1, "127.0.0.2", 23});
    std::vector<std::string> errors;
    c.on_error = [&](bool, const std::string& e) { errors.push_back(e); };
    c.endOfData(true); // before any byte of it
    EXPECT_NO_THROW(c.deliver(true, "x", 1));
    c.deliver(false, "\xff\xfd\x18", 3);
    c.endOfData(false); // after a parse had started
    EXPECT_NO_THROW(c.deliver(false, "more", 4));
    EXPECT_EQ(c.stream(true).size(), 0u);
    EXPECT_TRUE(c.finished(true));
    EXPECT_TRUE(c.finished(false));
    EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(HostTest, DroppedConnectionUnwindsSuspendedParses) {
    std::vector<std::string> seen;
    Host::get().setProtocolSink([&](bool ok, const std::string&) { seen.push_back(ok ? "confirm" : "reject"); });
    {
        zeekhost::Connection c(*Host::get().analyzer("spicy::Telnet"), {"127.0.0.1", 1, "127.0.0.2", 23});
        c.on_error = [&](bool, const std::string& e) { seen.push_back("error " + e); };
        c.deliver(true, "\xff\xfa\x18\x00xte", 7);
        c.deliver(false, "some data", 9);
    }
    Host::get().setProtocolSink({});
    EXPECT_TRUE(seen.empty()) << seen.front();
}

// Everything the module registers at load, in call order: the analyzer, the
// 23 event installations, the 16 enumeration types with their labels (each
// list ending with Undef), the version binding, and the build description
// the host reads after loading. The scope differs per build and is checked
// apart.
TEST_F(HostTest, RegistrationMatchesTheGoldenLog) {
    const auto* analyzer = Host::get().analyzer("spicy::Telnet");
    ASSERT_NE(analyzer, nullptr);
    const std::string scope = analyzer->linker_scope;
    ASSERT_FALSE(scope.empty());

    std::vector<std::string> got;
    for ( const auto& l : Host::get().registrationLog() ) {
        std::string line = l;
        if ( auto p = line.find(scope); p != std::string::npos )
            line.replace(p, scope.size(), "<scope>");
        got.push_back(line);
        if ( line.starts_with("library_version") )
            break;
    }
    std::ifstream f(ANALYZER_TEST_DATA "/registration.golden");
    ASSERT_TRUE(f) << "missing golden file";
    std::vector<std::string> golden;
    for ( std::string line; std::getline(f, line); )
        golden.push_back(line);
    EXPECT_EQ(got, golden);
    if ( got != golden && std::getenv("UPDATE") ) {
        std::ofstream out(ANALYZER_TEST_DATA "/registration.golden");
        for ( const auto& l : got )
            out << l << "\n";
    }

    // The handler slots follow the installed names: a handled event
    // declared after the start is seen by its raiser without a new lookup.
    EXPECT_EQ(Host::get().installedEvents().size(), 23u);
}

// An event with a long string is written in pieces as it is described, and
// the output keeps no room for it afterwards; what is written is the text
// the values describe, line for line. The event is raised by a parse that
// the host drives and handed on as telnet-replay hands on every event.
TEST(ReplayOutput, LongLinesAreWrittenInPiecesAndLeaveNoRoomBehind) {
    std::string text(3 << 20, 'x');
    for ( size_t i = 0; i < text.size(); i += 1021 )
        text[i] = "\r\n\\\xff"[i % 4];
    ASSERT_EQ(zeekhost::declare("event Test::data(c: connection, is_orig: bool, data: string);"), "");
    auto h = zeek::spicy::rt::internal_handler("Test::data");

    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    zeek::Args args;
    {
        replay::Output out(false, f);
        Host::get().setEventSink([&](const zeek::EventHandler& handler, const zeek::Args& a) {
            args = a;
            out.event(handler.Name(), a);
        });
        duringParse({"10.0.0.1", 1025, "10.0.0.2", 23}, true,
                    [&] { zeek::spicy::rt::raise(h, hilti::rt::Bytes(text)); });
        Host::get().setEventSink({});
        EXPECT_LE(out.heldBytes(), 2 * replay::Output::piece);
        out.line("after");
        out.flush();
        EXPECT_LE(out.heldBytes(), 2 * replay::Output::piece);
    }
    ASSERT_EQ(args.size(), 3u);
    EXPECT_TRUE(static_cast<zeek::StringVal*>(args[2].get())->Get() == text);
    std::string want = "Test::data";
    for ( size_t i = 0; i < args.size(); i++ ) {
        want += i ? ", " : " ";
        args[i]->Describe(want);
    }
    want += "\nafter\n";
    std::rewind(f);
    std::string got;
    std::array<char, 65536> buf;
    while ( size_t n = std::fread(buf.data(), 1, buf.size(), f) )
        got.append(buf.data(), n);
    std::fclose(f);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);

    replay::Output quiet(true, stdout);
    quiet.event("Test::data", args);
    EXPECT_EQ(quiet.heldBytes(), std::string().capacity());
}
