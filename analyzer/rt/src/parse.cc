#include "spicy/rt/parse.h"

#include "fiber_switch.h"

#include <ostream>

#include <fmt/format.h>

namespace spicy::rt {

void detail::throwUnpack(unsigned n) {
    throw ParseError(fmt::format("expecting {} bytes for unpacking value", n), hilti::rt::location());
}

namespace {
// waitForInputOrEod(), switching out from this frame.
bool waitHereForInputOrEod(const View& cur, uint64_t min) {
    while ( cur.size() < min ) {
        if ( cur.isComplete() )
            return false;
        detail::InputWait w{cur, min};
        hilti::rt::detail::waitHere(&detail::InputWait::ready, &w);
    }
    return true;
}
} // namespace

bool detail::waitForMoreInputOrEod(const View& cur, uint64_t min) { return waitHereForInputOrEod(cur, min); }

void detail::waitToUnpack(const View& cur, unsigned n) {
    if ( ! waitHereForInputOrEod(cur, n) )
        throwUnpack(n);
}

void detail::waitForBytes(const View& cur, uint64_t n) {
    if ( ! waitHereForInputOrEod(cur, n) )
        throw ParseError(errors::size_not_consumed, hilti::rt::location());
}

Bytes detail::parseBytesSlow(View& cur, uint64_t n) {
    if ( cur.size() < n && ! waitHereForInputOrEod(cur, n) )
        throw ParseError(errors::size_not_consumed, hilti::rt::location());
    Bytes b = cur.bytes(n);
    cur = cur.advance(n);
    return b;
}

Bytes parseBytesToEod(View& cur) {
    while ( ! cur.isComplete() )
        hilti::rt::detail::yieldUntil([](void* v) { return static_cast<const View*>(v)->isComplete(); },
                                      const_cast<View*>(&cur));
    auto n = cur.size();
    Bytes b = cur.bytes(n);
    cur = cur.advance(n);
    return b;
}

namespace {
// A match in progress at `cur`: what has arrived since the last step is fed
// to it, also while the parse is suspended, so that the parse is resumed
// only once the match is decided. A run pattern is measured directly. The
// view is a copy, as the wait may be read while the frames are aside.
struct MatchWait {
    View cur;
    const hilti::rt::RegExp* re;
    hilti::rt::regexp::MatchState ms;
    uint64_t fed = 0; // for a run pattern, the length of the run so far
    int rc = -1;
    bool started = false;
    // Set while a run goes on in a view that grows with its stream: then
    // ready() takes the next bytes itself, from `stream` at `next`.
    bool growing_run = false;
    const hilti::rt::Stream* stream = nullptr;
    uint64_t next = 0;
    const uint8_t* set = nullptr; // the run's bytes, by value

    // True once decided.
    __attribute__((noinline)) bool step() {
        if ( rc != -1 )
            return true;
        uint64_t avail = cur.size();
        if ( started && avail == fed && ! cur.isComplete() )
            return false;
        started = true;
        if ( re->isRun() ) {
            uint64_t more = avail - fed;
            uint64_t k = more ? re->run(cur.data() + fed, more) : 0;
            fed += k;
            if ( k < more || cur.isComplete() )
                rc = fed >= re->runMinimum() ? 1 : 0;
            growing_run = rc == -1 && cur.isOpenEnding();
            stream = cur.stream();
            set = re->runSet();
            next = cur.offset() + fed;
            return rc != -1;
        }
        rc = ms.advance(avail > fed ? cur.data() + fed : nullptr, avail - fed, cur.isComplete());
        fed = avail;
        return rc != -1;
    }

    uint64_t length() const { return re->isRun() ? fed : ms.matchedLength(); }

    // Tested on every delivery while the parse waits. The common case, a
    // byte or a few more that the run takes, stays short.
    static bool ready(void* w) {
        auto& m = *static_cast<MatchWait*>(w);
        if ( m.growing_run ) {
            const hilti::rt::Stream* s = m.stream;
            uint64_t pos = m.next;
            uint64_t n = s->endOffset() - pos;
            if ( n - 1 < 16 ) {
                const uint8_t* p = s->at(pos);
                uint64_t k = 0;
                while ( k < n && m.set[p[k]] )
                    k++;
                m.fed += k;
                m.next = pos + k;
                if ( k == n && ! s->isFrozen() )
                    return false;
            }
        }
        return m.step();
    }
};
} // namespace

uint64_t detail::matchRegExpSlow(const View& cur, const hilti::rt::RegExp& re) {
    MatchWait w{cur, &re, re.isRun() ? hilti::rt::regexp::MatchState() : re.tokenMatcher()};
    // The match touches the end of what has arrived: wait for more or the end.
    w.step();
    while ( w.rc == -1 ) {
        // The bytes that only lengthen a run need not wake anyone: ready()
        // takes them with the next one that may end it.
        if ( w.growing_run )
            hilti::rt::detail::waitHere(&MatchWait::ready, &w, w.stream, w.set);
        else
            hilti::rt::detail::waitHere(&MatchWait::ready, &w);
    }
    if ( w.rc == 0 )
        throw ParseError(errors::regexp_no_match, hilti::rt::location());
    return w.length();
}

namespace {
// The runs of parseRunsInto() in progress at `cur`, fed as MatchWait feeds
// one: run `i` starts at `at` bytes into the view and has `fed` so far.
// Everything it reads is its own, as for MatchWait.
struct RunsWait {
    static constexpr size_t most = 4;
    View cur;
    const hilti::rt::RegExp* res[most];
    size_t n;
    uint64_t lengths[most];
    hilti::rt::detail::Wait* wait = nullptr; // the fiber's, while it waits
    const FirstByte* first = nullptr;        // until the first byte is there
    size_t i = 0;
    uint64_t at = 0;
    uint64_t fed = 0;
    int rc = -1;

