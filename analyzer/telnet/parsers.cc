// The parsers of the Telnet units: public units, data blocks, Telnet data,
// control codes with their option productions, and sub-options.
#include "hilti/rt/safe_int.h"
#include "spicy/rt/fields.h"
#include "telnet.h"
#include "zeek/spicy/rt.h"

namespace Telnet {

using hilti::rt::ValueReference;
using spicy::rt::ParseError;
namespace errors = spicy::rt::errors;

namespace {
// Continues at a requested position and clears the request.
template<typename U>
View applyPositionUpdate(U& unit, View cur) {
    if ( unit.__position_update ) {
        cur = cur.advanceTo(*unit.__position_update);
        unit.__position_update.reset();
    }
    unit.__position = cur.begin();
    return cur;
}
} // namespace

// Hooks.

void markBlockStart(TelnetDataBlock& unit) { unit.start = *unit.__begin; }
void rewindBlockToStart(TelnetDataBlock& unit) { unit.__position_update = unit.start; }
void appendUnescapedPayload(TelnetDataBlock& block, const TelnetData& element) {
    block.data_unescaped.append(element.unescaped_payload);
}
void markDataStart(TelnetData& unit) { unit.start = *unit.__begin; }

void measureTelnetData(TelnetData& unit) {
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

void unescapePayload(TelnetData& unit) { unit.unescaped_payload = unescapeTelnetData(*unit.payload); }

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

View parseTelnetData(TelnetData& u, View cur) {
    u.__begin = cur.begin();
    markDataStart(u);
    cur = applyPositionUpdate(u, cur);
    if ( u.plain_mode )
        u.data_no_crlf = spicy::rt::parseRegExp(cur, constant(5));
    else
        u.data = spicy::rt::parseRegExp(cur, constant(4));
    u.ffs = spicy::rt::parseRegExp(cur, constant(6));
    if ( u.plain_mode )
        u.crlfs = spicy::rt::parseRegExp(cur, constant(7));
    measureTelnetData(u);
    cur = applyPositionUpdate(u, cur);
    u.payload = spicy::rt::parseBytes(cur, u.data_size);
    unescapePayload(u);
    return applyPositionUpdate(u, cur);
}

View parseTelnetTerminalType(TelnetTerminalType& u, View cur, StateInfo& state) {
    using U = TelnetTerminalType;
    cur = spicy::rt::parseFields(u, cur, &U::action, spicy::rt::match<&U::payload>(constant(1)));
    updateStateAfterTerminalType(state);
    return cur;
}

// A sub-option: the option byte, the TERMINAL-TYPE sub-unit or the raw body,
// and IAC SE. The other per-option sub-units come with their parsers.
View parseTelnetSubOption(TelnetSubOption& u, View cur, StateInfo& state) {
    u.subcommand = spicy::rt::unpackEnum<TelnetOptionCode>(cur);
    if ( *u.subcommand == TelnetOptionCode::TerminalType ) {
        auto tt = ValueReference<TelnetTerminalType>::make();
        tt->is_orig = u.is_orig;
        cur = parseTelnetTerminalType(*tt, cur, state);
        u.terminal_type = tt;
    }
    else
        u.payload = spicy::rt::parseRegExp(cur, constant(9));
    u.suboption_end = spicy::rt::parseRegExp(cur, constant(14));
    return cur;
}

View parseTelnetControlCode(TelnetControlCode& u, View cur, StateInfo& state) {
    spicy::rt::skipRegExp(cur, constant(15));
    u.code = spicy::rt::unpackEnum<TelnetCode>(cur);
    if ( ! hilti::rt::enumHasLabel(static_cast<int64_t>(*u.code), typeOf<TelnetCode>()) )
        throw ParseError(errors::requires_failed, hilti::rt::location());
    switch ( *u.code ) {
        case TelnetCode::SB: {
            auto sb = ValueReference<TelnetSubOption>::make();
            sb->is_orig = u.is_orig;
            cur = parseTelnetSubOption(*sb, cur, state);
            u.sb = sb;
            break;
        }
        case TelnetCode::WILL: cur = readWillOption(u, cur); break;
        case TelnetCode::WONT: cur = readWontOption(u, cur); break;
        case TelnetCode::DO: cur = readDoOption(u, cur); break;
        case TelnetCode::DONT: cur = readDontOption(u, cur); break;
        default: cur = noCommandOperand(cur); break;
    }
    updateStateAfterControlCode(state, u);
    return cur;
}

View parseTelnetDataBlock(TelnetDataBlock& u, View cur, StateInfo& state) {
    try {
        u.__begin = cur.begin();
        markBlockStart(u);
        cur = applyPositionUpdate(u, cur);
        u.first_byte = spicy::rt::parseBytes(cur, 1);
        u.second_byte = spicy::rt::parseBytes(cur, 1);
        rewindBlockToStart(u);
        cur = applyPositionUpdate(u, cur);

        if ( (*u.first_byte)[0] == '\xff' && (*u.second_byte)[0] != '\xff' ) {
            auto cc = ValueReference<TelnetControlCode>::make();
            cc->is_orig = u.is_orig;
            cur = parseTelnetControlCode(*cc, cur, state);
            u.code = cc;
        }
        else {
            u.data.emplace();
            // The list ends at the end of the input, or at an element that
            // covers no byte: there the next command begins.
            while ( spicy::rt::detail::waitForInputOrEod(cur, 1) ) {
                TelnetData d;
                d.is_orig = u.is_orig;
                d.plain_mode = ! (state.tn3270 || state.tn3270e);
                cur = parseTelnetData(d, cur);
                if ( d.data_size == 0 )
                    break;
                appendUnescapedPayload(u, d);
                u.data->push_back(std::move(d));
                cur = applyPositionUpdate(u, cur);
            }
        }

        if ( state.tn3270 || state.tn3270e ) {
            // The records inside come with their units; until then the
            // un-escaped data is kept whole.
            auto t = ValueReference<TN3270>::make();
            t->is_orig = u.is_orig;
            t->data = u.data_unescaped;
            u.tn3270 = t;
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

template<typename U, bool IsOrig>
View parsePublicUnit(U& u, hilti::rt::Stream& /* stream */, View cur) {
    struct ClearContext {
        U& u;
        ~ClearContext() { u.__context.reset(); }
    } clear{u};

    if ( ! u.blocks )
        u.blocks.emplace();
    StateInfo& state = *u.__context;
    for ( ;; ) {
        spicy::rt::detail::waitForInputOrEod(cur, 1);
        if ( spicy::rt::detail::atEod(cur) )
            break;
        auto before = cur.offset();
        TelnetDataBlock b;
        b.is_orig = IsOrig;
        cur = parseTelnetDataBlock(b, cur, state);
        u.blocks->push_back(std::move(b));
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
        return EP::start(std::make_shared<U>(), data, cur, ctx, &parsePublicUnit<U, IsOrig>, &bindContext<U>);
    }

    static hilti::rt::Resumable parse2(hilti::rt::ValueReference<U>& unit, hilti::rt::Stream& data,
                                       const std::optional<View>& cur,
                                       const std::optional<spicy::rt::UnitContext>& context) {
        if ( ! unit )
            throw hilti::rt::NullReference("attempt to access null reference");
        auto ctx = EP::context(context, typeOf<StateInfo>());
        return EP::start(unit.ptr(), data, cur, ctx, &parsePublicUnit<U, IsOrig>, &bindContext<U>);
    }

    static hilti::rt::Resumable parse3(spicy::rt::ParsedUnit& handle, hilti::rt::Stream& data,
                                       const std::optional<View>& cur,
                                       const std::optional<spicy::rt::UnitContext>& context) {
        auto unit = std::make_shared<U>();
        handle.init(unit, typeOf<U>());
        auto ctx = EP::context(context, typeOf<StateInfo>());
        return EP::start(unit, data, cur, ctx, &parsePublicUnit<U, IsOrig>, &bindContext<U>);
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
