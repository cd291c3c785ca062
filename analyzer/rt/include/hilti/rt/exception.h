// Errors of the parser runtime. Parse failures unwind as exceptions to the one
// place that reports them; every message text is fixed so callers and tests
// can rely on it.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

// Types whose identity must be the same in the host and in every module it
// loads (exception types are caught across that boundary).
#define HILTI_RT_EXPORT __attribute__((visibility("default")))

namespace hilti::rt {

class HILTI_RT_EXPORT Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& description, std::string location = {})
        : std::runtime_error(description), _description(description), _location(std::move(location)) {}

    const std::string& description() const { return _description; }
    const std::string& location() const { return _location; }

private:
    std::string _description;
    std::string _location;
};

#define HILTI_RT_EXCEPTION(name, base)                                                                                \
    class HILTI_RT_EXPORT name : public base {                                                                                         \
    public:                                                                                                            \
        using base::base;                                                                                              \
    };

HILTI_RT_EXCEPTION(RuntimeError, Exception)
HILTI_RT_EXCEPTION(UsageError, Exception)
HILTI_RT_EXCEPTION(RecoverableFailure, RuntimeError)
HILTI_RT_EXCEPTION(Overflow, RuntimeError)
HILTI_RT_EXCEPTION(UnsetOptional, RuntimeError)
HILTI_RT_EXCEPTION(NullReference, RuntimeError)
HILTI_RT_EXCEPTION(InvalidIterator, RuntimeError)
HILTI_RT_EXCEPTION(PatternError, UsageError)

// A unit's error field: unset unless a failure was kept in it. Every unit
// has one, so it is a single pointer rather than the failure held in place,
// which would make each unit some 90 bytes larger to build, copy and drop.
// It reads like an optional failure (and is described as one).
class ErrorSlot {
public:
    using value_type = RecoverableFailure;

    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot& other) : _e(other._e ? std::make_unique<RecoverableFailure>(*other._e) : nullptr) {}
    ErrorSlot(ErrorSlot&&) noexcept = default;
    ErrorSlot& operator=(const ErrorSlot& other) {
        if ( this != &other )
            _e = other._e ? std::make_unique<RecoverableFailure>(*other._e) : nullptr;
        return *this;
    }
    ErrorSlot& operator=(ErrorSlot&&) noexcept = default;
    ErrorSlot& operator=(const RecoverableFailure& e) {
        _e = std::make_unique<RecoverableFailure>(e);
        return *this;
    }

    explicit operator bool() const { return _e != nullptr; }
    bool has_value() const { return _e != nullptr; }
    const RecoverableFailure& operator*() const { return *_e; }
    const RecoverableFailure* operator->() const { return _e.get(); }
    void reset() { _e.reset(); }

private:
    std::unique_ptr<RecoverableFailure> _e;
};

// The location marker of the parse in progress; cheap enough to set on every
// production, read only when an error is reported.
namespace detail {
inline thread_local const char* current_location = nullptr;
}
inline void location(const char* l) { detail::current_location = l; }
inline const char* location() { return detail::current_location ? detail::current_location : ""; }

} // namespace hilti::rt
