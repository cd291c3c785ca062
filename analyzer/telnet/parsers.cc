// The parsers of the Telnet units: public units, data blocks, Telnet data,
// control codes with their option productions, and sub-options.
#include <algorithm>
#include <cstring>

#include "hilti/rt/safe_int.h"
#include "spicy/rt/fields.h"
#include "events.h"
#include "telnet.h"
#include "zeek/spicy/rt.h"

namespace Telnet {

using hilti::rt::ValueReference;
using spicy::rt::ParseError;
namespace errors = spicy::rt::errors;

namespace {
// Continues at a requested position and clears the request.
template<typename U>
inline View applyPositionUpdate(U& unit, const View& cur) {
    View next = unit.__position_update ? cur.advanceTo(*unit.__position_update) : cur;
    unit.__position_update.reset();
    unit.__position = next.begin();
    return next;
}
} // namespace

// Hooks.

// The hooks of Telnet data, which run once per line of text: inline, where
// its parser calls them.
namespace {
inline void measureData(TelnetData& unit) {
    using hilti::rt::integer::add;
    using hilti::rt::integer::sub;
    uint64_t ffs = unit.ffs->size();
    unit.has_iac = ffs % 2 == 1;
    uint64_t n = unit.plain_mode ? add<uint64_t>(unit.data_no_crlf->size(), unit.crlfs->size()) : unit.data->size();
    unit.data_size = add<uint64_t>(n, ffs);
    if ( unit.has_iac )
        unit.data_size = sub<uint64_t>(unit.data_size, 1);
    unit.__position_update = unit.start;
}

// Only the 0xFF run can hold a 0xFF, and a payload of `size` bytes reaches
// into it only when it is longer than the `text` in front of the run:
// without one the un-escaped payload is the payload itself, the same
// stretch of input.
inline bool payloadHoldsEscapes(uint64_t text, uint64_t ffs, uint64_t size) { return ffs != 0 && size > text; }

// The un-escaped bytes of the `n` bytes at `start` of `s`: where they hold
// no escape (`escapes` false), that stretch of the input itself.
[[gnu::always_inline]] inline InBytes unescapedStretch(const hilti::rt::Stream& s, uint64_t start, uint64_t n, bool escapes) {
    if ( ! escapes )
        return InBytes::refer(s, start, n);
    return InBytes(unescapeTelnetData(std::string_view(reinterpret_cast<const char*>(s.at(start)), n)));
}

inline void unescapeData(TelnetData& unit) {
    uint64_t text = unit.plain_mode ? unit.data_no_crlf->size() : unit.data->size();
    if ( ! payloadHoldsEscapes(text, unit.ffs->size(), unit.data_size) )
        unit.unescaped_payload = *unit.payload;
    else
        unit.unescaped_payload = InBytes(unescapeTelnetData(unit.payload->view()));
}

// True when the element that would start at `cur` is the one at the IAC
// of the next command: a single 0xFF, then a byte that is neither 0xFF nor,
// in plain mode, a line-end byte. That element covers no byte, and its
// parse shows nothing (no debug line, no event), so the list ends without
// it. Decided only when both bytes have arrived; otherwise the element is
// parsed, waiting as its fields do.
inline bool endsDataListAt(const View& cur, bool plain_mode) {
    if ( cur.size() < 2 )
        return false;
    const uint8_t* p = cur.data();
    if ( p[0] != 0xff || p[1] == 0xff )
        return false;
    return ! plain_mode || (p[1] != 0x0a && p[1] != 0x0d && p[1] != 0x00);
}
} // namespace

void markBlockStart(TelnetDataBlock& unit) { unit.start = *unit.__begin; }
void rewindBlockToStart(TelnetDataBlock& unit) { unit.__position_update = unit.start; }
// The block's un-escaped data, from the `n` bytes at `start` of `s` that its
// elements cover: they lie one behind the other, and no element ends
// between the two bytes of an escaped 0xFF nor on a lone one that the next
// could pair with, so un-escaping them whole gives what un-escaping each
// and joining the results does. Without a 0xFF it is that stretch of the
// input itself.
void setUnescapedData(TelnetDataBlock& block, const hilti::rt::Stream& s, uint64_t start, uint64_t n) {
    block.data_unescaped = unescapedStretch(s, start, n, std::memchr(s.at(start), 0xff, n) != nullptr);
}
void markDataStart(TelnetData& unit) { unit.start = *unit.__begin; }

// Productions.

namespace {
View readOption(TelnetControlCode& unit, View cur, Opt<TelnetOptionCode> TelnetControlCode::*field) {
    hilti::rt::location("option");
    unit.*field = spicy::rt::unpackEnum<TelnetOptionCode>(cur);
    unit.option_code = *(unit.*field);
    return cur;
}
} // namespace

View readWillOption(TelnetControlCode& unit, View cur) { return readOption(unit, cur, &TelnetControlCode::will); }
View readWontOption(TelnetControlCode& unit, View cur) { return readOption(unit, cur, &TelnetControlCode::wont); }
View readDoOption(TelnetControlCode& unit, View cur) { return readOption(unit, cur, &TelnetControlCode::do_); }
View readDontOption(TelnetControlCode& unit, View cur) { return readOption(unit, cur, &TelnetControlCode::dont); }

View noCommandOperand(View cur) {
    hilti::rt::location("<singleton>");
    return cur;
}

// Units.

namespace {

// Inside a sub-option body a 0xFF byte is sent doubled (IAC IAC), as in
// the data (RFC 855): every field of every body reads the pair as one
// 0xFF, so only an IAC before another byte ends a body. Whether `cur` is
// at such a pair (waiting for its second byte only behind a 0xFF):
inline bool atEscapedIac(const View& cur) {
    return spicy::rt::detail::waitForInputOrEod(cur, 1) && cur[0] == 0xff &&
           spicy::rt::detail::waitForInputOrEod(cur, 2) && cur[1] == 0xff;
}

// A text of a sub-option body: the run that `re` allows, in which IAC IAC
// stands for one 0xFF byte of the text. It is measured first and made once
// it ends: the stretch of input itself where it holds no IAC IAC, so that a
// body that never ends holds its bytes once, in the input.
InBytes parseSubOptionText(View& cur, const hilti::rt::RegExp& re) {
    const uint64_t start = cur.offset();
    bool escapes = false;
    for ( ;; ) {
        spicy::rt::skipRegExp(cur, re);
        if ( ! atEscapedIac(cur) )
            return unescapedStretch(*cur.stream(), start, cur.offset() - start, escapes);
        escapes = true;
        cur = cur.advance(2);
    }
}

// A one-byte field of a sub-option body as an enumeration value: IAC IAC
// is the one byte 0xFF; a 0xFF before any other byte is taken as it
// stands.
template<typename E>
E unpackBodyEnum(View& cur) {
    if ( atEscapedIac(cur) )
        cur = cur.advance(1);
    return spicy::rt::unpackEnum<E>(cur);
}

// The three sub-units that carry an action and, for IS, a text.
template<typename U>
View parseActionText(U& u, View cur) {
    u.action = unpackBodyEnum<TelnetAction>(cur);
    if ( *u.action == TelnetAction::Is )
        u.payload = parseSubOptionText(cur, constant(1));
    return cur;
}

} // namespace

namespace {
// The runs of an element (its text, its 0xFF run and, in plain mode, its
// line end) measured in one pass over the bytes at hand: the text ends at
// `text`, the 0xFF run at `ffs_end`, the line end at `end`. Only when a
// byte of another class follows the last run is the element decided there;
// otherwise (false) its runs are matched one by one, waiting for input as
// each does.
struct RunsAtHand {
    uint64_t text = 0;
    uint64_t ffs_end = 0;
    uint64_t end = 0;
    // The bytes the element covers: all of its runs but an odd 0xFF run's
    // last byte, the IAC of the next command.
    uint64_t size() const { return end - (ffs_end - text) % 2; }
};

inline bool measureRunsAtHand(const View& cur, bool plain_mode, RunsAtHand& r) {
    uint64_t avail = cur.size();
    if ( avail == 0 )
        return false;
    const uint8_t* p = cur.data();
    const auto& text = plain_mode ? constant(5) : constant(4);
    uint64_t a = text.inRun(p[0]) ? text.run(p, avail) : 0;
    uint64_t f = a;
    for ( const uint8_t* ffs = constant(6).runSet(); f < avail && ffs[p[f]]; )
        f++;
    uint64_t c = f;
    if ( plain_mode )
        for ( const uint8_t* crlfs = constant(7).runSet(); c < avail && crlfs[p[c]]; )
            c++;
    r = {a, f, c};
    return c < avail;
}

// Whether the connection reads its data as plain Telnet, and so the mode
// of data whose first byte arrives now.
inline bool plainMode(const StateInfo& state) { return ! (state.tn3270 || state.tn3270e); }

// The mode of a stretch of data whose first byte is still to come, as the
// other direction may change it meanwhile (a terminal's WONT TN3270E
// behind the host's end of record): read as that byte arrives.
struct ModeAtFirstByte {
    const StateInfo& state;
    bool plain;
    static void at(void* m) {
        auto& mode = *static_cast<ModeAtFirstByte*>(m);
        mode.plain = plainMode(mode.state);
    }
    spicy::rt::FirstByte hook() { return {&ModeAtFirstByte::at, this}; }
};

bool matchDataRunsAtHand(TelnetData& u, View& cur) {
    RunsAtHand r;
    if ( ! measureRunsAtHand(cur, u.plain_mode, r) )
        return false;
    const auto& s = *cur.stream();
    uint64_t at = cur.offset();
    (u.plain_mode ? u.data_no_crlf : u.data) = InBytes::refer(s, at, r.text);
    u.ffs = InBytes::refer(s, at + r.text, r.ffs_end - r.text);
    if ( u.plain_mode )
        u.crlfs = InBytes::refer(s, at + r.ffs_end, r.end - r.ffs_end);
    cur = cur.advance(r.end);
    return true;
}
} // namespace

namespace {
// A line of an unkept block, `size` bytes at `start` whose text run is `text`
// bytes and whose 0xFF run `ffs`: its event, with the line un-escaped. (The
// block's un-escaped data is made from its whole stretch at its end, where
// it is needed at all.)
[[gnu::always_inline]] inline void raiseUnkeptLine(const hilti::rt::Stream& s, uint64_t start, uint64_t size, uint64_t text, uint64_t ffs) {
    raiseDataPayload(unescapedStretch(s, start, size, payloadHoldsEscapes(text, ffs, size)));
}

// Passes over the plain-mode lines at `cur` that the bytes at hand decide.
// True where the list ends there, false where the next line needs its parse
// (or the input ended).
[[gnu::noinline]] bool passUnkeptLines(View& cur, bool raise_data) {
    while ( ! spicy::rt::detail::atEod(cur) ) {
        if ( endsDataListAt(cur, true) )
            return true;
        RunsAtHand r;
        if ( ! measureRunsAtHand(cur, true, r) )
            return false;
        uint64_t size = r.size();
        if ( size == 0 )
            return true;
        if ( raise_data )
            raiseUnkeptLine(*cur.stream(), cur.offset(), size, r.text, r.ffs_end - r.text);
        cur = cur.advance(size);
    }
    return false;
}

// The same for one line whose end has not arrived: its runs are waited
// for as an element's are. False (and `cur` where the line would start)
// where it covers no byte, or where its first byte, still to come at the
// call, found the connection out of plain Telnet (`mode` then says so).
bool parseUnkeptLine(View& cur, bool raise_data, ModeAtFirstByte& mode) {
    const View at = cur;
    uint64_t start = cur.offset();
    OptIn text, ffs, crlfs;
    const auto hook = mode.hook();
    spicy::rt::parseRunsInto(cur, {{&constant(5), &text}, {&constant(6), &ffs}, {&constant(7), &crlfs}}, &hook);
    if ( ! mode.plain ) [[unlikely]] {
        cur = at;
        return false;
    }
    RunsAtHand r{text->size(), text->size() + ffs->size(), text->size() + ffs->size() + crlfs->size()};
    uint64_t size = r.size();
    cur = cur.advanceTo(start + size);
    if ( size == 0 )
        return false;
    if ( raise_data )
        raiseUnkeptLine(*cur.stream(), start, size, r.text, r.ffs_end - r.text);
    return true;
}
// The elements of a block that began in TN3270 mode, where the connection
// has left it (the other side's WONT TN3270E or WONT BINARY came in the
// middle of one) by the time the block ends: its bytes are read as plain
// Telnet, so each such element is data, with its debug line and event.
[[gnu::noinline]] void passRecordElementsAsData(const hilti::rt::Vector<TelnetData>& data) {
    for ( const auto& d : data ) {
        if ( d.plain_mode || d.payload->empty() )
            continue;
        printLine("TelnetData", {d.is_orig}, d);
        raiseDataPayload(d.unescaped_payload);
    }
}
} // namespace

namespace {
// The runs of an element, waited for as one: nothing happens between them.
void parseDataRuns(TelnetData& u, View& cur, const spicy::rt::FirstByte* first = nullptr) {
    if ( u.plain_mode )
        spicy::rt::parseRunsInto(cur, {{&constant(5), &u.data_no_crlf}, {&constant(6), &u.ffs}, {&constant(7), &u.crlfs}},
                                 first);
    else
        spicy::rt::parseRunsInto(cur, {{&constant(4), &u.data}, {&constant(6), &u.ffs}}, first);
}

// The same where the first byte is still to come: the element takes the
// connection's mode of the moment it arrives, its runs read again where
// that is not the one it was begun in.
void parseDataRunsInMode(TelnetData& u, View& cur, const StateInfo& state) {
    const View at = cur;
    ModeAtFirstByte mode{state, u.plain_mode};
    const auto hook = mode.hook();
    parseDataRuns(u, cur, &hook);
    if ( mode.plain == u.plain_mode ) [[likely]]
        return;
    for ( auto* run : {&u.data, &u.data_no_crlf, &u.ffs, &u.crlfs} )
        run->reset();
    u.plain_mode = mode.plain;
    cur = at;
    parseDataRuns(u, cur);
}
} // namespace

View parseTelnetData(TelnetData& u, View cur, const StateInfo* state) {
    u.__begin = cur.begin();
    markDataStart(u);
    cur = applyPositionUpdate(u, cur);
    if ( ! matchDataRunsAtHand(u, cur) ) {
        if ( state && cur.size() == 0 )
            parseDataRunsInMode(u, cur, *state);
        else
            parseDataRuns(u, cur);
    }
    measureData(u);
    cur = applyPositionUpdate(u, cur);
    spicy::rt::parseBytesInto(cur, u.data_size, u.payload);
    unescapeData(u);
    cur = applyPositionUpdate(u, cur);
    if ( u.plain_mode && ! u.payload->empty() ) {
        printLine("TelnetData", {u.is_orig}, u);
        raiseData(u);
    }
    return cur;
}

View parseTelnetTerminalType(TelnetTerminalType& u, View cur, StateInfo& state) {
    cur = parseActionText(u, cur);
    updateStateAfterTerminalType(state);
    printLine("TelnetTerminalType", {u.is_orig}, u);
    raiseTerminalType(u);
    return cur;
}

View parseTelnetTerminalSpeed(TelnetTerminalSpeed& u, View cur) {
    cur = parseActionText(u, cur);
    printLine("TelnetTerminalSpeed", {u.is_orig}, u);
    raiseTerminalSpeed(u);
    return cur;
}

View parseTelnetXDisplayLocation(TelnetXDisplayLocation& u, View cur) {
    cur = parseActionText(u, cur);
    printLine("TelnetXDisplayLocation", {u.is_orig}, u);
    raiseXDisplayLocation(u);
    return cur;
}

namespace {
// A byte of an item's text in the un-escaped body of a NEW-ENVIRON list: a
// printable one, or 0xFF, which the body carried as IAC IAC.
inline bool inEnvironText(uint8_t b) { return b == 0xff || constant(8).inRun(b); }

// The text of an item: the bytes that inEnvironText() takes, at least one.
// (The list is parsed from a copy of the body, which has all its bytes.)
Bytes parseEnvironText(View& cur) {
    uint64_t n = 0;
    while ( n < cur.size() && inEnvironText(cur[n]) )
        n++;
    if ( n == 0 )
        return spicy::rt::parseRegExp(cur, constant(8)); // fails as a text that is not there does
    Bytes text = cur.bytes(n);
    cur = cur.advance(n);
    return text;
}
} // namespace

View parseTelnetEnvironValue(TelnetEnvironValue& u, View cur) {
    u.env_type = spicy::rt::unpackEnum<NewEvironTypes>(cur);
    // VALUE followed by nothing, or straight by the next item's type, defines
    // the variable with an empty value.
    if ( *u.env_type == NewEvironTypes::ValueVal && (cur.size() == 0 || cur[0] <= 3) )
        u.env_value = Bytes();
    else
        u.env_value = parseEnvironText(cur);
    printLine("TelnetEnvironValue", {u.is_orig}, u);
    raiseEnvironValue(u);
    return cur;
}

namespace {
// Whether the items of a NEW-ENVIRON list parse: each is a type byte and,
// but for a VALUE with nothing or the next type byte behind it, a text.
bool environValuesParse(std::string_view p) {
    size_t i = 0, n = p.size();
    while ( i < n ) {
        auto type = static_cast<uint8_t>(p[i++]);
        if ( type == static_cast<uint8_t>(NewEvironTypes::ValueVal) && (i == n || static_cast<uint8_t>(p[i]) <= 3) )
            continue;
        size_t k = i;
        while ( k < n && inEnvironText(static_cast<uint8_t>(p[k])) )
            k++;
        if ( k == i )
            return false;
        i = k;
    }
    return true;
}
} // namespace

View parseTelnetNewEnvironOption(TelnetNewEnvironOption& u, View cur) {
    u.action = unpackBodyEnum<TelnetAction>(cur);
    u.payload = parseSubOptionText(cur, constant(9));
    if ( *u.action == TelnetAction::Is ) {
        u.values.emplace();
        // A list that no one will see (the block is dropped once parsed, no
        // debug output, no handler for its items) is only checked; where the
        // check fails, the parse below fails as it always does.
        if ( u.dropped && ! spicy::rt::printing() && ! environValueEventHandled() &&
             environValuesParse(u.payload->view()) )
            return cur;
        // Every item starts with a type byte (0 to 3 when known), and no
        // value holds one, so their count bounds the list.
        u.values->reserve(static_cast<size_t>(std::count_if(u.payload->begin(), u.payload->end(),
                                                            [](char c) { return static_cast<uint8_t>(c) <= 3; })));
        hilti::rt::Stream copy(hilti::rt::Stream::Borrow{}, u.payload->view());
        View v = copy.view();
        while ( ! spicy::rt::detail::atEod(v) ) {
            TelnetEnvironValue item;
            item.is_orig = u.is_orig;
            v = parseTelnetEnvironValue(item, v);
            u.values->push_back(std::move(item));
        }
    }
    return cur;
}

View parseTelnetTN3270EDeviceType(TelnetTN3270EDeviceType& u, View cur) {
    u.device_type = parseSubOptionText(cur, constant(10));
    spicy::rt::parseRegExpInto(cur, constant(11), u.connect);
    if ( ! u.connect->empty() )
        u.connect_resource = parseSubOptionText(cur, constant(10));
    spicy::rt::parseRegExpInto(cur, constant(12), u.associate);
    if ( ! u.associate->empty() )
        u.associate_device = parseSubOptionText(cur, constant(10));
    printLine("TelnetTN3270EDeviceType", {u.is_orig, u.is_request}, u);
    raiseTelnetTN3270ESuboptionDeviceType(u);
    return cur;
}

View parseTelnetTN3270ERejectReason(TelnetTN3270ERejectReason& u, View cur) {
    spicy::rt::skipRegExp(cur, constant(13));
    u.reason = unpackBodyEnum<TN3270EReasonCodes>(cur);
    printLine("TelnetTN3270ERejectReason", {u.is_orig}, u);
    raiseTelnetTN3270ERejectReason(u);
    return cur;
}

View parseTelnetTN3270ESubOption(TelnetTN3270ESubOption& u, View cur) {
    u.first_byte = unpackBodyEnum<TN3270E>(cur);
    u.second_byte = unpackBodyEnum<TN3270E>(cur);
    switch ( *u.first_byte ) {
        case TN3270E::Send: break;
        case TN3270E::DeviceType: {
            if ( *u.second_byte == TN3270E::Request ) {
                auto& d = *u.dev_request.emplace(ValueReference<TelnetTN3270EDeviceType>::make());
                d.is_orig = u.is_orig;
                d.is_request = true;
                cur = parseTelnetTN3270EDeviceType(d, cur);
            }
            if ( *u.second_byte == TN3270E::Is ) {
                auto& d = *u.dev_is.emplace(ValueReference<TelnetTN3270EDeviceType>::make());
                d.is_orig = u.is_orig;
                d.is_request = false;
                cur = parseTelnetTN3270EDeviceType(d, cur);
            }
            if ( *u.second_byte == TN3270E::Reject ) {
                auto& d = *u.dev_reject.emplace(ValueReference<TelnetTN3270ERejectReason>::make());
                d.is_orig = u.is_orig;
                cur = parseTelnetTN3270ERejectReason(d, cur);
            }
            break;
        }
        case TN3270E::Functions: u.functions = parseSubOptionText(cur, constant(1)); break;
        default: spicy::rt::noMatchingCase();
    }
    printLine("TelnetTN3270ESubOption", {u.is_orig}, u);
    raiseTelnetTN3270ESuboptionFunctions(u);
    return cur;
}

View parseTelnetSubOption(TelnetSubOption& u, View cur, StateInfo& state) {
    u.subcommand = spicy::rt::unpackEnum<TelnetOptionCode>(cur);
    switch ( *u.subcommand ) {
        case TelnetOptionCode::TerminalType: {
            auto& s = *u.terminal_type.emplace(ValueReference<TelnetTerminalType>::make());
            s.is_orig = u.is_orig;
            cur = parseTelnetTerminalType(s, cur, state);
            break;
        }
        case TelnetOptionCode::NewEnvironmentOption: {
            auto& s = *u.new_environ_option.emplace(ValueReference<TelnetNewEnvironOption>::make());
            s.is_orig = u.is_orig;
            s.dropped = u.dropped;
            cur = parseTelnetNewEnvironOption(s, cur);
            break;
        }
        case TelnetOptionCode::TerminalSpeed: {
            auto& s = *u.terminal_speed.emplace(ValueReference<TelnetTerminalSpeed>::make());
            s.is_orig = u.is_orig;
            cur = parseTelnetTerminalSpeed(s, cur);
            break;
        }
        case TelnetOptionCode::XDisplayLocation: {
            auto& s = *u.x_display_location.emplace(ValueReference<TelnetXDisplayLocation>::make());
            s.is_orig = u.is_orig;
            cur = parseTelnetXDisplayLocation(s, cur);
            break;
        }
        case TelnetOptionCode::TN3270E: {
            auto& s = *u.tn3270e.emplace(ValueReference<TelnetTN3270ESubOption>::make());
            s.is_orig = u.is_orig;
            cur = parseTelnetTN3270ESubOption(s, cur);
            break;
        }
        default: u.payload = parseSubOptionText(cur, constant(9)); break;
    }
    spicy::rt::parseRegExpInto(cur, constant(14), u.suboption_end);
    printLine("TelnetSubOption", {u.is_orig}, u);
    raiseSubOption(u);
    return cur;
}

View parseTelnetControlCode(TelnetControlCode& u, View cur, StateInfo& state) {
    spicy::rt::skipRegExp(cur, constant(15));
    u.code = spicy::rt::unpackEnum<TelnetCode>(cur);
    // The commands are EndOfRecord (239) to DONT (254), and the three that
    // RFC 1184 adds and linemode clients send for end of file, suspend and
    // quit: EOF (236), SUSP (237) and ABORT (238), which keep their numbers
    // without a label.
    if ( auto c = static_cast<int64_t>(*u.code); c < 236 || c > 254 )
        throw ParseError(errors::requires_failed, hilti::rt::location());
    switch ( *u.code ) {
        case TelnetCode::SB: {
            auto& sb = *u.sb.emplace(ValueReference<TelnetSubOption>::make());
            sb.is_orig = u.is_orig;
            sb.dropped = u.dropped;
            cur = parseTelnetSubOption(sb, cur, state);
            break;
        }
        case TelnetCode::WILL: cur = readWillOption(u, cur); break;
        case TelnetCode::WONT: cur = readWontOption(u, cur); break;
        case TelnetCode::DO: cur = readDoOption(u, cur); break;
        case TelnetCode::DONT: cur = readDontOption(u, cur); break;
        default: cur = noCommandOperand(cur); break;
    }
    updateStateAfterControlCode(state, u);
    printLine("TelnetControlCode", {u.is_orig}, u);
    raiseControlCode(u);
    return cur;
}

View parseTelnetDataBlock(TelnetDataBlock& u, View cur, StateInfo& state) {
    try {
        u.__begin = cur.begin();
        markBlockStart(u);
        cur = applyPositionUpdate(u, cur);
        spicy::rt::parseBytesInto(cur, 1, u.first_byte);
        spicy::rt::parseBytesInto(cur, 1, u.second_byte);
        rewindBlockToStart(u);
        cur = applyPositionUpdate(u, cur);

        if ( u.first_byte->view()[0] == '\xff' && u.second_byte->view()[0] != '\xff' ) {
            auto& cc = *u.code.emplace(ValueReference<TelnetControlCode>::make());
            cc.is_orig = u.is_orig;
            cc.dropped = u.dropped;
            cur = parseTelnetControlCode(cc, cur, state);
        }

        // The data up to the next command: the list ends at the end of the
        // input, or at an element that covers no byte, where the next
        // command begins. A list already there is empty storage handed
        // over by the caller.
        if ( u.data )
            u.data->clear();
        else
            u.data.emplace();
        // Lines of text in a block that is dropped once parsed, with no
        // debug output, are seen only through their events and the block's
        // un-escaped text: they are measured and passed over, their events
        // raised from the bytes themselves, and no element is made for them.
        const bool unkept = u.dropped && ! spicy::rt::printing();
        const bool raise_data = unkept && dataEventHandled();
        const uint64_t data_start = cur.offset();
        while ( ! spicy::rt::detail::atEod(cur) ) {
            // An element takes the connection's mode of the moment its
            // first byte arrives, also where it is still to come.
            ModeAtFirstByte mode{state, plainMode(state)};
            const bool waits = cur.size() == 0;
            if ( mode.plain && unkept ) [[unlikely]] {
                // (A byte or two at hand, as when input comes a byte at a
                // time, is left to the line's own parse.)
                if ( cur.size() > 2 && (passUnkeptLines(cur, raise_data) || spicy::rt::detail::atEod(cur)) )
                    break;
                if ( endsDataListAt(cur, true) )
                    break;
                if ( parseUnkeptLine(cur, raise_data, mode) )
                    continue;
                if ( mode.plain )
                    break;
                // A record, whose first byte is at hand now.
            }
            if ( endsDataListAt(cur, mode.plain) )
                break;
            // Each element is parsed in its place; the one that covers no
            // byte is taken out again.
            auto& d = u.data->emplace_back();
            d.is_orig = u.is_orig;
            d.plain_mode = mode.plain;
            cur = parseTelnetData(d, cur, waits ? &state : nullptr);
            if ( d.payload->empty() ) {
                u.data->pop_back();
                break;
            }
            cur = applyPositionUpdate(u, cur);
        }

        // Only the records and a block the caller keeps read the un-escaped
        // data, so it is made only for them, once the data is complete.
        const bool records = state.tn3270 || state.tn3270e;
        if ( ! records && ! u.data->empty() ) [[unlikely]]
            passRecordElementsAsData(*u.data);
        if ( (records || ! u.dropped) && cur.offset() > data_start ) {
            // A single element (a record, a line) has its un-escaped bytes
            // already; no one sees them again in an unkept block.
            if ( u.data->size() == 1 && u.data->front().payload->size() == cur.offset() - data_start ) {
                auto& only = u.data->front().unescaped_payload;
                if ( unkept )
                    u.data_unescaped = std::move(only);
                else
                    u.data_unescaped = only;
            }
            else
                setUnescapedData(u, *cur.stream(), data_start, cur.offset() - data_start);
        }
        if ( records ) {
            auto& t = *u.tn3270.emplace(ValueReference<TN3270>::make());
            t.is_orig = u.is_orig;
            t.dropped = u.dropped;
            hilti::rt::Stream records(hilti::rt::Stream::Borrow{}, u.data_unescaped.view());
            parseTN3270(t, records.view(), state);
        }
        zeek::spicy::rt::confirm_protocol();
        return cur;
    } catch ( const std::exception& ) {
        // Whatever ended the block; the fiber's own unwinding is no
        // std::exception and passes untouched.
        zeek::spicy::rt::reject_protocol("error while parsing Telnet");
        throw;
    }
}

// Public units and their entry points.

namespace {

// How many elements the storage handed from one block to the next may
// hold: a few KiB, what the blocks of ordinary traffic (a command and the
// lines up to the next one) fill.
constexpr size_t keptElements = 32;

void ownBytes(std::initializer_list<OptIn*> fields) {
    for ( auto* f : fields )
        if ( *f )
            (*f)->own();
}

// The texts of a sub-option's body, which refer into the input.
void ownSubOption(TelnetSubOption& sb) {
    ownBytes({&sb.payload});
    if ( sb.terminal_type )
        ownBytes({&(*sb.terminal_type)->payload});
    if ( sb.terminal_speed )
        ownBytes({&(*sb.terminal_speed)->payload});
    if ( sb.x_display_location )
        ownBytes({&(*sb.x_display_location)->payload});
    if ( sb.new_environ_option )
        ownBytes({&(*sb.new_environ_option)->payload});
    if ( sb.tn3270e ) {
        auto& e = **sb.tn3270e;
        ownBytes({&e.functions});
        for ( auto* d : {&e.dev_request, &e.dev_is} )
            if ( *d )
                ownBytes({&(**d)->device_type, &(**d)->connect_resource, &(**d)->associate_device});
    }
}

// Makes every byte field of a finished block hold its bytes itself.
void ownInput(TelnetDataBlock& b) {
    b.data_unescaped.own();
    ownBytes({&b.first_byte, &b.second_byte});
    if ( b.code && (*b.code)->sb )
        ownSubOption(**(*b.code)->sb);
    if ( b.data )
        for ( auto& d : *b.data ) {
            d.unescaped_payload.own();
            ownBytes({&d.data, &d.data_no_crlf, &d.ffs, &d.crlfs, &d.payload});
        }
}

// With `Keep` false (parse1, whose unit nobody else sees) a finished block
// is dropped and the stream in front of the next one released, so a long
// connection parses in bounded memory.
template<typename U, bool IsOrig, bool Keep>
View parsePublicUnit(U& u, hilti::rt::Stream& stream, View cur) {
    struct ClearContext {
        U& u;
        ~ClearContext() { u.__context.reset(); }
    } clear{u};

    if ( ! u.blocks )
        u.blocks.emplace();
    StateInfo& state = *u.__context;
    // The element storage of the block before, which the next one fills
    // again instead of growing a list of its own; only while it is small,
    // so that a connection does not hold the list of its largest block to
    // its end.
    hilti::rt::Vector<TelnetData> spare;
    for ( ;; ) {
        spicy::rt::detail::waitForInputOrEod(cur, 1);
        if ( spicy::rt::detail::atEod(cur) )
            break;
        auto before = cur.offset();
        TelnetDataBlock b;
        b.is_orig = IsOrig;
        b.dropped = ! Keep;
        if constexpr ( ! Keep )
            b.data.emplace(std::move(spare));
        cur = parseTelnetDataBlock(b, cur, state);
        if constexpr ( Keep ) {
            // The unit outlives the stream (its caller keeps it), so the
            // kept block holds its bytes itself.
            ownInput(b);
            u.blocks->push_back(std::move(b));
        }
        else {
            spare = std::move(*b.data);
            if ( spare.capacity() > keptElements )
                hilti::rt::Vector<TelnetData>().swap(spare); // (`= {}` would only clear it)
            else
                spare.clear();
            if ( cur.stream() == &stream )
                stream.trim(cur.offset());
        }
        if ( cur.offset() == before && ! spicy::rt::detail::atEod(cur) )
            throw ParseError(errors::no_progress, hilti::rt::location());
    }
    return cur;
}

template<typename U>
void bindContext(U& u, std::shared_ptr<StateInfo> ctx) {
    u.__context = hilti::rt::StrongReference<StateInfo>(std::move(ctx));
}

template<typename U, bool IsOrig>
struct Entry {
    using EP = spicy::rt::EntryPoints<U, StateInfo>;

