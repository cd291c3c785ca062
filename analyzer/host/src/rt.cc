#include "zeek/spicy/rt.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "zeekhost/host.h"

extern "C" void* spicy_version_1_8_4() {
    static int binding = 10804;
    zeekhost::Host::get().log("spicy_version_1_8_4");
    return &binding;
}

namespace zeek::spicy::rt {

using zeekhost::Host;

namespace {
// Every event and every block reach the host; its address, taken once at
// load, spares them the look-up.
Host* const the_host = &Host::get();
} // namespace

namespace detail {
// The connection and direction being parsed, set by the host around every
// run or resume of a parse.
thread_local constinit ValPtr* current_conn = nullptr;
thread_local constinit bool current_is_orig = false;

thread_local constinit Args* spare_args[kept_args_lists + 1] = {};

namespace {
// Releases a thread's spare argument lists when the thread ends.
struct SpareArgs {
    ~SpareArgs() {
        for ( auto*& a : spare_args ) {
            delete a;
            a = nullptr;
        }
    }
};
} // namespace

Args* newArgs(size_t n) {
    thread_local SpareArgs release_at_end;
    (void)release_at_end;
    return new Args(n);
}

void dropArgs(Args* args) noexcept { delete args; }

void dispatch(const EventHandler& handler, const Args& args) { the_host->raise(handler, args); }

bool host_takes_events = false;
} // namespace detail

void register_protocol_analyzer(const std::string& name, hilti::rt::Protocol proto,
                                const hilti::rt::Vector<PortRange>& ports, const std::string& parser_orig,
                                const std::string& parser_resp, const std::string& replaces,
                                const std::string& linker_scope) {
    auto& h = Host::get();
    h.log(fmt::format("register_protocol_analyzer {} proto={} ports={} orig={} resp={} replaces=\"{}\" scope={}", name,
                      static_cast<int>(proto), ports.size(), parser_orig, parser_resp, replaces, linker_scope));
    h.addAnalyzer({name, parser_orig, parser_resp, replaces, linker_scope, static_cast<int>(proto), ports.size()});
}

void install_handler(const std::string& name) {
    auto& h = Host::get();
    h.log("install_handler " + name);
    h.install(name);
}

TypePtr create_enum_type(const std::string& ns, const std::string& id, const EnumLabels& labels) {
    auto& h = Host::get();
    std::string line = fmt::format("create_enum_type {}::{}", ns, id);
    auto t = make_intrusive<EnumType>(ns + "::" + id);
    for ( const auto& [label, value] : labels ) {
        line += fmt::format(" {}={}", label, value.value());
        // The unset value travels as -1 and is kept under the largest
        // signed value, where conversions look it up.
        t->AddName(label, value.value() == -1 ? std::numeric_limits<int64_t>::max() : value.value());
    }
    h.log(std::move(line));
    return t;
}

void register_type(const std::string& ns, const std::string& id, const TypePtr& type) {
    auto& h = Host::get();
    h.log(fmt::format("register_type {}::{}", ns, id));
    h.registerType(ns + "::" + id, type);
}

EventHandlerPtr internal_handler(const std::string& name) { return Host::get().handler(name); }

TypePtr event_arg_type(const EventHandlerPtr& handler, const hilti::rt::integer::safe<uint64_t>& idx) {
    const auto& p = handler.Ptr()->Params();
    if ( idx.value() >= p.size() )
        throw hilti::rt::UsageError(
            fmt::format("more parameters given than declared for event {}", handler.Ptr()->Name()));
    return p[idx.value()];
}

void raise_event(const EventHandlerPtr& handler, const hilti::rt::Vector<ValPtr>& args) {
    const auto& p = handler.Ptr()->Params();
    if ( ! p.empty() && p.size() != args.size() )
        throw hilti::rt::UsageError(fmt::format("event {} raised with {} arguments, declared with {}",
                                                handler.Ptr()->Name(), args.size(), p.size()));
    the_host->raise(*handler.Ptr(), args);
}

void detail::throwNoConnection() { throw hilti::rt::UsageError("no current connection available"); }

void confirm_protocol() { the_host->confirmed(); }
void reject_protocol(const std::string& reason) { Host::get().protocol(false, reason); }

TypeMismatch::TypeMismatch(const std::string& have, const TypePtr& want)
    : hilti::rt::UsageError(fmt::format("cannot convert {} to Zeek type '{}'", have, want->GetName())) {}

} // namespace zeek::spicy::rt

