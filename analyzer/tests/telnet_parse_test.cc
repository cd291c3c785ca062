// The steps the Telnet parsers share: the data hooks (size, payload,
// un-escaped payload), the option and empty productions, the connection
// state rules across both directions, and the entry points' context check.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include "hilti/rt/pool.h"
#include "hilti/rt/render.h"
#include "telnet.h"

using namespace Telnet;

namespace {

std::string hex(std::string_view h) {
    std::string out;
    for ( size_t i = 0; i + 1 < h.size() + 1; ) {
        while ( i < h.size() && h[i] == ' ' )
            i++;
        if ( i >= h.size() )
            break;
        out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

// Runs `f` on a fiber over a complete stream holding `data`.
template<typename F>
void onFrozenStream(const std::string& data, F f) {
    hilti::rt::Stream s(data, true);
    hilti::rt::Resumable r([&]() -> std::any {
        f(s.view());
        return {};
    });
    r.run();
    ASSERT_TRUE(r.isDone());
}

class TelnetParse : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        buildTelnetTypeInfo();
        static bool registered = false;
        if ( ! registered ) {
            registered = true;
            hilti::rt::init();
        }
    }
};

} // namespace

TEST_F(TelnetParse, TelnetDataHooks) {
    struct Case {
        bool plain;
        const char* input;
        uint64_t data_size;
        const char* payload;
        const char* unescaped;
        const char* following;
        bool has_iac;
    } cases[] = {
        {true, "61 62 63 0D 0A 64", 5, "61 62 63 0D 0A", "61 62 63 0D 0A", "64", false},
        {true, "61 FF FF 62", 3, "61 FF FF", "61 FF", "62", false},
        {true, "61 62 FF FB 01", 2, "61 62", "61 62", "FF FB 01", true},
        {true, "FF FF FF FB 01", 2, "FF FF", "FF", "FF FB 01", true},
        {true, "0D 0A 61", 2, "0D 0A", "0D 0A", "61", false},
        {true, "61 FF 0D 0A 62", 3, "61 FF 0D", "61 0D", "0A 62", true},
        {false, "40 0D FF FF 41", 4, "40 0D FF FF", "40 0D FF", "41", false},
        {false, "40 41 FF EF", 2, "40 41", "40 41", "FF EF", true},
    };
    for ( const auto& c : cases ) {
        onFrozenStream(hex(c.input), [&](spicy::rt::View v) {
            TelnetData d;
            d.plain_mode = c.plain;
            auto after = parseTelnetData(d, v);
            EXPECT_EQ(d.data_size, c.data_size) << c.input;
            EXPECT_EQ(d.has_iac, c.has_iac) << c.input;
            EXPECT_EQ(*d.payload, hex(c.payload)) << c.input;
            EXPECT_EQ(d.unescaped_payload, hex(c.unescaped)) << c.input;
            EXPECT_EQ(std::string(after.chars()), hex(c.following)) << c.input;
            EXPECT_EQ(d.start.offset(), 0u);
            EXPECT_EQ(d.data.has_value(), ! c.plain);
            EXPECT_EQ(d.data_no_crlf.has_value(), c.plain);
            EXPECT_EQ(d.crlfs.has_value(), c.plain);
            EXPECT_FALSE(d.__position_update) << "requests are cleared";
        });
    }
}

TEST_F(TelnetParse, OptionAndEmptyProductions) {
    struct Case {
        const char* input;
        TelnetCode code;
        std::optional<int64_t> will, wont, do_, dont;
        int64_t option_code;
        size_t consumed;
    } cases[] = {
        {"FF FB 18", TelnetCode::WILL, 24, {}, {}, {}, 24, 3},
        {"FF FC 00", TelnetCode::WONT, {}, 0, {}, {}, 0, 3},
        {"FF FD C8", TelnetCode::DO, {}, {}, 200, {}, 200, 3},
        {"FF FE FF", TelnetCode::DONT, {}, {}, {}, 255, 255, 3},
        {"FF F1", TelnetCode::NOP, {}, {}, {}, {}, -1, 2},
        {"FF EF 41", TelnetCode::EndOfRecord, {}, {}, {}, {}, -1, 2},
        // EOF, SUSP and ABORT (RFC 1184): commands without an option and
        // without a label.
        {"FF EC 41", static_cast<TelnetCode>(236), {}, {}, {}, {}, -1, 2},
        {"FF ED", static_cast<TelnetCode>(237), {}, {}, {}, {}, -1, 2},
        {"FF EE FF", static_cast<TelnetCode>(238), {}, {}, {}, {}, -1, 2},
    };
    auto opt = [](const Opt<TelnetOptionCode>& o) -> std::optional<int64_t> {
        if ( ! o )
            return {};
        return static_cast<int64_t>(*o);
    };
    for ( const auto& c : cases ) {
        onFrozenStream(hex(c.input), [&](spicy::rt::View v) {
            StateInfo state;
            TelnetControlCode cc;
            auto after = parseTelnetControlCode(cc, v, state);
            EXPECT_EQ(*cc.code, c.code) << c.input;
            EXPECT_EQ(opt(cc.will), c.will) << c.input;
            EXPECT_EQ(opt(cc.wont), c.wont) << c.input;
            EXPECT_EQ(opt(cc.do_), c.do_) << c.input;
            EXPECT_EQ(opt(cc.dont), c.dont) << c.input;
            EXPECT_EQ(static_cast<int64_t>(cc.option_code), c.option_code) << c.input;
            EXPECT_EQ(after.offset(), c.consumed) << c.input;
        });
    }
}

