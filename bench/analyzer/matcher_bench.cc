// Throughput of the pattern matcher and of Telnet un-escaping over inputs
// with 0%, 50% and 100% 0xFF bytes, at 1, 4 and 16 MiB so that linear time
// shows as a flat rate. memchr over the same bytes is the baseline.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "telnet.h"

namespace {

const std::string& input(int64_t size, int ff_percent) {
    static std::map<std::pair<int64_t, int>, std::string> cache;
    auto& s = cache[{size, ff_percent}];
    if ( s.empty() ) {
        std::mt19937 rng(static_cast<unsigned>(size + ff_percent));
        s.resize(static_cast<size_t>(size));
        for ( auto& c : s ) {
            bool ff = static_cast<int>(rng() % 100) < ff_percent;
            c = ff ? '\xff' : static_cast<char>(0x20 + rng() % 0x5f);
        }
    }
    return s;
}

// Cuts the whole input into runs the way Telnet data is scanned: the bytes up
// to the next 0xFF (constant 4), then the run of 0xFF (constant 6).
void BM_MatchDataAndIacRuns(benchmark::State& state) {
    Telnet::buildTelnetTypeInfo();
    const auto& in = input(state.range(0), static_cast<int>(state.range(1)));
    const auto& data = Telnet::constant(4);
    const auto& ffs = Telnet::constant(6);
    for ( auto _ : state ) {
        size_t pos = 0;
        uint64_t runs = 0;
        while ( pos < in.size() ) {
            for ( const auto* re : {&data, &ffs} ) {
                auto ms = re->tokenMatcher();
                ms.advance(std::string_view(in).substr(pos), true);
                pos += ms.matchedLength();
                runs++;
            }
        }
        benchmark::DoNotOptimize(runs);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Plain mode: data without CR/LF/NUL (constant 5), 0xFF run, CR/LF/NUL run (7).
void BM_MatchPlainModeRuns(benchmark::State& state) {
    Telnet::buildTelnetTypeInfo();
    const auto& in = input(state.range(0), static_cast<int>(state.range(1)));
    const hilti::rt::RegExp* res[] = {&Telnet::constant(5), &Telnet::constant(6), &Telnet::constant(7)};
    for ( auto _ : state ) {
        size_t pos = 0;
        while ( pos < in.size() ) {
            size_t before = pos;
            for ( const auto* re : res ) {
                auto ms = re->tokenMatcher();
                ms.advance(std::string_view(in).substr(pos), true);
                pos += ms.matchedLength();
            }
            if ( pos == before )
                pos++; // a byte none of the three takes
        }
        benchmark::DoNotOptimize(pos);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The per-state DFA path, through IAC SE matched at every position.
void BM_MatchFixedPairEverywhere(benchmark::State& state) {
    Telnet::buildTelnetTypeInfo();
    const auto& in = input(state.range(0), static_cast<int>(state.range(1)));
    const auto& se = Telnet::constant(14);
    for ( auto _ : state ) {
        uint64_t hits = 0;
        for ( size_t pos = 0; pos < in.size(); pos++ ) {
            auto ms = se.tokenMatcher();
            hits += ms.advance(reinterpret_cast<const uint8_t*>(in.data()) + pos, in.size() - pos, true) == 1;
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Unescape(benchmark::State& state) {
    const hilti::rt::Bytes in(input(state.range(0), static_cast<int>(state.range(1))));
    for ( auto _ : state ) {
        auto out = Telnet::unescapeTelnetData(in);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_BaselineMemchr(benchmark::State& state) {
    const auto& in = input(state.range(0), static_cast<int>(state.range(1)));
    for ( auto _ : state ) {
        uint64_t n = 0;
        const char* p = in.data();
        const char* end = p + in.size();
        while ( p < end ) {
            const void* hit = std::memchr(p, 0xff, static_cast<size_t>(end - p));
            p = hit ? static_cast<const char*>(hit) + 1 : end;
            n++;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
    for ( int ff : {0, 50, 100} )
        for ( int64_t mib : {1, 4, 16} )
            b->Args({mib << 20, ff});
    b->ArgNames({"bytes", "ff%"})->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_MatchDataAndIacRuns)->Apply(sizes);
BENCHMARK(BM_MatchPlainModeRuns)->Apply(sizes);
BENCHMARK(BM_MatchFixedPairEverywhere)->Apply(sizes);
BENCHMARK(BM_Unescape)->Apply(sizes);
BENCHMARK(BM_BaselineMemchr)->Apply(sizes);
BENCHMARK_MAIN();
