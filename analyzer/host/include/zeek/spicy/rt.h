// What the host offers an analyzer module: registration of analyzers, events
// and types; the connection and direction being parsed; raising events with
// values converted into host values; protocol confirmation and rejection.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "hilti/rt/bytes.h"
#include "hilti/rt/exception.h"
#include "hilti/rt/safe_int.h"
#include "hilti/rt/types.h"
#include "zeek/event.h"
#include "zeek/val.h"

namespace hilti::rt {
enum class Protocol { Undef, TCP, UDP, ICMP };
} // namespace hilti::rt

// The host's runtime version binding: a module built for this runtime
// version calls it once at load and keeps the result.
extern "C" void* spicy_version_1_8_4();

namespace zeek::spicy::rt {

struct PortRange {
    uint16_t begin = 0;
    uint16_t end = 0;
};

using EnumLabels = hilti::rt::Vector<std::tuple<std::string, hilti::rt::integer::safe<int64_t>>>;

void register_protocol_analyzer(const std::string& name, hilti::rt::Protocol proto,
                                const hilti::rt::Vector<PortRange>& ports, const std::string& parser_orig,
                                const std::string& parser_resp, const std::string& replaces,
                                const std::string& linker_scope);
void install_handler(const std::string& name);
TypePtr create_enum_type(const std::string& ns, const std::string& id, const EnumLabels& labels);
void register_type(const std::string& ns, const std::string& id, const TypePtr& type);
EventHandlerPtr internal_handler(const std::string& name);
// Declared type of parameter `idx` (0 is the connection).
TypePtr event_arg_type(const EventHandlerPtr& handler, const hilti::rt::integer::safe<uint64_t>& idx);
void raise_event(const EventHandlerPtr& handler, const hilti::rt::Vector<ValPtr>& args);
namespace detail {
// The connection and direction being parsed, set by the host around every
// run or resume of a parse. They live in the host library, which the
// process loads at start, so a module reaches them at a fixed offset, and
// are initialised without code, so no access asks for an initialiser.
__attribute__((visibility("default"))) extern thread_local constinit ValPtr* current_conn
    __attribute__((tls_model("initial-exec")));
__attribute__((visibility("default"))) extern thread_local constinit bool current_is_orig
    __attribute__((tls_model("initial-exec")));
[[noreturn]] void throwNoConnection();
} // namespace detail

// Every event reads both.
inline ValPtr current_conn() {
    if ( ! detail::current_conn )
        detail::throwNoConnection();
    return *detail::current_conn;
}
inline ValPtr current_is_orig() { return val_mgr->Bool(detail::current_is_orig); }
void confirm_protocol();
void reject_protocol(const std::string& reason);

class HILTI_RT_EXPORT TypeMismatch : public hilti::rt::UsageError {
public:
    TypeMismatch(const std::string& have, const TypePtr& want);
};

// Conversions of parsed values into host values of a declared type.
ValPtr to_val(const hilti::rt::Bytes& b, const TypePtr& target);
ValPtr to_val(const hilti::rt::InputBytes& b, const TypePtr& target);
ValPtr to_val(bool b, const TypePtr& target);
ValPtr to_val_unsigned(uint64_t v, const TypePtr& target);
// An enumeration value by number. -1 is looked up under the largest signed
// 64-bit number, which the host keeps for the unset label.
ValPtr to_val_enum(int64_t v, const TypePtr& target);

// The common cases inline, every other one (and every failure) through
// the host's conversions.
template<typename T>
    requires std::is_unsigned_v<T>
inline ValPtr to_val(T v, const TypePtr& target) {
    if ( target->Tag() == TYPE_COUNT )
        return val_mgr->Count(v);
    return to_val_unsigned(v, target);
}

template<hilti::rt::Enumeration E>
inline ValPtr to_val(E e, const TypePtr& target) {
    auto v = static_cast<int64_t>(e);
    if ( target->Tag() == TYPE_ENUM && v >= -1 && v < std::numeric_limits<int64_t>::max() )
        return target->AsEnumType()->GetEnumVal(v < 0 ? std::numeric_limits<int64_t>::max() : v);
    return to_val_enum(v, target);
}

// A list of (enum, unsigned) pairs as a vector of two-field records.
template<hilti::rt::Enumeration E, typename U, typename A>
inline ValPtr to_val(const std::vector<std::tuple<E, U>, A>& pairs, const TypePtr& target) {
    if ( target->Tag() != TYPE_VECTOR )
        throw TypeMismatch("vector", target);
    auto vt = IntrusivePtr<VectorType>(NewRef{}, target->AsVectorType());
    auto* rt = vt->Yield()->Tag() == TYPE_RECORD ? vt->Yield()->AsRecordType() : nullptr;
    if ( ! rt || rt->NumFields() != 2 )
        throw TypeMismatch("tuple", vt->Yield());
    auto rtp = IntrusivePtr<RecordType>(NewRef{}, rt);
    auto v = make_intrusive<VectorVal>(vt);
    v->Reserve(static_cast<unsigned>(pairs.size()));
    unsigned i = 0;
    for ( const auto& [e, u] : pairs ) {
        auto r = make_intrusive<RecordVal>(rtp);
        r->Assign(0, to_val(e, rt->GetFieldType(0)));
        r->Assign(1, to_val(u, rt->GetFieldType(1)));
        v->Assign(i++, r);
    }
    return v;
}

namespace detail {
// Events are raised one after another, so the argument lists of events with
// the same number of arguments share one list per thread, which keeps its
// length: an event takes it (a new one when it is taken, as by an event
// raised from a handler), fills it in place and gives it back with its
// values dropped, all but the connection and the originator flag: those are
// mostly the next event's too, and are then left in place.
inline constexpr size_t kept_args_lists = 8;
__attribute__((visibility("default"))) extern thread_local constinit Args* spare_args[kept_args_lists + 1]
    __attribute__((tls_model("initial-exec")));
// A list of n unset arguments.
Args* newArgs(size_t n);
void dropArgs(Args* args) noexcept;

template<size_t N>
class ArgsList {
public:
    ArgsList() {
        if constexpr ( N <= kept_args_lists ) {
            _args = spare_args[N];
            if ( _args ) [[likely]] {
                spare_args[N] = nullptr;
                return;
            }
        }
        _args = newArgs(N);
    }
    ~ArgsList() {
        for ( size_t i = 2; i < N; i++ )
            (*_args)[i] = ValPtr();
        if constexpr ( N <= kept_args_lists ) {
            if ( ! spare_args[N] ) [[likely]] {
                spare_args[N] = _args;
                return;
            }
        }
        dropArgs(_args);
    }
    ArgsList(const ArgsList&) = delete;
    ArgsList& operator=(const ArgsList&) = delete;
    const Args& operator*() const { return *_args; }
    ValPtr& operator[](size_t i) const { return (*_args)[i]; }
    // Sets the connection and the originator flag, unless in place already.
    void setCurrent(const ValPtr& conn, const ValPtr& is_orig) const {
        auto& a = *_args;
        if ( a[0].get() != conn.get() ) [[unlikely]]
            a[0] = conn;
        if ( a[1].get() != is_orig.get() )
            a[1] = is_orig;
    }

private:
    Args* _args;
};

// Hands a list of as many arguments as the handler declares to the host.
void dispatch(const EventHandler& handler, const Args& args);
// Whether the host takes the events raised (it has somewhere to deliver
// them); set by the host.
__attribute__((visibility("default"))) extern bool host_takes_events;

// What to_val() checks of a value for a host that takes no events: a
// string, as long as the bytes it holds, is not made only to be dropped.
// The other values cost no more than the check.
inline void checkVal(const hilti::rt::Bytes&, const TypePtr& target) {
    if ( target->Tag() != TYPE_STRING )
        throw TypeMismatch("bytes", target);
}
inline void checkVal(const hilti::rt::InputBytes&, const TypePtr& target) {
    if ( target->Tag() != TYPE_STRING )
        throw TypeMismatch("bytes", target);
}
template<typename T>
inline void checkVal(const T& value, const TypePtr& target) {
    (void)to_val(value, target);
}
} // namespace detail

// Raising an event from a completed unit:
//
//   zeek::spicy::rt::raise(slot, *u.code, u.option_code);
//
// The handler test comes first; only when something handles the event are
// the connection, the originator flag and the values (converted into the
// declared parameter types, positions from 2) put into the argument list.
// The values are passed by reference, so an unhandled event costs one test.
template<typename... T>
inline void raise(const EventHandlerPtr& handler, const T&... values) {
    if ( ! handler )
        return;
    detail::ArgsList<2 + sizeof...(T)> args;
    if ( ! detail::current_conn ) [[unlikely]]
        detail::throwNoConnection();
    args.setCurrent(*detail::current_conn, val_mgr->Bool(detail::current_is_orig));
    uint64_t i = 2;
    // With as many parameters declared as given, each value's type is read
    // in place; otherwise event_arg_type and raise_event report the mismatch.
    if ( const auto& params = handler.Ptr()->Params(); params.size() == 2 + sizeof...(T) ) [[likely]] {
        if ( detail::host_takes_events ) {
            ((args[i] = to_val(values, params[i]), i++), ...);
            detail::dispatch(*handler.Ptr(), *args);
        }
        else
            ((detail::checkVal(values, params[i]), i++), ...);
    }
    else {
        ((args[i] = to_val(values, event_arg_type(handler, i)), i++), ...);
        raise_event(handler, *args);
    }
}

// Exports an enumeration as a host enum type under `ns`: its labels in
// declaration order, then Undef with -1.
template<hilti::rt::Enumeration E>
inline void export_enum(const std::string& ns, const std::string& name) {
    EnumLabels labels;
    for ( const auto& l : hilti::rt::enum_traits<E>::labels() )
        labels.emplace_back(l.name, l.value);
    labels.emplace_back("Undef", -1);
    auto t = create_enum_type(ns, name, labels);
    register_type(ns, name, t);
}

} // namespace zeek::spicy::rt