TEST_F(TelnetParse, ControlCodeFailures) {
    struct Case {
        const char* input;
        const char* error;
    } cases[] = {
        {"FF FB", "expecting 1 bytes for unpacking value"},
        {"FF 00", "&requires failed"},
        {"FF EB", "&requires failed"},
        {"FF FF", "&requires failed"},
        {"FF", "expecting 1 bytes for unpacking value"},
    };
    for ( const auto& c : cases ) {
        onFrozenStream(hex(c.input), [&](spicy::rt::View v) {
            StateInfo state;
            TelnetControlCode cc;
            try {
                parseTelnetControlCode(cc, v, state);
                ADD_FAILURE() << c.input;
            } catch ( const spicy::rt::ParseError& e ) {
                EXPECT_STREQ(e.what(), c.error) << c.input;
            }
            EXPECT_EQ(cc.option_code, TelnetOptionCode::Undef);
            EXPECT_FALSE(cc.will);
        });
    }
}

namespace {

struct Flags {
    bool do_eor, do_binary, terminal_type, tn3270, tn3270e;
    bool operator==(const Flags&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Flags& f) {
    return o << f.do_eor << f.do_binary << f.terminal_type << f.tn3270 << f.tn3270e;
}

// Drives both public parsers of one connection with one shared context, the
// way the host does.
struct ConnectionDriver {
    spicy::rt::UnitContext ctx = createStateInfoContext();
    hilti::rt::Stream orig, resp;
    std::optional<hilti::rt::Resumable> po, pr;

    void send(bool is_orig, const std::string& data) {
        auto& s = is_orig ? orig : resp;
        auto& p = is_orig ? po : pr;
        s.append(data);
        if ( ! p )
            p = (is_orig ? parserTelnetDataOrig() : parserTelnetDataResp()).parse1(s, {}, ctx);
        else
            p->resume();
    }

    Flags flags() const {
        auto& s = *std::static_pointer_cast<StateInfo>(ctx.object());
        return {s.do_eor, s.do_binary, s.terminal_type, s.tn3270, s.tn3270e};
    }
};

} // namespace

TEST_F(TelnetParse, StateFlagRules) {
    const std::string will_eor = hex("FF FB 19"), will_bin = hex("FF FB 00"), tt = hex("FF FA 18 00") + "IBM-3278-2" + hex("FF F0");
    struct Step {
        bool is_orig;
        std::string data;
        Flags after;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"server EOR and BINARY, client terminal type",
         {{false, will_eor, {true, false, false, false, false}},
          {false, will_bin, {true, true, false, false, false}},
          {true, tt, {true, true, true, true, false}}}},
        {"terminal type first, then the options from the client",
         {{true, tt, {false, false, true, false, false}},
          {true, will_bin, {false, true, true, false, false}},
          {true, will_eor, {true, true, true, true, false}}}},
        {"WONT BINARY clears binary and tn3270 only",
         {{false, will_eor + will_bin, {true, true, false, false, false}},
          {true, tt, {true, true, true, true, false}},
          {false, hex("FF FC 00"), {true, false, true, false, false}},
          {false, hex("FF FC 19"), {false, false, true, false, false}}}},
        {"DO and DONT of other options change nothing",
         {{true, hex("FF FD 19 FF FE 00 FF FD 28"), {false, false, false, false, false}}}},
        // Refusing TN3270E afterwards (from either side) falls back to TN3270.
        {"WONT TN3270E clears tn3270e",
         {{false, hex("FF FB 28"), {false, false, false, false, true}},
          {true, hex("FF FC 28"), {false, false, false, false, false}}}},
        {"DONT TN3270E clears tn3270e set by a sub-option",
         {{true, hex("FF FA 28 08 02 FF F0"), {false, false, false, false, true}},
          {false, hex("FF FE 28"), {false, false, false, false, false}},
          {false, hex("FF FB 28"), {false, false, false, false, true}}}},
        {"SB TN3270E sets tn3270e",
         {{true, hex("FF FA 28 08 02 FF F0"), {false, false, false, false, true}}}},
    };
    for ( const auto& c : cases ) {
        ConnectionDriver d;
        EXPECT_EQ(d.flags(), (Flags{false, false, false, false, false})) << c.name;
        int i = 0;
        for ( const auto& s : c.steps ) {
            d.send(s.is_orig, s.data);
            EXPECT_EQ(d.flags(), s.after) << c.name << " step " << i++;
        }
    }
}

