// Resumable parses: suspension at any point, resumption where they stopped,
// errors carried out of the fiber, unwinding of abandoned parses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hilti/rt/fiber.h"
#include "spicy/rt/parse.h"

using hilti::rt::Resumable;

TEST(Fiber, YieldsAndResumesWhereItStopped) {
    std::string trace;
    Resumable r([&]() -> std::any {
        for ( int i = 0; i < 3; i++ ) {
            trace += std::to_string(i);
            hilti::rt::detail::yield();
        }
        return 42;
    });
    r.run();
    EXPECT_EQ(trace, "0");
    EXPECT_FALSE(r);
    r.resume();
    r.resume();
    EXPECT_EQ(trace, "012");
    EXPECT_FALSE(r.isDone());
    r.resume();
    ASSERT_TRUE(r);
    EXPECT_EQ(r.get<int>(), 42);
    EXPECT_THROW(r.resume(), hilti::rt::UsageError);
}

TEST(Fiber, ErrorsCrossTheFiberOnRunAndOnResume) {
    Resumable first([]() -> std::any { throw spicy::rt::ParseError("at once"); });
    try {
        first.run();
        FAIL();
    } catch ( const spicy::rt::ParseError& e ) {
        EXPECT_STREQ(e.what(), "at once");
    }
    EXPECT_TRUE(first.isDone());

    Resumable later([]() -> std::any {
        hilti::rt::detail::yield();
        throw hilti::rt::Overflow("integer overflow");
    });
    later.run();
    EXPECT_THROW(later.resume(), hilti::rt::Overflow);
    EXPECT_TRUE(later.isDone());
    EXPECT_FALSE(later);
}

namespace {
// Frames of about 1 KiB each, none of which the compiler may fold away.
__attribute__((noinline)) int descend(int n) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(n);
    return n == 0 ? 0 : descend(n - 1) + frame[0];
}

// Suspended parses in number: more than a thread has stacks, so that the
// frames of most of them are copied aside.
constexpr int crowd = static_cast<int>(3 * hilti::rt::detail::fiber_stacks);

// Parks `n` bodies that each wait (yield) and are then abandoned; the
// bodies suspended before them are copied aside meanwhile.
void crowdOut(int n) {
    std::vector<Resumable> others;
    for ( int i = 0; i < n; i++ ) {
        others.emplace_back([]() -> std::any {
            hilti::rt::detail::yield();
            return {};
        });
        others.back().run();
    }
}
} // namespace

// An abandoned parse unwinds its frames, whether they lie on its stack or
// are copied aside when it is abandoned.
TEST(Fiber, AbandonedParseUnwindsItsStack) {
    for ( bool aside : {false, true} ) {
        SCOPED_TRACE(aside ? "copied aside" : "on its stack");
        int destroyed = 0;
        struct Guard {
            int& count;
            int value;
            ~Guard() { count = value; }
        };
        {
            Resumable r([&]() -> std::any {
                Guard g{destroyed, 42};
                try {
                    hilti::rt::detail::yield();
                } catch ( const std::exception& ) {
                    ADD_FAILURE() << "unwinding must not look like an error";
                }
                return {};
            });
            r.run();
            if ( aside ) {
                crowdOut(crowd);
                EXPECT_GE(hilti::rt::detail::fiberStacks().copied_bodies, 1u);
            }
            EXPECT_EQ(destroyed, 0);
        }
        EXPECT_EQ(destroyed, 42) << "the frame is unwound with its values";
        EXPECT_EQ(hilti::rt::detail::fiberStacks().copied_bodies, 0u);
    }
}

