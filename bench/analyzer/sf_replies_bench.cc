// Structured-field parse throughput on 64 KiB records of query replies, with
// no print stream: the structured-field list with its framing and payload
// dispatch, and, as the baseline, the framing alone (each field's length
// read and its bytes copied out, as the list does before any unit runs).
// Allocations are counted by a replaced global operator new and reported
// per structured field.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "telnet.h"

namespace {

std::atomic<uint64_t> allocations{0};

} // namespace

void* operator new(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if ( void* p = std::malloc(n ? n : 1) )
        return p;
    throw std::bad_alloc();
}
// GCC pairs the inlined delete's free() with the new-expression at a call
// site and warns, though both sides here are this file's malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using Telnet::Bytes;

Bytes unhex(std::string_view h) {
    std::string digits;
    for ( char c : h )
        if ( c != ' ' )
            digits += c;
    Bytes out;
    for ( size_t i = 0; i + 1 < digits.size(); i += 2 )
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes field(uint16_t type, std::string_view body_hex) {
    Bytes body = unhex(body_hex);
    size_t n = body.size() + 4;
    Bytes f;
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
    f.push_back(static_cast<char>(type >> 8));
    f.push_back(static_cast<char>(type));
    return f + body;
}

// s3270's answer to Read Partition Query, as it sent it.
const char* s3270_replies =
    "000e81808081848586878895a1a60017818101000050002b01000a02e50002006f090c0d7000088184000d7000001b8185"
    "8200090c000000000700100002b900250100f103c3013600268186001000f4f1f1f2f2f3f3f4f4f5f5f6f6f7f7f8f8f9f9"
    "fafafbfbfcfcfdfdfefeffff000f81870500f0f1f1f2f2f4f4f8f800078188000102000c81950000400040000101001281"
    "a1000000000000000006a7f3f2f7f0001181a600000b0100005000180050002b";

// One of each of the second and third blocks' replies, with parameters.
Bytes replyMix() {
    return field(0x8184, "010c8000070201020300040307aa") + field(0x8183, "01004000020102") + field(0x818a, "e0") +
           field(0x818b, "000102") + field(0x818c, "000102030405") + field(0x8191, "0003014103020104 07aabb") +
           field(0x8192, "0100") + field(0x8195, "00001000080001010301050301 06") +
           field(0x8197, "00001000080002000100020401002a") + field(0x8198, "4000") + field(0x819a, "05010203") +
           field(0x81a0, "0005ff0480000c1104000102000301010000 06ff0101aa0005ff02010008ff03010203dd") +
           field(0x81a1, "000000000000000006a7f3f2f7f0") + field(0x81a2, "0001") + field(0x81a7, "8000060003") +
           field(0x81a8, "05010203") + field(0x81a9, "00040100800401 0001") + field(0x81aa, "00001000200003") +
           field(0x81ab, "0501008004021234040200 01") + field(0x81b0, "0001") + field(0x81b5, "00010203");
}

// Whole copies of `unit` up to 64 KiB.
Bytes fill64k(const Bytes& unit) {
    Bytes out;
    while ( out.size() + unit.size() <= 64 * 1024 )
        out += unit;
    return out;
}

size_t countFields(const Bytes& record) {
    size_t n = 0;
    for ( size_t pos = 0; pos + 2 <= record.size(); n++ )
        pos += (static_cast<uint8_t>(record[pos]) << 8) | static_cast<uint8_t>(record[pos + 1]);
    return n;
}

Bytes input(int which) {
    return fill64k(which == 0 ? unhex(s3270_replies) : replyMix());
}

void report(benchmark::State& state, const Bytes& record, uint64_t allocs) {
    size_t fields = countFields(record);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * fields));
    state.counters["allocs_per_field"] =
        static_cast<double>(allocs) / static_cast<double>(state.iterations() * fields);
    state.counters["fields"] = static_cast<double>(fields);
}

void BM_StructuredFieldList(benchmark::State& state) {
    hilti::rt::setPrintStream(nullptr);
    Bytes record = input(static_cast<int>(state.range(0)));
    // Descriptors are built on first use; keep that out of the figure.
    (void)Telnet::parseTN3270StructuredFieldList(record, true);
    uint64_t before = allocations.load();
    for ( auto _ : state ) {
        auto list = Telnet::parseTN3270StructuredFieldList(record, true);
        benchmark::DoNotOptimize(list);
    }
    report(state, record, allocations.load() - before);
}

void BM_FramingOnly(benchmark::State& state) {
    Bytes record = input(static_cast<int>(state.range(0)));
    uint64_t before = allocations.load();
    for ( auto _ : state ) {
        std::vector<Bytes> payloads;
        for ( size_t pos = 0; pos + 2 <= record.size(); ) {
            size_t n = (static_cast<uint8_t>(record[pos]) << 8) | static_cast<uint8_t>(record[pos + 1]);
            payloads.emplace_back(record.substr(pos + 2, n - 2));
            pos += n;
        }
        benchmark::DoNotOptimize(payloads);
    }
    report(state, record, allocations.load() - before);
}

} // namespace

// Argument 0: s3270's reply set repeated; 1: the second and third blocks'
// replies repeated.
BENCHMARK(BM_StructuredFieldList)->Arg(0)->Arg(1);
BENCHMARK(BM_FramingOnly)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