TEST_F(TelnetParse, TerminalTypeFlagHoldsThroughLaterControlCodes) {
    StateInfo s;
    updateStateAfterTerminalType(s);
    TelnetControlCode nop;
    nop.code = TelnetCode::NOP;
    updateStateAfterControlCode(s, nop);
    EXPECT_TRUE(s.terminal_type);
    EXPECT_FALSE(s.tn3270);
}

// The host's block after its end of record waits for data when the
// terminal leaves TN3270E (WONT or DONT TN3270E) or TN3270 (WONT BINARY):
// the host's text after that is plain Telnet, one data line, as when it
// comes in a block of its own behind an IAC NOP, and in any pieces; the
// record in front of it is read as a record.
TEST_F(TelnetParse, HostTextAfterTheTerminalLeavesRecordModeIsData) {
    using Steps = std::vector<std::pair<bool, std::string>>;
    const Steps tn3270e = {
        {false, hex("FF FD 28")},
        {true, hex("FF FB 28")},
        {false, hex("FF FA 28 08 02 FF F0")},
        {true, hex("FF FA 28 02 07") + "IBM-3278-2-E" + hex("FF F0")},
        {false, hex("FF FA 28 02 04") + "IBM-3278-2-E" + hex("01") + "TERM0001" + hex("FF F0")},
        {false, hex("00 00 00 00 01 F5 C3 11 40 40 C8 C5 FF EF")},
    };
    const Steps tn3270 = {
        {false, hex("FF FB 19 FF FB 00 FF FD 18")},
        {true, hex("FF FB 19 FF FB 00") + hex("FF FA 18 00") + "IBM-3278-2" + hex("FF F0")},
        {false, hex("F5 C3 11 40 40 C8 C5 FF EF")},
    };
    struct Case {
        const char* name;
        const Steps& before;
        std::string refusal;
    } cases[] = {
        {"WONT TN3270E", tn3270e, hex("FF FC 28")},
        {"DONT TN3270E", tn3270e, hex("FF FE 28")},
        {"WONT BINARY", tn3270, hex("FF FC 00")},
    };
    const std::string text = "plain text\r\n" + hex("FF EF");
    auto run = [&](const Case& c, const std::string& host_text, bool bytewise) {
        Steps steps = c.before;
        steps.emplace_back(true, c.refusal);
        steps.emplace_back(false, host_text);
        std::ostringstream out;
        hilti::rt::setPrintStream(&out);
        ConnectionDriver d;
        for ( const auto& [is_orig, data] : steps )
            for ( size_t i = 0; i < data.size(); i += bytewise ? 1 : data.size() )
                d.send(is_orig, data.substr(i, bytewise ? 1 : data.size()));
        hilti::rt::setPrintStream(nullptr);
        std::vector<std::string> seen;
        std::istringstream lines(out.str());
        for ( std::string line; std::getline(lines, line); ) {
            if ( line.starts_with("***** TN3270RespMessage, ") )
                seen.push_back("record");
            if ( line.starts_with("***** TelnetData, False, ") ) {
                auto at = line.find("$unescaped_payload=");
                seen.push_back(line.substr(at, line.find(", $", at) - at));
            }
        }
        return seen;
    };
    const std::vector<std::string> want = {"record", "$unescaped_payload=b\"plain text\\x0d\\x0a\""};
    for ( const auto& c : cases ) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c, text, false), want);
        EXPECT_EQ(run(c, text, true), want);
        EXPECT_EQ(run(c, hex("FF F1") + text, false), want) << "behind a NOP";
    }
}

TEST_F(TelnetParse, EntryPointsCheckTheContext) {
    hilti::rt::Stream s("abc", true);
    spicy::rt::UnitContext wrong(std::make_shared<TelnetData>(), typeOf<TelnetData>());
    try {
        parserTelnetDataOrig().parse1(s, {}, wrong);
        FAIL();
    } catch ( const spicy::rt::ContextMismatch& e ) {
        EXPECT_STREQ(e.what(),
                     "context mismatch between related units: expected Telnet::StateInfo, but got Telnet::TelnetData");
    }

    // Without a context a parse keeps its state to itself.
    hilti::rt::Stream a(hex("FF FB 00"), true);
    spicy::rt::ParsedUnit handle;
    auto r = parserTelnetDataResp().parse3(handle, a, {}, {});
    ASSERT_TRUE(r.isDone());
    auto& unit = handle.get<TelnetDataResp>();
    EXPECT_EQ(unit.blocks->size(), 1u);
    EXPECT_FALSE(unit.__context) << "the context is released when the parse ends";

    // parse2 twice into one unit appends the blocks.
    using P2 = hilti::rt::Resumable(hilti::rt::ValueReference<TelnetDataOrig>&, hilti::rt::Stream&,
                                    const std::optional<spicy::rt::View>&, const std::optional<spicy::rt::UnitContext>&);
    auto* p2 = parserTelnetDataOrig().parse2.as<P2>();
    ASSERT_NE(p2, nullptr);
    auto u = hilti::rt::ValueReference<TelnetDataOrig>::make();
    hilti::rt::Stream b(hex("FF F1 FF F1"), true), c(hex("FF F1"), true);
    p2(u, b, {}, {});
    p2(u, c, {}, {});
    EXPECT_EQ(u->blocks->size(), 3u);
}