namespace {
// The lines of /proc/self/maps: one a mapping.
size_t mappings() {
    std::ifstream f("/proc/self/maps");
    size_t n = 0;
    for ( std::string line; std::getline(f, line); )
        n++;
    return n;
}

// A parse that waits with frames of `depth` KiB below it, a local pattern
// in its deepest frame and a pointer to that frame kept outside the parse.
struct Parked {
    int depth;
    bool go = false;
    const void* seen = nullptr; // where the deepest frame's local lay
    bool same_place = false;
    bool pattern_kept = false;
};

__attribute__((noinline)) int park(Parked& p, int depth) {
    volatile char frame[1024];
    if ( depth > 0 ) {
        frame[0] = 1;
        int r = park(p, depth - 1);
        return r + frame[0] - 1;
    }
    for ( size_t i = 0; i < sizeof(frame); i++ )
        frame[i] = static_cast<char>(p.depth * 31 + static_cast<int>(i));
    p.seen = const_cast<const char*>(&frame[0]);
    // What the wait reads lies in this frame, as the runtime's own waits do.
    struct Wait {
        const bool* go;
    } w{&p.go};
    hilti::rt::detail::yieldUntil([](void* a) { return *static_cast<Wait*>(a)->go; }, &w);
    p.same_place = p.seen == const_cast<const char*>(&frame[0]);
    p.pattern_kept = true;
    for ( size_t i = 0; i < sizeof(frame); i++ )
        p.pattern_kept &= frame[i] == static_cast<char>(p.depth * 31 + static_cast<int>(i));
    frame[0] = 0;
    return p.depth;
}
} // namespace

// Thousands of parses suspended at once: they share the thread's few
// stacks, and each one that waits off its stack holds a copy of the frames
// it has, not a mapping. Resumed in any order, each goes on where it
// stopped, with its frames at the same place and unchanged.
TEST(Fiber, SuspendedParsesHoldTheirFramesNotAMapping) {
    const int n = 3000;
    std::vector<Parked> parked(n);
    std::vector<Resumable> parses;
    parses.reserve(n);
    size_t before = mappings();
    for ( int i = 0; i < n; i++ ) {
        parked[i].depth = i % 7;
        parses.emplace_back([&p = parked[i]]() -> std::any { return park(p, p.depth); });
        parses.back().run();
    }
    auto stacks = hilti::rt::detail::fiberStacks();
    EXPECT_LE(stacks.mapped, hilti::rt::detail::fiber_stacks);
    // A stack mapped for each would be two mappings a parse; the thread's
    // stacks and what the allocator maps for the copies are a few dozen.
    EXPECT_LE(mappings(), before + 2 * hilti::rt::detail::fiber_stacks + 100)
        << "a suspended parse maps nothing of its own";
    EXPECT_GE(stacks.copied_bodies, static_cast<size_t>(n) - hilti::rt::detail::fiber_stacks);
    // A copy holds the frames: at most some KiB besides the parse's own.
    EXPECT_GE(stacks.copied_bytes, stacks.copied_bodies * 3 * 1024);
    EXPECT_LE(stacks.copied_bytes, stacks.copied_bodies * 12 * 1024);

    // Their waits are read, also from the copies, and hold.
    for ( auto& r : parses )
        ASSERT_TRUE(r.waiting());
    std::vector<int> order(n);
    for ( int i = 0; i < n; i++ )
        order[i] = (i * 1237) % n; // every index once, scattered
    for ( int i : order ) {
        parked[i].go = true;
        ASSERT_FALSE(parses[i].waiting()) << i;
        parses[i].resume();
        ASSERT_TRUE(parses[i].isDone()) << i;
        EXPECT_EQ(parses[i].get<int>(), parked[i].depth) << i;
        EXPECT_TRUE(parked[i].same_place) << i;
        EXPECT_TRUE(parked[i].pattern_kept) << i;
    }
    EXPECT_EQ(hilti::rt::detail::fiberStacks().copied_bodies, 0u);
    EXPECT_EQ(hilti::rt::detail::fiberStacks().copied_bytes, 0u);
}

namespace {
// The mappings of this process that hold `p` and lie right below it, as
// /proc/self/maps lists them: start, end and permissions.
struct Mapping {
    uintptr_t start = 0, end = 0;
    std::string perms;
};
std::pair<Mapping, Mapping> mappingAndBelow(const void* p) {
    std::vector<Mapping> maps;
    std::ifstream f("/proc/self/maps");
    for ( std::string line; std::getline(f, line); ) {
        Mapping m;
        char perms[8] = {};
        if ( std::sscanf(line.c_str(), "%lx-%lx %7s", &m.start, &m.end, perms) == 3 ) {
            m.perms = perms;
            maps.push_back(m);
        }
    }
    auto at = reinterpret_cast<uintptr_t>(p);
    for ( const auto& m : maps )
        if ( m.start <= at && at < m.end )
            for ( const auto& below : maps )
                if ( below.end == m.start )
                    return {m, below};
    return {};
}
} // namespace

