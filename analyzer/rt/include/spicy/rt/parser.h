// Parser records, unit contexts and the registry of parsers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "hilti/rt/exception.h"
#include "hilti/rt/fiber.h"
#include "hilti/rt/stream.h"
#include "hilti/rt/type_info.h"

namespace spicy::rt {

class HILTI_RT_EXPORT ParseError : public hilti::rt::RecoverableFailure {
public:
    using hilti::rt::RecoverableFailure::RecoverableFailure;
};

class HILTI_RT_EXPORT ContextMismatch : public hilti::rt::UsageError {
public:
    ContextMismatch(const std::string& expected, const std::string& got);
};

// A unit's context: a shared object and the descriptor of its type.
class UnitContext {
public:
    UnitContext() = default;
    UnitContext(std::shared_ptr<void> obj, const hilti::rt::TypeInfo* ti) : _obj(std::move(obj)), _ti(ti) {}

    const hilti::rt::TypeInfo* typeinfo() const { return _ti; }
    const std::shared_ptr<void>& object() const { return _obj; }

    // The object as T, after checking that the descriptor is `expected`.
    template<typename T>
    std::shared_ptr<T> as(const hilti::rt::TypeInfo* expected) const {
        if ( _ti != expected )
            throw ContextMismatch(expected->display, _ti ? _ti->display : std::string("<none>"));
        return std::static_pointer_cast<T>(_obj);
    }

private:
    std::shared_ptr<void> _obj;
    const hilti::rt::TypeInfo* _ti = nullptr;
};

// A unit reachable without knowing its C++ type.
class ParsedUnit {
public:
    void init(std::shared_ptr<void> unit, const hilti::rt::TypeInfo* ti) {
        _unit = std::move(unit);
        _ti = ti;
    }
    const hilti::rt::TypeInfo* typeinfo() const { return _ti; }
    const void* pointer() const { return _unit.get(); }
    template<typename T>
    T& get() const {
        return *static_cast<T*>(_unit.get());
    }
    // The field of that name, or nullptr when it is unset or absent.
    const void* field(std::string_view name, const hilti::rt::TypeInfo** type = nullptr) const;

private:
    std::shared_ptr<void> _unit;
    const hilti::rt::TypeInfo* _ti = nullptr;
};

using Parse1 = hilti::rt::Resumable (*)(hilti::rt::Stream&, const std::optional<hilti::rt::stream::View>&,
                                        const std::optional<UnitContext>&);
using Parse3 = hilti::rt::Resumable (*)(ParsedUnit&, hilti::rt::Stream&, const std::optional<hilti::rt::stream::View>&,
                                        const std::optional<UnitContext>&);

// The second entry point, held type-erased with its exact function type.
struct Parse2 {
    void* function = nullptr;
    const std::type_info* type = nullptr;

    template<typename F>
    static Parse2 make(F* f) {
        return Parse2{reinterpret_cast<void*>(f), &typeid(F*)};
    }
    template<typename F>
    F* as() const {
        return *type == typeid(F*) ? reinterpret_cast<F*>(function) : nullptr;
    }
};

struct MIMEType {
    std::string main;
    std::string sub;
};

struct ParserPort {
    uint16_t port = 0;
    int protocol = 0;
};

struct Parser {
    std::string name;
    bool is_public = false;
    std::string linker_scope;
    Parse1 parse1 = nullptr;
    Parse2 parse2;
    Parse3 parse3 = nullptr;
    UnitContext (*context_new)() = nullptr;
    const hilti::rt::TypeInfo* type_info = nullptr;
    std::string description;
    std::vector<MIMEType> mime_types;
    std::vector<ParserPort> ports;
    // Optional callbacks the module may fill; unset here.
    void* __hook_gap = nullptr;
    void* __hook_overlap = nullptr;
    void* __hook_skipped = nullptr;
    void* __hook_undelivered = nullptr;
    void* __hook_sync = nullptr;
};

namespace detail {

struct GlobalState {
    std::vector<const Parser*> parsers;
};

extern GlobalState* __global_state;
GlobalState* createGlobalState();

inline GlobalState* globalState() { return __global_state ? __global_state : createGlobalState(); }

} // namespace detail

// Registered parsers, in registration order.
const std::vector<const Parser*>& parsers();
const Parser* lookupParser(std::string_view name);

} // namespace spicy::rt
