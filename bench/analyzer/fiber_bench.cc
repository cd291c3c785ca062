// Cost of suspending and resuming parses: the same 10 MiB Telnet stream per
// direction, delivered in 64 KiB pieces and in 1-byte pieces (one resume per
// byte), through the loaded module as the host drives it. The output (every
// confirmation and rejection) must be identical; the time ratio is the cost.
//
//   analyzer_bench_fiber [MiB [PIECE]]   (default 10 MiB; with PIECE, one run of that piece size only)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>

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
    uint64_t digest[2]; // per direction: the two interleave differently with the piece size
};

Run run(const std::string& orig, const std::string& resp, size_t piece) {
    uint64_t lines = 0, digest[2] = {1469598103934665603ull, 1469598103934665603ull};
    zeekhost::Host::get().setProtocolSink([&](bool ok, const std::string& reason) {
        lines++;
        auto& d = digest[zeek::spicy::rt::current_is_orig()->ToString() == "T" ? 0 : 1];
        d = (d ^ (ok ? 1 : 2 + reason.size())) * 1099511628211ull;
    });
    auto t0 = std::chrono::steady_clock::now();
    {
        zeekhost::Connection c(*zeekhost::Host::get().analyzer("spicy::Telnet"), {"10.0.0.1", 1025, "10.0.0.2", 23});
        for ( size_t i = 0; i < std::max(orig.size(), resp.size()); i += piece ) {
            if ( i < orig.size() )
                c.deliver(true, orig.data() + i, std::min(piece, orig.size() - i));
            if ( i < resp.size() )
                c.deliver(false, resp.data() + i, std::min(piece, resp.size() - i));
        }
        c.endOfData(true);
        c.endOfData(false);
    }
    auto t1 = std::chrono::steady_clock::now();
    zeekhost::Host::get().setProtocolSink({});
    return {std::chrono::duration<double>(t1 - t0).count(), lines, {digest[0], digest[1]}};
}

} // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 10;
    auto& host = zeekhost::Host::get();
    host.loadModule(ANALYZER_MODULE);
    host.start();

    std::string orig = telnetStream(mib << 20, 1), resp = telnetStream(mib << 20, 2);
    double total = static_cast<double>(orig.size() + resp.size()) / 1e6;
    if ( argc > 2 ) {
        auto r = run(orig, resp, static_cast<size_t>(std::atoi(argv[2])));
        std::printf("%s\n", fmt::format("{} B pieces: {:.3f} s, {:.1f} MB/s", argv[2], r.seconds, total / r.seconds).c_str());
        return 0;
    }
    auto big = run(orig, resp, 64 << 10);
    auto one = run(orig, resp, 1);
    std::printf("%s\n", fmt::format("64 KiB pieces: {:.3f} s, {:.1f} MB/s, {} lines", big.seconds, total / big.seconds,
                                    big.lines)
                            .c_str());
    std::printf("%s\n", fmt::format("1-byte pieces: {:.3f} s, {:.1f} MB/s, {} lines, {:.0f} ns per resume",
                                    one.seconds, total / one.seconds, one.lines,
                                    one.seconds * 1e9 / static_cast<double>(orig.size() + resp.size()))
                            .c_str());
    std::printf("time ratio 1-byte / 64 KiB: %.1f\n", one.seconds / big.seconds);
    bool same = big.lines == one.lines && big.digest[0] == one.digest[0] && big.digest[1] == one.digest[1];
    std::printf("output identical: %s\n", same ? "yes" : "NO");
    host.stop();
    return same ? 0 : 1;
}