namespace zeek {

// The conversions of byte strings, which events make by the million, share
// the short ones made last: short strings recur (a variable's name, a
// terminal type), and a value is never changed once made, so the thread
// keeps the last ones made and gives them out again, as the value manager
// shares small counts.
namespace {
// The strings made last, by a hash of their bytes, with the ends of their
// bytes; each holds a reference.
struct RecentString {
    StringVal* val;
    uint64_t first;
    uint64_t last;
};
constexpr unsigned recent_bits = 8;
thread_local constinit RecentString recent_strings[size_t(1) << recent_bits] = {};
// Whether the thread's clean-up (which drops them) is registered, or has run.
enum class RecentState : uint8_t { None, Kept, Ended };
thread_local constinit RecentState recent_state = RecentState::None;

struct RecentStrings {
    ~RecentStrings() {
        recent_state = RecentState::Ended;
        for ( auto& r : recent_strings ) {
            if ( r.val )
                r.val->Unref();
            r.val = nullptr;
        }
    }
};

inline uint64_t load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint64_t load4(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Two words of up to 32 bytes, each read within them: the first and the
// last 8 (4, or single bytes) of them.
inline void ends(const char* p, size_t n, uint64_t& first, uint64_t& last) {
    if ( n >= 8 ) {
        first = load8(p);
        last = load8(p + n - 8);
    }
    else if ( n >= 4 ) {
        first = load4(p);
        last = load4(p + n - 4);
    }
    else if ( n > 0 ) {
        first = uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[n / 2])) << 8 | uint64_t(uint8_t(p[n - 1])) << 16;
        last = 0;
    }
    else
        first = last = 0;
}

// For n up to 32, given equal ends (which cover up to 16 bytes).
inline bool sameMiddle(const char* a, const char* b, size_t n) {
    return n <= 16 || (load8(a + 8) == load8(b + 8) && load8(a + n - 16) == load8(b + n - 16));
}

// Strings up to this long are shared.
constexpr size_t recent_longest = 32;

[[gnu::noinline]] ValPtr makeLong(std::string_view s) { return make_intrusive<StringVal>(s); }

[[gnu::noinline]] ValPtr makeRecent(std::string_view s, size_t i, uint64_t first, uint64_t last) {
    auto v = make_intrusive<StringVal>(s);
    if ( recent_state != RecentState::Kept ) {
        if ( recent_state == RecentState::Ended )
            return v;
        thread_local RecentStrings release_at_end;
        (void)release_at_end;
        recent_state = RecentState::Kept;
    }
    auto& r = recent_strings[i];
    if ( r.val )
        r.val->Unref();
    r = {v.get(), first, last};
    r.val->Ref();
    return v;
}

[[gnu::always_inline]] inline ValPtr recentString(std::string_view s) {
    static_assert(recent_longest <= 32, "the ends and the middle cover a shared string");
    size_t n = s.size();
    if ( n > recent_longest )
        return makeLong(s);
    uint64_t first, last;
    ends(s.data(), n, first, last);
    uint64_t h = ((first ^ (last << 1 | last >> 63)) + n) * 0x9e3779b97f4a7c15u;
    size_t i = h >> (64 - recent_bits);
    const auto& r = recent_strings[i];
    if ( StringVal* v = r.val; v && v->Get().size() == n && r.first == first && r.last == last &&
                               sameMiddle(v->Get().data(), s.data(), n) ) [[likely]]
        return ValPtr(NewRef{}, v);
    return makeRecent(s, i, first, last);
}
} // namespace

} // namespace zeek

namespace zeek::spicy::rt {

ValPtr to_val(const hilti::rt::Bytes& b, const TypePtr& target) {
    if ( target->Tag() != TYPE_STRING )
        throw TypeMismatch("bytes", target);
    return recentString(b);
}

ValPtr to_val(const hilti::rt::InputBytes& b, const TypePtr& target) {
    if ( target->Tag() != TYPE_STRING )
        throw TypeMismatch("bytes", target);
    return recentString(b.view());
}

ValPtr to_val(bool b, const TypePtr& target) {
    if ( target->Tag() != TYPE_BOOL )
        throw TypeMismatch("bool", target);
    return val_mgr->Bool(b);
}

ValPtr to_val_unsigned(uint64_t v, const TypePtr& target) {
    if ( target->Tag() == TYPE_COUNT )
        return val_mgr->Count(v);
    if ( target->Tag() == TYPE_INT ) {
        if ( v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) )
            throw hilti::rt::RuntimeError("integer value too large for Zeek int");
        return Val::MakeInt(static_cast<int64_t>(v));
    }
    throw TypeMismatch("unsigned integer", target);
}

ValPtr to_val_enum(int64_t v, const TypePtr& target) {
    if ( target->Tag() != TYPE_ENUM )
        throw TypeMismatch("enum", target);
    constexpr auto max = std::numeric_limits<int64_t>::max();
    if ( v == max )
        throw hilti::rt::UsageError("enum values with value max_int not supported by Zeek integration");
    return target->AsEnumType()->GetEnumVal(v < 0 ? max : v);
}

} // namespace zeek::spicy::rt
