// Resumable parses: suspension at any point, resumption where they stopped,
// errors carried out of the fiber, unwinding of abandoned parses.
#include <gtest/gtest.h>

#include <string>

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

TEST(Fiber, AbandonedParseUnwindsItsStack) {
    bool destroyed = false;
    struct Guard {
        bool& flag;
        ~Guard() { flag = true; }
    };
    {
        Resumable r([&]() -> std::any {
            Guard g{destroyed};
            try {
                hilti::rt::detail::yield();
            } catch ( const std::exception& ) {
                ADD_FAILURE() << "unwinding must not look like an error";
            }
            return {};
        });
        r.run();
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
}

TEST(Fiber, YieldOutsideAFiberFails) { EXPECT_THROW(hilti::rt::detail::yield(), hilti::rt::RuntimeError); }

TEST(Fiber, NestedResumablesReturnToTheirOwnCaller) {
    std::string trace;
    Resumable outer([&]() -> std::any {
        Resumable inner([&]() -> std::any {
            trace += "i1";
            hilti::rt::detail::yield();
            trace += "i2";
            return {};
        });
        inner.run();
        trace += "o1";
        hilti::rt::detail::yield();
        inner.resume();
        trace += "o2";
        return {};
    });
    outer.run();
    EXPECT_EQ(trace, "i1o1");
    outer.resume();
    EXPECT_EQ(trace, "i1o1i2o2");
    EXPECT_TRUE(outer.isDone());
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
