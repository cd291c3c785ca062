// Cost of suspending and resuming parses: the same 10 MiB Telnet stream per
// direction, delivered in 64 KiB pieces and in 1-byte pieces (one resume per
// byte), through the loaded module as the host drives it. The output (every
// confirmation and rejection) must be identical; the time ratio is the cost.
// Then as much in the streams of 64 connections, delivered a piece of each
// in turn: a thread has 16 parse stacks, so most resumes copy the frames of
// the parse there aside and those of the resumed one back. Last, the cost
// of a resume itself, of parses that do nothing but wait, with frames as
// large as those copies: 16 in turn (each on a stack of its own) and 32 in
// turn (two on each stack, so that every resume copies).
//
//   analyzer_bench_fiber [MiB [PIECE]]   (default 10 MiB; with PIECE, one run of that piece size only)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "hilti/rt/fiber.h"
#include "zeek/spicy/rt.h"
#include "zeekhost/host.h"

using namespace std::string_literals;

namespace {

// Lines of text with CR LF, option negotiation, sub-options and escaped 0xFF.
std::string telnetStream(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    while ( s.size() < size ) {
        switch ( rng() % 8 ) {
            case 0: s += "\xff\xfb\x18"s; break;
            case 1: s += "\xff\xfd\x01"s; break;
            case 2: s += "\xff\xfa\x18\x00xterm-256color\xff\xf0"s; break;
            case 3: s += "\xff\xf1"s; break;
            case 4: s += "bytes \xff\xff escaped\r\n"s; break;
            default: {
                size_t n = 20 + rng() % 200;
                for ( size_t i = 0; i < n; i++ )
                    s += static_cast<char>(0x20 + rng() % 0x5f);
                s += "\r\n";
            }
        }
    }
    return s;
}

struct Run {
    double seconds;
    uint64_t lines;
    uint64_t digest; // of every direction's lines, which interleave differently with the piece size
    uint64_t copies; // frames copied aside or back
    uint64_t bytes_copied;
};

// Each connection's two directions; the pieces go in turn to each
// connection's originator and responder.
using Streams = std::vector<std::pair<std::string, std::string>>;

Run run(const Streams& conns, size_t piece) {
    uint64_t lines = 0;
    std::unordered_map<const void*, uint64_t> digests; // by connection value and direction
    zeekhost::Host::get().setProtocolSink([&](bool ok, const std::string& reason) {
        lines++;
        const void* key = reinterpret_cast<const char*>(zeek::spicy::rt::current_conn().get()) +
                          (zeek::spicy::rt::current_is_orig()->ToString() == "T" ? 1 : 0);
        auto [d, fresh] = digests.try_emplace(key, 1469598103934665603ull);
        d->second = (d->second ^ (ok ? 1 : 2 + reason.size())) * 1099511628211ull;
    });
    std::vector<std::unique_ptr<zeekhost::Connection>> cs;
    for ( size_t k = 0; k < conns.size(); k++ )
        cs.push_back(std::make_unique<zeekhost::Connection>(
            *zeekhost::Host::get().analyzer("spicy::Telnet"),
            zeekhost::ConnectionId{"10.0.0.1", static_cast<uint16_t>(1025 + k), "10.0.0.2", 23}));
    size_t longest = 0;
    for ( const auto& [o, r] : conns )
        longest = std::max({longest, o.size(), r.size()});
    auto before = hilti::rt::detail::fiberStacks();
    auto t0 = std::chrono::steady_clock::now();
    for ( size_t i = 0; i < longest; i += piece )
        for ( size_t k = 0; k < conns.size(); k++ ) {
            const auto& [orig, resp] = conns[k];
            if ( i < orig.size() )
                cs[k]->deliver(true, orig.data() + i, std::min(piece, orig.size() - i));
            if ( i < resp.size() )
                cs[k]->deliver(false, resp.data() + i, std::min(piece, resp.size() - i));
        }
    for ( auto& c : cs ) {
        c->endOfData(true);
        c->endOfData(false);
    }
    cs.clear();
    auto t1 = std::chrono::steady_clock::now();
    auto after = hilti::rt::detail::fiberStacks();
    zeekhost::Host::get().setProtocolSink({});
    // The connections' order of values is that of their digests' keys; the
    // sum does not depend on it.
    uint64_t digest = 0;
    for ( const auto& [key, d] : digests )
        digest += d;
    return {std::chrono::duration<double>(t1 - t0).count(), lines, digest, after.copies - before.copies,
            after.bytes_copied - before.bytes_copied};
}

// `n` parses whose frames take about `frame` bytes, each yielding again
// and again, resumed in turn `rounds` times: the time per resume, and the
// copies made per resume.
std::pair<double, double> resumeCost(size_t n, size_t frame, size_t rounds) {
    std::vector<hilti::rt::Resumable> parses;
    for ( size_t i = 0; i < n; i++ ) {
        parses.emplace_back([frame]() -> std::any {
            // The frame's bytes are written, as a parse's are.
            auto* room = static_cast<volatile char*>(__builtin_alloca(frame));
            for ( size_t k = 0; k < frame; k += 64 )
                room[k] = 1;
            for ( ;; )
                hilti::rt::detail::yield();
        });
        parses.back().run();
    }
    auto before = hilti::rt::detail::fiberStacks();
    auto t0 = std::chrono::steady_clock::now();
    for ( size_t r = 0; r < rounds; r++ )
        for ( auto& p : parses )
            p.resume();
    auto t1 = std::chrono::steady_clock::now();
    auto after = hilti::rt::detail::fiberStacks();
    double resumes = static_cast<double>(n * rounds);
    return {std::chrono::duration<double>(t1 - t0).count() * 1e9 / resumes,
            static_cast<double>(after.copies - before.copies) / resumes};
}

} // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 10;
    auto& host = zeekhost::Host::get();
    host.loadModule(ANALYZER_MODULE);
    host.start();

    Streams one{{telnetStream(mib << 20, 1), telnetStream(mib << 20, 2)}};
    double total = static_cast<double>(one[0].first.size() + one[0].second.size()) / 1e6;
    if ( argc > 2 ) {
        auto r = run(one, static_cast<size_t>(std::atoi(argv[2])));
        std::printf("%s\n", fmt::format("{} B pieces: {:.3f} s, {:.1f} MB/s", argv[2], r.seconds, total / r.seconds).c_str());
        return 0;
    }
    auto big = run(one, 64 << 10);
    auto byte = run(one, 1);
    std::printf("%s\n", fmt::format("64 KiB pieces: {:.3f} s, {:.1f} MB/s, {} lines", big.seconds, total / big.seconds,
                                    big.lines)
                            .c_str());
    std::printf("%s\n", fmt::format("1-byte pieces: {:.3f} s, {:.1f} MB/s, {} lines, {:.0f} ns per resume",
                                    byte.seconds, total / byte.seconds, byte.lines, byte.seconds * 1e9 / (total * 1e6))
                            .c_str());
    std::printf("time ratio 1-byte / 64 KiB: %.1f\n", byte.seconds / big.seconds);
    bool same = big.lines == byte.lines && big.digest == byte.digest;
    std::printf("output identical: %s\n", same ? "yes" : "NO");

    // As much again in 64 connections' streams.
    const size_t n = 64;
    Streams many;
    for ( size_t k = 0; k < n; k++ )
        many.emplace_back(telnetStream((mib << 20) / n, static_cast<unsigned>(3 + 2 * k)),
                          telnetStream((mib << 20) / n, static_cast<unsigned>(4 + 2 * k)));
    double many_total = 0;
    for ( const auto& [o, r] : many )
        many_total += static_cast<double>(o.size() + r.size()) / 1e6;
    // One connection at a time, and all of them in turn.
    auto each = [&](size_t piece) {
        Run sum{};
        for ( const auto& c : many ) {
            auto r = run(Streams{c}, piece);
            sum.seconds += r.seconds;
            sum.lines += r.lines;
            sum.digest += r.digest;
            sum.copies += r.copies;
        }
        return sum;
    };
    double frame = 0;
    for ( size_t piece : {size_t(1448), size_t(1)} ) {
        auto alone = each(piece);
        auto turns = run(many, piece);
        double average =
            turns.copies ? static_cast<double>(turns.bytes_copied) / static_cast<double>(turns.copies) : 0.0;
        frame = std::max(frame, average);
        std::printf("%s\n", fmt::format("{} connections, {} B pieces: {:.3f} s one after the other ({} copies), "
                                        "{:.3f} s in turns ({:.1f} MB/s, {} copies of {:.0f} B on average)",
                                        n, piece, alone.seconds, alone.copies, turns.seconds,
                                        many_total / turns.seconds, turns.copies, average)
                                .c_str());
        bool same_many = alone.lines == turns.lines && alone.digest == turns.digest;
        std::printf("output identical: %s\n", same_many ? "yes" : "NO");
        same = same && same_many;
    }
    auto frame_bytes = static_cast<size_t>(frame);
    auto own = resumeCost(hilti::rt::detail::fiber_stacks, frame_bytes, 20000);
    auto shared = resumeCost(2 * hilti::rt::detail::fiber_stacks, frame_bytes, 10000);
    std::printf("%s\n", fmt::format("a resume with frames of {} B: {:.0f} ns on a stack of its own ({:.2f} copies), "
                                    "{:.0f} ns on a shared one ({:.2f} copies)",
                                    frame_bytes, own.first, own.second, shared.first, shared.second)
                            .c_str());
    host.stop();
    return same ? 0 : 1;
}