    // Whether the first byte is there, or the input has ended without
    // one; it is asked about once there.
    bool askFirst() {
        if ( cur.size() )
            first->at(first->ctx);
        else if ( ! cur.isComplete() )
            return false;
        first = nullptr;
        return true;
    }

    // True once every run is decided (rc 1) or one has failed (rc 0).
    bool step() {
        uint64_t avail = cur.size();
        bool complete = cur.isComplete();
        while ( i < n ) {
            const auto& re = *res[i];
            uint64_t more = avail - at - fed;
            uint64_t k = more ? re.run(cur.data() + at + fed, more) : 0;
            fed += k;
            if ( k == more && ! complete ) {
                // The bytes that only lengthen this run need not wake anyone.
                if ( wait )
                    wait->run = cur.isOpenEnding() ? re.runSet() : nullptr;
                return false;
            }
            if ( fed < re.runMinimum() ) {
                rc = 0;
                return true;
            }
            lengths[i++] = fed;
            at += fed;
            fed = 0;
        }
        rc = 1;
        return true;
    }

    // A step, at the start and at each delivery while the parse waits.
    static bool ready(void* w) {
        auto& r = *static_cast<RunsWait*>(w);
        return (! r.first || r.askFirst()) && r.step();
    }
};
} // namespace

void parseRunsInto(View& cur, std::initializer_list<RunField> fields, const FirstByte* first) {
    if ( fields.size() > RunsWait::most )
        throw hilti::rt::UsageError("too many runs for parseRunsInto");
    RunsWait w;
    w.cur = cur;
    if ( cur.size() == 0 )
        w.first = first;
    w.n = fields.size();
    for ( size_t j = 0; j < fields.size(); j++ ) {
        w.res[j] = fields.begin()[j].re;
        if ( ! w.res[j]->isRun() )
            throw hilti::rt::UsageError("parseRunsInto takes run patterns only");
    }
    if ( ! RunsWait::ready(&w) ) {
        auto* st = hilti::rt::detail::current_fiber;
        if ( ! st )
            hilti::rt::detail::throwYieldOutside();
        w.wait = &st->wait;
        // (The first byte, where it is still to come, is asked about
        // whatever it is.)
        do
            hilti::rt::detail::waitHere(&RunsWait::ready, &w, cur.stream(),
                                        cur.isOpenEnding() && ! w.first ? w.res[w.i]->runSet() : nullptr);
        while ( w.rc == -1 );
    }
    // The runs decided before one that fails keep their bytes, as when
    // they are parsed one by one.
    const auto& s = *cur.stream();
    for ( size_t j = 0; j < w.i; j++ ) {
        *fields.begin()[j].field = hilti::rt::InputBytes::refer(s, cur.offset(), w.lengths[j]);
        cur = cur.advance(w.lengths[j]);
    }
    if ( w.rc == 0 )
        throw ParseError(errors::regexp_no_match, hilti::rt::location());
}

void printUnitLine(const char* name, std::initializer_list<bool> params, const void* unit,
                   const hilti::rt::TypeInfo* ti) {
    auto* out = hilti::rt::printStream();
    if ( ! out )
        return;
    std::string line = "***** ";
    line += name;
    for ( bool p : params )
        line += p ? ", True" : ", False";
    line += ", ";
    writeUnitLine(line, unit, ti);
}

void writeUnitLine(std::string& line, const void* unit, const hilti::rt::TypeInfo* ti) {
    auto* out = hilti::rt::printStream();
    if ( ! out )
        return;
    struct Spill {
        explicit Spill(std::ostream* out) { hilti::rt::detail::render_spill = out; }
        ~Spill() { hilti::rt::detail::render_spill = nullptr; }
    } spill(out);
    hilti::rt::render(unit, ti, line);
    writeDebugLine(line);
}

void writeDebugLine(std::string& line) {
    auto* out = hilti::rt::printStream();
    if ( ! out )
        return;
    line += '\n';
    out->write(line.data(), static_cast<std::streamsize>(line.size()));
    // Each line is complete on the stream as soon as its unit is.
    out->flush();
}

} // namespace spicy::rt
