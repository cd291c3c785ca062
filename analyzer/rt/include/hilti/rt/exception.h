// Errors of the parser runtime. Parse failures unwind as exceptions to the one
// place that reports them; every message text is fixed so callers and tests
// can rely on it.
#pragma once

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

// The location marker of the parse in progress; cheap enough to set on every
// production, read only when an error is reported.
namespace detail {
inline thread_local const char* current_location = nullptr;
}
inline void location(const char* l) { detail::current_location = l; }
inline const char* location() { return detail::current_location ? detail::current_location : ""; }

} // namespace hilti::rt