// A parse that starts after another has ended runs on the same stack,
// which ends in its guard page: a parse that runs past its stack is stopped
// there and writes nowhere else.
TEST(Fiber, AReusedStackKeepsItsGuardPage) {
    std::pair<Mapping, Mapping> first, second;
    for ( auto* maps : {&first, &second} ) {
        Resumable r([maps]() -> std::any {
            char here;
            *maps = mappingAndBelow(&here);
            return descend(100);
        });
        r.run();
        EXPECT_EQ(r.get<int>(), descend(100));
    }
    EXPECT_EQ(first.first.start, second.first.start);
    const auto& [stack, guard] = second;
    ASSERT_NE(stack.end, 0u) << "no mapping below the stack";
    EXPECT_EQ(stack.perms.substr(0, 2), "rw");
    EXPECT_EQ(guard.perms.substr(0, 3), "---");
    EXPECT_EQ(guard.end - guard.start, static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_GE(stack.end - stack.start, hilti::rt::detail::fiber_stack_size);
}

TEST(Fiber, YieldOutsideAFiberFails) { EXPECT_THROW(hilti::rt::detail::yield(), hilti::rt::RuntimeError); }

// A parse started inside another runs on a stack of its own; each returns
// to its own caller, also when their frames went aside in between, and one
// that outlives the parse that started it goes on from anywhere.
TEST(Fiber, NestedResumablesReturnToTheirOwnCaller) {
    for ( bool aside : {false, true} ) {
        SCOPED_TRACE(aside ? "copied aside in between" : "on their stacks");
        std::string trace;
        std::optional<Resumable> kept;
        Resumable outer([&]() -> std::any {
            Resumable inner([&]() -> std::any {
                trace += "i1";
                hilti::rt::detail::yield();
                trace += "i2";
                return {};
            });
            inner.run();
            kept.emplace([&]() -> std::any {
                trace += "k1";
                hilti::rt::detail::yield();
                trace += "k2";
                return {};
            });
            kept->run();
            trace += "o1";
            hilti::rt::detail::yield();
            inner.resume();
            trace += "o2";
            return {};
        });
        outer.run();
        EXPECT_EQ(trace, "i1k1o1");
        if ( aside )
            crowdOut(crowd);
        outer.resume();
        EXPECT_EQ(trace, "i1k1o1i2o2");
        EXPECT_TRUE(outer.isDone());
        if ( aside )
            crowdOut(crowd);
        kept->resume();
        EXPECT_EQ(trace, "i1k1o1i2o2k2");
        EXPECT_TRUE(kept->isDone());
    }
}

// A parse that needs more bytes than have arrived suspends and goes on with
// the same result whatever the pieces.
TEST(Fiber, WaitingForInputSuspendsUntilBytesOrEnd) {
    for ( size_t piece : {1, 2, 3, 7} ) {
        hilti::rt::Stream s;
        uint32_t value = 0;
        std::string tail;
        Resumable r([&]() -> std::any {
            auto v = s.view();
            value = spicy::rt::unpack<uint32_t>(v);
            tail = spicy::rt::parseBytesToEod(v);
            return {};
        });
        r.run();
        std::string data = "\x01\x02\x03\x04rest";
        for ( size_t i = 0; i < data.size(); i += piece ) {
            EXPECT_FALSE(r.isDone());
            s.append(data.substr(i, piece));
            r.resume();
        }
        EXPECT_FALSE(r.isDone()) << "the tail waits for the end of data";
        s.freeze();
        r.resume();
        ASSERT_TRUE(r.isDone());
        EXPECT_EQ(value, 0x01020304u);
        EXPECT_EQ(tail, "rest");
    }
}

TEST(Fiber, InputEndingEarlyFailsWithTheFixedText) {
    struct Case {
        std::string data;
        int width;
        const char* error;
    } cases[] = {
        {"", 1, "expecting 1 bytes for unpacking value"},
        {"\x01", 2, "expecting 2 bytes for unpacking value"},
        {"\x01\x02\x03", 4, "expecting 4 bytes for unpacking value"},
    };
    for ( const auto& c : cases ) {
        hilti::rt::Stream s;
        Resumable r([&]() -> std::any {
            auto v = s.view();
            if ( c.width == 1 )
                spicy::rt::unpack<uint8_t>(v);
            else if ( c.width == 2 )
                spicy::rt::unpack<uint16_t>(v);
            else
                spicy::rt::unpack<uint32_t>(v);
            return {};
        });
        r.run();
        s.append(c.data);
        r.resume();
        s.freeze();
        try {
            r.resume();
            ADD_FAILURE() << c.width;
        } catch ( const spicy::rt::ParseError& e ) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

// A body that waits for something it can test is not entered until that
// is there; resuming it early costs no switch and changes nothing.
TEST(Fiber, WaitingBodyIsEnteredOnlyOnceReady) {
    int have = 0, entered = 0;
    Resumable r([&]() -> std::any {
        for ( int want = 1; want <= 3; want++ ) {
            hilti::rt::detail::yieldUntil([](void* w) { return *static_cast<int*>(w) > 0; }, &have);
            entered++;
            have--;
        }
        return 7;
    });
    r.run();
    EXPECT_TRUE(r.waiting());
    r.resume();
    r.resume();
    EXPECT_EQ(entered, 0);
    have = 2;
    EXPECT_FALSE(r.waiting());
    r.resume();
    EXPECT_EQ(entered, 1);
    r.resume();
    EXPECT_EQ(entered, 2);
    EXPECT_TRUE(r.waiting());
    have = 1;
    r.resume();
    ASSERT_TRUE(r.isDone());
    EXPECT_EQ(r.get<int>(), 7);
    EXPECT_FALSE(r.waiting());
    EXPECT_THROW(r.resume(), hilti::rt::UsageError);

    // Abandoned while it waits: it unwinds, and nothing tests the wait later.
    bool unwound = false;
    {
        struct Guard {
            bool& flag;
            ~Guard() { flag = true; }
        };
        Resumable w([&]() -> std::any {
            Guard g{unwound};
            int never = 0;
            hilti::rt::detail::yieldUntil([](void* n) { return *static_cast<int*>(n) > 0; }, &never);
            return {};
        });
        w.run();
        EXPECT_TRUE(w.waiting());
        Resumable moved = std::move(w);
        EXPECT_TRUE(moved.waiting());
        EXPECT_FALSE(w.waiting());
    }
    EXPECT_TRUE(unwound);
}

// A parse that waits through a run of bytes names the run's bytes, so that
// whoever appends one of them may skip asking the wait (as the host does
// with bytes delivered one at a time); the wait then takes the skipped bytes
// with the next one it is asked about, and the match comes out the same.
TEST(Fiber, BytesThatLengthenARunNeedNotWakeItsWait) {
    struct Case {
        const char* name;
        const char* pattern;
        std::string input; // appended a byte at a time; the stream then ends
        uint64_t length; // each byte of the run is appended without asking the wait
    } cases[] = {
        {"text up to a line end", "[^\\xff\\x0a\\x0d\\x00]*", "abc\r", 3},
        {"a run beyond one scan block", "[^\\xff\\x0a\\x0d\\x00]*", std::string(40, 'x') + "\xff", 40},
        {"a run past the stream's first buffer", "[^\\xff]*", std::string(300, 'y') + "\xff", 300},
        {"a run the end of the input decides", "\\xff*", "\xff\xff\xff", 3},
        {"a run that needs one byte", "[\\x20-\\x7f]+", "ab\x01", 2},
        {"a run ended by its first byte", "[\\x20-\\x7f]*", "\x01", 0},
    };
    for ( const auto& c : cases ) {
        hilti::rt::RegExp re(c.pattern);
        hilti::rt::Stream s, other;
        uint64_t length = ~uint64_t(0);
        int entered = 0;
        Resumable r([&]() -> std::any {
            auto v = s.view();
            spicy::rt::unpack<uint8_t>(v); // a wait that names no run
            entered++;
            length = spicy::rt::matchRegExp(v, re);
            entered++;
            return {};
        });
        r.run();
        EXPECT_FALSE(r.continuesRun(&s, 'a')) << c.name << ": waiting for an integer";
        s.append("\x01");
        r.resume();
        ASSERT_EQ(entered, 1) << c.name;
        int skipped = 0, grown = 0;
        for ( char b : c.input ) {
            auto byte = static_cast<uint8_t>(b);
            EXPECT_FALSE(r.continuesRun(&other, byte)) << c.name << ": another stream";
            if ( r.continuesRun(&s, byte) ) {
                if ( s.appendInPlace(b) ) {
                    skipped++;
                    continue;
                }
                grown++; // the stream must grow: appended and asked as any byte
            }
            s.append(&b, 1);
            if ( ! r.isDone() )
                r.resume();
        }
        // The byte that ends the run wakes the parse at once; a run that
        // only the end of the input can end waits for it.
        bool by_byte = c.input.size() > c.length;
        EXPECT_EQ(r.isDone(), by_byte) << c.name;
        s.freeze();
        if ( ! r.isDone() )
            r.resume();
        EXPECT_TRUE(r.isDone()) << c.name;
        EXPECT_EQ(entered, 2) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
        EXPECT_EQ(skipped + grown, static_cast<int>(c.length)) << c.name;
        EXPECT_FALSE(r.continuesRun(&s, 'a')) << c.name << ": after the parse";
    }
}

// Runs parsed one after the other as one wait: the fields come out as when
// each is parsed by itself, whole or a byte at a time, and a parse fed a
// byte at a time is resumed once for all of them.
TEST(Fiber, RunsWaitedForAsOneMatchThemOneByOne) {
    const hilti::rt::RegExp text("[^\\xff\\x0a\\x0d\\x00]*"), ffs("\\xff*"), crlfs("[\\x0a\\x0d\\x00]*"),
        printable("[\\x20-\\x7f]+");
    struct Case {
        const char* name;
        std::vector<const hilti::rt::RegExp*> runs;
        std::string input; // the stream ends after it
        const char* error; // or nullptr
    } cases[] = {
        {"a line and the next one's first byte", {&text, &ffs, &crlfs}, "abc\r\nd", nullptr},
        {"an IAC before a command", {&text, &ffs, &crlfs}, "\xff\xfb\x01", nullptr},
        {"text, an escaped 0xFF, more text", {&text, &ffs, &crlfs}, "ab\xff\xff" "cd", nullptr},
        {"runs the end of the input decides", {&text, &ffs, &crlfs}, "abc\r\n", nullptr},
        {"nothing at all", {&text, &ffs}, "", nullptr},
        {"a run that needs a byte and finds none", {&text, &printable}, "abc\r", "failed to match regular expression"},
    };
    for ( const auto& c : cases ) {
        // What each gets: the fields' bytes, how often the driver resumed
        // the parse, and the error.
        struct Outcome {
            std::vector<std::string> fields;
            int resumes = 0;
            std::string error;
        };
        auto parse = [&](bool together, bool bytewise) {
            Outcome o;
            hilti::rt::Stream s;
            std::vector<hilti::rt::OptionalInputBytes> fields(c.runs.size());
            Resumable r([&]() -> std::any {
                auto v = s.view();
                try {
                    if ( together ) {
                        std::vector<spicy::rt::RunField> fs;
                        for ( size_t i = 0; i < c.runs.size(); i++ )
                            fs.push_back({c.runs[i], &fields[i]});
                        if ( fs.size() == 2 )
                            spicy::rt::parseRunsInto(v, {fs[0], fs[1]});
                        else
                            spicy::rt::parseRunsInto(v, {fs[0], fs[1], fs[2]});
                    }
                    else
                        for ( size_t i = 0; i < c.runs.size(); i++ )
                            spicy::rt::parseRegExpInto(v, *c.runs[i], fields[i]);
                } catch ( const spicy::rt::ParseError& e ) {
                    o.error = e.what();
                }
                for ( auto& f : fields )
                    o.fields.push_back(f ? f->str() : "(not set)");
                return {};
            });
            if ( ! bytewise )
                s.append(c.input);
            r.run();
            for ( char b : bytewise ? c.input : std::string() ) {
                s.append(&b, 1);
                if ( ! r.isDone() && ! r.waiting() ) {
                    o.resumes++;
                    r.resumeReady();
                }
            }
            s.freeze();
            if ( ! r.isDone() ) {
                o.resumes++;
                r.resume();
            }
            EXPECT_TRUE(r.isDone()) << c.name;
            return o;
        };
        auto reference = parse(false, true);
        for ( bool bytewise : {false, true} ) {
            auto o = parse(true, bytewise);
            EXPECT_EQ(o.fields, reference.fields) << c.name << (bytewise ? ", byte by byte" : ", whole");
            EXPECT_EQ(o.error, c.error ? c.error : "") << c.name;
            // Fed a byte at a time the parse waits from the start; whole,
            // only when the input's end decides the last run.
            if ( bytewise )
                EXPECT_EQ(o.resumes, 1) << c.name;
            else
                EXPECT_LE(o.resumes, 1) << c.name;
        }
        EXPECT_EQ(reference.error, c.error ? c.error : "") << c.name;
    }
}

// Runs whose first byte is still to come ask about it as it arrives: once,
// at the delivery that brings it and before the parse resumes, which it
// does once, when the runs are decided; not where the byte is at hand at
// the start, nor where the input ends without one.
TEST(Fiber, RunsAskAboutTheirFirstByteAsItArrives) {
    const hilti::rt::RegExp text("[^\\xff]*"), ffs("\\xff*");
    struct Case {
        const char* name;
        std::string at_hand; // before the parse starts
        std::string input;   // then a byte at a time; the stream ends after it
        int asked;
        std::string text;
    } cases[] = {
        {"a byte at a time from the start", "", "abc\xff\x01", 1, "abc"},
        {"the first byte at hand", "a", "bc\xff\x01", 0, "abc"},
        {"no byte before the end", "", "", 0, ""},
    };
    for ( const auto& c : cases ) {
        hilti::rt::Stream s;
        s.append(c.at_hand);
        struct Asked {
            int times = 0;
            std::string seen; // the stream's bytes when asked
            const hilti::rt::Stream* s;
        } asked{0, {}, &s};
        const spicy::rt::FirstByte first{[](void* a) {
                                             auto& x = *static_cast<Asked*>(a);
                                             x.times++;
                                             x.seen = std::string(x.s->view().data(), x.s->view().data() + x.s->view().size());
                                         },
                                         &asked};
        hilti::rt::OptionalInputBytes t, f;
        std::string seen_at_resume;
        Resumable r([&]() -> std::any {
            auto v = s.view();
            spicy::rt::parseRunsInto(v, {{&text, &t}, {&ffs, &f}}, &first);
            return {};
        });
        r.run();
        int resumes = 0;
        for ( char b : c.input ) {
            s.append(&b, 1);
            if ( ! r.isDone() && ! r.continuesRun(&s, static_cast<uint8_t>(b)) && ! r.waiting() ) {
                resumes++;
                r.resumeReady();
            }
            if ( s.view().size() == 1 && c.at_hand.empty() ) {
                EXPECT_EQ(asked.times, 1) << c.name << ": asked as the first byte arrives";
            }
        }
        s.freeze();
        if ( ! r.isDone() ) {
            resumes++;
            r.resume();
        }
        EXPECT_TRUE(r.isDone()) << c.name;
        EXPECT_EQ(asked.times, c.asked) << c.name;
        if ( c.asked ) {
            EXPECT_EQ(asked.seen, c.input.substr(0, 1)) << c.name;
        }
        EXPECT_EQ(resumes, 1) << c.name;
        EXPECT_EQ(t ? t->str() : "(not set)", c.text) << c.name;
    }
}