TEST_F(TelnetParse, ParsersAreRegisteredAtRuntimeStart) {
    const auto* o = spicy::rt::lookupParser("Telnet::TelnetDataOrig");
    const auto* r = spicy::rt::lookupParser("Telnet::TelnetDataResp");
    ASSERT_NE(o, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(o->type_info, typeOf<TelnetDataOrig>());
    EXPECT_EQ(o->linker_scope, buildScope);
    EXPECT_EQ(o->linker_scope.size(), 16u);
    EXPECT_EQ(o->linker_scope.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(o->is_public);
    EXPECT_EQ(o->context_new().typeinfo(), typeOf<StateInfo>());
    auto& parsers = spicy::rt::parsers();
    EXPECT_LT(std::find(parsers.begin(), parsers.end(), o), std::find(parsers.begin(), parsers.end(), r));
}

// A long connection through parse1 holds neither its finished blocks nor the
// bytes in front of them; parse2 keeps every block and leaves the stream
// whole.
TEST_F(TelnetParse, Parse1StaysBoundedOnLongStreams) {
    std::string chunk;
    for ( int i = 0; i < 64; i++ )
        chunk += "a line of terminal output\r\n" + hex("FF F1");
    const size_t rounds = 4096; // about 7 MiB in all
    auto ctx = createStateInfoContext();

    hilti::rt::Stream s;
    auto r = parserTelnetDataOrig().parse1(s, {}, ctx);
    uint64_t peak = 0;
    for ( size_t i = 0; i < rounds; i++ ) {
        s.append(chunk);
        r.resume();
        peak = std::max(peak, s.size());
    }
    s.freeze();
    r.resume();
    ASSERT_TRUE(r.isDone());
    EXPECT_LT(peak, 3u << 20) << "bytes in front of finished blocks stay in the stream";
    EXPECT_GT(s.beginOffset(), 0u);

    using P2 = hilti::rt::Resumable(hilti::rt::ValueReference<TelnetDataOrig>&, hilti::rt::Stream&,
                                    const std::optional<spicy::rt::View>&, const std::optional<spicy::rt::UnitContext>&);
    auto u = hilti::rt::ValueReference<TelnetDataOrig>::make();
    hilti::rt::Stream k;
    auto r2 = parserTelnetDataOrig().parse2.as<P2>()(u, k, {}, createStateInfoContext());
    for ( size_t i = 0; i < 16; i++ ) {
        k.append(chunk);
        r2.resume();
    }
    k.freeze();
    r2.resume();
    ASSERT_TRUE(r2.isDone());
    EXPECT_EQ(u->blocks->size(), 16u * 64 + 1); // each NOP block holds the line after it
    EXPECT_EQ(k.beginOffset(), 0u);
}

namespace {

// Text lines of `width` characters and CR LF, no 0xFF among them.
std::string textLines(size_t size, size_t width) {
    std::string line(width, 'q');
    for ( size_t i = 0; i < width; i++ )
        line[i] = static_cast<char>(0x20 + (i * 7) % 0x5f);
    line += "\r\n";
    std::string s;
    while ( s.size() < size )
        s += line;
    return s;
}

// One direction of a connection driven through parse1 as the host drives
// it, delivered in pieces.
struct Direction {
    spicy::rt::UnitContext ctx = createStateInfoContext();
    hilti::rt::Stream s;
    hilti::rt::Resumable r = parserTelnetDataResp().parse1(s, {}, ctx);
    void send(const std::string& data, size_t piece = 64 << 10) {
        for ( size_t i = 0; i < data.size(); i += piece ) {
            s.append(data.data() + i, std::min(piece, data.size() - i));
            r.resume();
        }
    }
};

int64_t poolBytes() { return static_cast<int64_t>(hilti::rt::detail::poolBytesInUse()); }

} // namespace

// Debug lines written nowhere: a parse that someone watches.
struct Watched {
    std::ostream nowhere{nullptr};
    Watched() { hilti::rt::setPrintStream(&nowhere); }
    ~Watched() { hilti::rt::setPrintStream(nullptr); }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
};

// After a block of many lines the connection holds what it held before:
// the element storage handed to the next block and the stream's buffer are
// small again, through any number of short blocks. Lines that nothing
// watches (no debug line, no handler) are not held at all, also where a
// line early in the block holds an escaped 0xFF (as a server sends a file
// with such a byte), which takes the block's data out of the input.
TEST_F(TelnetParse, MemoryFallsBackAfterALargeBlock) {
    for ( bool watched : {true, false} )
        for ( bool escaped : {false, true} ) {
            SCOPED_TRACE(watched ? "watched" : "unwatched");
            SCOPED_TRACE(escaped ? "an escaped 0xFF in the block's first line" : "no 0xFF in the block");
            std::optional<Watched> w;
            if ( watched )
                w.emplace();
            Direction d;
            std::string shorts;
            for ( int i = 0; i < 64; i++ )
                shorts += textLines(200, 80) + hex("FF F1");
            d.send(hex("FF FB 01 FF FB 03"));
            d.send(shorts);
            int64_t before = poolBytes();
            if ( escaped )
                d.send("a line with " + hex("FF FF") + " in it\r\n");
            d.send(textLines(4 << 20, 80));
            if ( watched )
                EXPECT_GT(poolBytes() - before, 1 << 20) << "the large block's elements are held while it lasts";
            else
                EXPECT_LT(poolBytes() - before, 64 << 10) << "no element is held for lines nothing watches";
            d.send(hex("FF F1"));
            for ( int k = 0; k < 100; k++ )
                d.send(shorts);
            EXPECT_LT(poolBytes() - before, 256 << 10);
            EXPECT_LT(d.s.capacity(), 1u << 20);
            EXPECT_FALSE(d.r.isDone());
        }
}

// A block of long lines without an IAC holds no copy of its bytes: its
// elements' byte fields and `data_unescaped` are stretches of the stream,
// so what it holds beside the stream is the element list alone.
TEST_F(TelnetParse, LongBlockHoldsNoCopiesOfItsBytes) {
    struct Case {
        size_t width;
        double most; // pool bytes per block byte while the block lasts
    } cases[] = {{1000, 0.5}, {80, 4.0}};
    Watched w;
    for ( const auto& c : cases ) {
        Direction d;
        d.send(hex("FF FB 01 FF FB 03"));
        int64_t before = poolBytes();
        auto text = textLines(4 << 20, c.width);
        d.send(text);
        double held = static_cast<double>(poolBytes() - before) / static_cast<double>(text.size());
        EXPECT_LT(held, c.most) << c.width;
        EXPECT_GE(d.s.size(), text.size()) << "the block keeps its input";
        d.send(hex("FF F1"));
        EXPECT_LT(poolBytes() - before, 256 << 10) << c.width;
    }
}

// Units that outlive their input (parse2 and parse3 hand them to the
// caller, who may drop the stream first) hold their bytes themselves, the
// texts of sub-option bodies among them; the blocks read the same after the
// stream is gone.
TEST_F(TelnetParse, KeptBlocksOutliveTheirStream) {
    using P2 = hilti::rt::Resumable(hilti::rt::ValueReference<TelnetDataOrig>&, hilti::rt::Stream&,
                                    const std::optional<spicy::rt::View>&, const std::optional<spicy::rt::UnitContext>&);
    auto u = hilti::rt::ValueReference<TelnetDataOrig>::make();
    std::string rendered_live;
    {
        auto s = std::make_unique<hilti::rt::Stream>();
        auto r = parserTelnetDataOrig().parse2.as<P2>()(u, *s, {}, createStateInfoContext());
        std::string input = hex("FF FB 01") + "ls -l\r\n" + hex("FF FF") + "x\r\n" + hex("FF F1") + "done\r\n" +
                            hex("FF FA 18 00") + "vt" + hex("FF FF") + "100" + hex("FF F0") + hex("FF FA 1F 00 50 00 18 FF F0") +
                            hex("FF FA 28 02 07") + "IBM-3278-2-E" + hex("01") + "LU1" + hex("FF F0") +
                            hex("FF FA 28 03 07 00 02 FF F0") + hex("FF FA 27 00 00") + "USER" + hex("FF F0");
        for ( char ch : input ) {
            s->append(&ch, 1);
            r.resume();
        }
        s->freeze();
        r.resume();
        ASSERT_TRUE(r.isDone());
        rendered_live = hilti::rt::render(&*u, typeOf<TelnetDataOrig>());
    }
    ASSERT_EQ(u->blocks->size(), 7u);
    for ( const auto& b : *u->blocks ) {
        EXPECT_FALSE(b.data_unescaped.refers());
        for ( const auto& e : *b.data )
            EXPECT_FALSE(e.payload->refers() || e.unescaped_payload.refers() || e.ffs->refers());
    }
    const auto& d = *(*u->blocks)[0].data;
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(*d[0].payload, "ls -l\r\n");
    EXPECT_EQ(d[1].unescaped_payload, hex("FF"));
    EXPECT_EQ((*u->blocks)[0].data_unescaped, "ls -l\r\n" + hex("FF") + "x\r\n");
    auto sb = [&](size_t i) -> const TelnetSubOption& { return **(*(*u->blocks)[i].code)->sb; };
    EXPECT_EQ(*(*sb(2).terminal_type)->payload, "vt" + hex("FF") + "100");
    EXPECT_EQ(*sb(3).payload, hex("00 50 00 18"));
    const auto& device = **(*sb(4).tn3270e)->dev_request;
    EXPECT_EQ(*device.device_type, "IBM-3278-2-E");
    EXPECT_EQ(*device.connect_resource, "LU1");
    EXPECT_EQ(*(*sb(5).tn3270e)->functions, hex("00 02"));
    EXPECT_EQ(*(*sb(6).new_environ_option)->payload, hex("00") + "USER");
    for ( const InBytes* f : std::initializer_list<const InBytes*>{
              &*(*sb(2).terminal_type)->payload, &*sb(3).payload, &*device.device_type, &*device.connect_resource,
              &*(*sb(5).tn3270e)->functions, &*(*sb(6).new_environ_option)->payload} )
        EXPECT_FALSE(f->refers()) << f->str();
    EXPECT_EQ(hilti::rt::render(&*u, typeOf<TelnetDataOrig>()), rendered_live);
}

// A TN3270 record holds its bytes once: the byte fields of its header,
// message, orders and character data refer into them, also through the
// inputs made of a payload or a message's data, and read the same once the
// input the record came from is gone.
TEST_F(TelnetParse, TN3270RecordsHoldTheirBytesOnce) {
    struct Case {
        const char* name;
        bool is_orig, tn3270e;
        std::string record;
    } cases[] = {
        {"host screen", false, false, hex("F5 C3 11 40 40 1D 60 C1 C2 C3 29 02 C0 60 42 F2 13 00 C4 3C 40 40 5C")},
        {"terminal reply in a TN3270E header", true, true, hex("00 00 00 00 01 7D 5B 60 11 5B 5F C1 C2 C3")},
        {"host screen in a TN3270E header", false, true, hex("00 00 00 00 02 F1 C3 C1 12 40 40 C2 08 AD")},
    };
    for ( const auto& c : cases ) {
        SCOPED_TRACE(c.name);
        StateInfo state;
        state.tn3270 = true;
        state.tn3270e = c.tn3270e;
        auto t = hilti::rt::ValueReference<TN3270>::make();
        t->is_orig = c.is_orig;
        std::string live;
        {
            auto s = std::make_unique<hilti::rt::Stream>(c.record, true);
            hilti::rt::Resumable r([&]() -> std::any {
                parseTN3270(*t, s->view(), state);
                return {};
            });
            r.run();
            ASSERT_TRUE(r.isDone());
            live = hilti::rt::render(&*t, typeOf<TN3270>());
        }
        ASSERT_TRUE(t->data);
        EXPECT_EQ(*t->data, c.record);
        EXPECT_FALSE(t->data->refers());

        const TN3270OrigMessage* orig = nullptr;
        const TN3270RespMessage* resp = nullptr;
        const TN3270E_Header* header = nullptr;
        if ( c.is_orig ) {
            ASSERT_EQ(t->orig->size(), 1u);
            const auto& r = (*t->orig)[0];
            header = r.tn3270e ? &**r.tn3270e : nullptr;
            orig = header ? &**header->data_3270_orig : &**r.tn3270;
        }
        else {
            ASSERT_EQ(t->resp->size(), 1u);
            const auto& r = (*t->resp)[0];
            header = r.tn3270e ? &**r.tn3270e : nullptr;
            resp = header ? &**header->data_3270_resp : &**r.tn3270;
        }
        EXPECT_EQ(header != nullptr, c.tn3270e);
        std::vector<const InBytes*> fields;
        if ( header )
            fields.push_back(&*header->payload);
        fields.push_back(orig ? &*orig->data : &*resp->data);
        const auto& orders = orig ? *orig->orders : *(*resp->w)->orders;
        ASSERT_FALSE(orders.empty());
        for ( const auto& d : orders )
            fields.push_back(d.order ? &*(*d.order)->order : &*(*d.data)->data);
        for ( const auto* f : fields ) {
            EXPECT_TRUE(f->refers()) << f->str();
            EXPECT_EQ(f->stream(), &*t->__input);
            EXPECT_EQ(c.record.find(f->view()), f->offset()) << f->str();
        }
        EXPECT_EQ(hilti::rt::render(&*t, typeOf<TN3270>()), live);
    }
}

// Each order of a host screen with its operands cut short fails with its
// field's error; the units completed before it keep their debug lines.
TEST_F(TelnetParse, TN3270OrdersCutShortFailAsTheirFields) {
    struct Case {
        const char* name;
        const char* orders; // after an Erase/Write and its WCC
        const char* error;  // "" when the screen parses
        size_t lines;       // debug lines written
    } cases[] = {
        {"SBA without its address", "11 40", "expecting 2 bytes for unpacking value", 0},
        {"SF without its attribute", "1D", "expecting 1 bytes for unpacking value", 0},
        {"SA without its value", "28 42", "expecting 1 bytes for unpacking value", 0},
        {"SFE without its count", "29", "expecting 1 bytes for unpacking value", 0},
        {"SFE with one of two pairs", "29 02 C0 60 42", "expecting 1 bytes for unpacking value", 1},
        {"MF with half a pair", "2C 01 41", "expecting 1 bytes for unpacking value", 0},
        {"RA without its character", "3C 40 40", "expecting 1 bytes for unpacking value", 0},
        {"EUA with half an address", "12 40", "expecting 2 bytes for unpacking value", 0},
        {"GE without its character", "08", "expecting 1 bytes for unpacking value", 0},
        {"a code without a case", "01", "no matching case in switch statement", 0},
        {"a format control and an IC", "C1 0C 13", "", 5},
        {"character data, then an SBA cut short", "C1 C2 11 40", "expecting 2 bytes for unpacking value", 1},
    };
    for ( const auto& c : cases ) {
        SCOPED_TRACE(c.name);
        StateInfo state;
        state.tn3270 = true;
        TN3270 t;
        std::ostringstream out;
        std::string error;
        onFrozenStream(hex(std::string("F5 C3 ") + c.orders), [&](View v) {
            hilti::rt::setPrintStream(&out);
            try {
                parseTN3270(t, v, state);
            } catch ( const std::exception& e ) {
                error = e.what();
            }
            hilti::rt::setPrintStream(nullptr);
        });
        EXPECT_EQ(error, c.error);
        std::string printed = out.str();
        EXPECT_EQ(static_cast<size_t>(std::count(printed.begin(), printed.end(), '\n')), c.lines) << printed;
    }
}

// Random sessions (text lines, escaped 0xFF, commands, sub-options, long
// blocks, and TN3270 records once negotiated) through parse1, whole and in
// random pieces: the fields that refer into the stream are read (rendered
// into the debug lines, and re-parsed as TN3270 records) after later pieces
// have moved the stream's bytes, and the lines come out the same.
TEST_F(TelnetParse, RandomSessionsReadTheSameInAnyPieces) {
    const std::string pieces[] = {
        "ls -l\r\n", "a longer line of terminal output that goes on for a while\r\n", hex("FF FF") + "x\r\n",
        hex("FF F1"), hex("FF FB 01"), hex("FF FA 18 00") + "vt100" + hex("FF F0"), hex("00 0D 0A"),
        hex("FF FA 27 00 00") + "USER" + hex("01") + "ops" + hex("FF F0"), hex("61 FF 0D 0A"),
        hex("FF FA 1F 00 50 00 18 FF F0"),
    };
    const std::string tn3270 = hex("FF FB 19 FF FB 00 FF FA 18 00") + "IBM-3278-2" + hex("FF F0");
    const std::string records[] = {hex("F5 C3 11 40 40 1D 60 C1 C2 C3 FF EF"), hex("7D 5B 60 11 5B 5F C1 FF FF C2 FF EF"),
                                   hex("F3 00 05 01 02 02 FF EF")};
    std::mt19937 rng(33);
    for ( int round = 0; round < 24; round++ ) {
        std::string input;
        bool mode3270 = round % 3 == 2;
        if ( mode3270 )
            input = tn3270;
        size_t n = 20 + rng() % 200;
        for ( size_t i = 0; i < n; i++ ) {
            if ( mode3270 && rng() % 2 )
                input += records[rng() % std::size(records)];
            else if ( ! mode3270 && rng() % 50 == 0 )
                input += textLines(16 << 10, 20 + rng() % 100); // a long block
            else if ( ! mode3270 )
                input += pieces[rng() % std::size(pieces)];
        }
        auto run = [&](bool split) {
            std::ostringstream out;
            hilti::rt::setPrintStream(&out);
            Direction d;
            try {
                for ( size_t i = 0; i < input.size(); ) {
                    size_t k = split ? 1 + rng() % (rng() % 4 ? 7 : 5000) : input.size();
                    k = std::min(k, input.size() - i);
                    d.s.append(input.data() + i, k);
                    d.r.resume();
                    i += k;
                }
                d.s.freeze();
                d.r.resume();
            } catch ( const std::exception& e ) {
                out << "error: " << e.what() << "\n";
            }
            hilti::rt::setPrintStream(nullptr);
            EXPECT_TRUE(d.r.isDone());
            return out.str();
        };
        auto whole = run(false);
        EXPECT_NE(whole.find("*****"), std::string::npos);
        EXPECT_EQ(run(true), whole) << "round " << round;
    }
}

// Random 3270 records, biased towards the bytes that steer the parse (AIDs,
// command codes, order codes, structured-field lengths and types), on both
// sides and in both modes: every record either parses or fails with one of
// the parsers' own errors, and nothing else happens.
TEST_F(TelnetParse, RandomTN3270RecordsFailOnlyWithTheirErrors) {
    const std::set<std::string> known = {
        "expecting 1 bytes for unpacking value", "expecting 2 bytes for unpacking value",
        "&size amount not consumed",             "integer overflow",
        "no matching case in switch statement",  "loop body did not change input position, possible infinite loop"};
    const uint8_t steer[] = {0x00, 0x01, 0x02, 0x05, 0x08, 0x0C, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x1C,
                             0x1D, 0x28, 0x29, 0x2C, 0x3C, 0x3F, 0x40, 0x6D, 0x6F, 0x7D, 0x81, 0x88,
                             0xC1, 0xF1, 0xF3, 0xF5, 0xFF};
    std::mt19937 rng(7);
    size_t parsed = 0, failed = 0;
    for ( int i = 0; i < 20000; i++ ) {
        std::string rec;
        size_t n = 1 + rng() % 40;
        for ( size_t k = 0; k < n; k++ )
            rec += static_cast<char>(rng() % 3 ? steer[rng() % sizeof(steer)] : rng() % 256);
        StateInfo state;
        state.tn3270 = true;
        state.tn3270e = i % 2 == 1;
        TN3270 t;
        t.is_orig = i % 4 < 2;
        onFrozenStream(rec, [&](View v) {
            try {
                parseTN3270(t, v, state);
                parsed++;
            } catch ( const std::exception& e ) {
                EXPECT_TRUE(known.count(e.what())) << e.what();
                failed++;
            }
        });
    }
    EXPECT_GT(parsed, 1000u);
    EXPECT_GT(failed, 1000u);
}

// A record its caller drops keeps none of its orders and structured
// fields, handing each on as it completes: random records (host screens,
// terminal replies, 3270DS structured fields and a terminal's structured
// fields, in both modes) parse or fail there exactly as they do when the
// record is kept, and write the same debug lines.
TEST_F(TelnetParse, DroppedTN3270RecordsReadAsKeptOnes) {
    const uint8_t steer[] = {0x00, 0x01, 0x02, 0x05, 0x08, 0x0C, 0x0F, 0x11, 0x12, 0x13, 0x1C, 0x1D,
                             0x28, 0x29, 0x2C, 0x3C, 0x3F, 0x40, 0x7D, 0xC1, 0xF1, 0xF5, 0xFF};
    // Heads that lead into an order list: an Erase/Write with its WCC, a
    // terminal reply with its cursor, and a Write Structured Field holding
    // an Outbound 3270DS (partition, Erase/Write, WCC) whose length covers
    // the rest; and a terminal's structured fields, with what follows.
    const std::string heads[] = {hex("F5 C3"), hex("7D 5B 60"), hex("F3"), hex("88 00 05 81 80")};
    std::mt19937 rng(11);
    auto parse = [](const std::string& rec, bool is_orig, bool tn3270e, bool unseen, std::ostream* print) {
        StateInfo state;
        state.tn3270 = true;
        state.tn3270e = tn3270e;
        TN3270 t;
        t.is_orig = is_orig;
        t.dropped = unseen;
        std::string outcome = "parsed";
        onFrozenStream(rec, [&](View v) {
            hilti::rt::setPrintStream(print);
            try {
                parseTN3270(t, v, state);
            } catch ( const std::exception& e ) {
                outcome = e.what();
            }
            hilti::rt::setPrintStream(nullptr);
        });
        return outcome;
    };
    std::set<std::string> outcomes;
    for ( int i = 0; i < 6000; i++ ) {
        size_t h = rng() % std::size(heads);
        std::string body;
        size_t n = rng() % 40;
        for ( size_t k = 0; k < n; k++ )
            body += static_cast<char>(rng() % 3 ? steer[rng() % sizeof(steer)] : rng() % 256);
        std::string rec = heads[h];
        if ( h == 2 ) {
            size_t len = body.size() + 6;
            rec += static_cast<char>(len >> 8);
            rec += static_cast<char>(len & 0xff);
            rec += hex("40 00 F5 C3");
            rec += body;
        }
        else
            rec += body;
        bool is_orig = h == 1 || h == 3;
        bool tn3270e = i % 4 == 3;
        if ( tn3270e )
            rec = hex("00 00 00 00 01") + rec;
        SCOPED_TRACE(testing::PrintToString(rec));
        auto kept = parse(rec, is_orig, tn3270e, false, nullptr);
        EXPECT_EQ(parse(rec, is_orig, tn3270e, true, nullptr), kept);
        outcomes.insert(kept);
        if ( i % 10 == 0 ) {
            std::ostringstream kept_lines, unseen_lines;
            parse(rec, is_orig, tn3270e, false, &kept_lines);
            parse(rec, is_orig, tn3270e, true, &unseen_lines);
            EXPECT_EQ(unseen_lines.str(), kept_lines.str());
        }
    }
    // Both the orders that are read in place and those that fail reach
    // the comparison.
    EXPECT_TRUE(outcomes.count("parsed"));
    EXPECT_TRUE(outcomes.count("expecting 2 bytes for unpacking value"));
    EXPECT_TRUE(outcomes.count("no matching case in switch statement"));
}