    static hilti::rt::Resumable parse1(hilti::rt::Stream& data, const std::optional<View>& cur,
                                       const std::optional<spicy::rt::UnitContext>& context) {
        auto ctx = EP::context(context, typeOf<StateInfo>());
        return EP::start(std::make_shared<U>(), data, cur, ctx, &parsePublicUnit<U, IsOrig, false>, &bindContext<U>);
    }

    static hilti::rt::Resumable parse2(hilti::rt::ValueReference<U>& unit, hilti::rt::Stream& data,
                                       const std::optional<View>& cur,
                                       const std::optional<spicy::rt::UnitContext>& context) {
        if ( ! unit )
            throw hilti::rt::NullReference("attempt to access null reference");
        auto ctx = EP::context(context, typeOf<StateInfo>());
        return EP::start(unit, data, cur, ctx, &parsePublicUnit<U, IsOrig, true>, &bindContext<U>);
    }

    static hilti::rt::Resumable parse3(spicy::rt::ParsedUnit& handle, hilti::rt::Stream& data,
                                       const std::optional<View>& cur,
                                       const std::optional<spicy::rt::UnitContext>& context) {
        auto unit = std::make_shared<U>();
        handle.init(unit, typeOf<U>());
        auto ctx = EP::context(context, typeOf<StateInfo>());
        return EP::start(unit, data, cur, ctx, &parsePublicUnit<U, IsOrig, true>, &bindContext<U>);
    }

    static void fill(spicy::rt::Parser& p, const char* name) {
        p.name = name;
        p.is_public = true;
        p.parse1 = &parse1;
        p.parse2 = spicy::rt::Parse2::make(&parse2);
        p.parse3 = &parse3;
        p.context_new = &createStateInfoContext;
        p.type_info = typeOf<U>();
    }
};

} // namespace

void fillParserRecords() {
    Entry<TelnetDataOrig, true>::fill(parserTelnetDataOrig(), "Telnet::TelnetDataOrig");
    Entry<TelnetDataResp, false>::fill(parserTelnetDataResp(), "Telnet::TelnetDataResp");
}

} // namespace Telnet
