// References held by unit fields: a value reference owns one unit instance
// (copies share it, so a unit copied into a list keeps its sub-units); a
// strong reference shares an object with other holders.
#pragma once

#include <memory>

#include "hilti/rt/exception.h"

namespace hilti::rt {

template<typename T>
class ValueReference {
public:
    ValueReference() = default;
    explicit ValueReference(std::shared_ptr<T> p) : _p(std::move(p)) {}
    static ValueReference make() { return ValueReference(std::make_shared<T>()); }

    T* get() const { return _p.get(); }
    T& operator*() const { return *check(); }
    T* operator->() const { return check(); }
    explicit operator bool() const { return static_cast<bool>(_p); }
    const std::shared_ptr<T>& ptr() const { return _p; }

private:
    T* check() const {
        if ( ! _p )
            throw NullReference("attempt to access null reference");
        return _p.get();
    }
    std::shared_ptr<T> _p;
};

template<typename T>
class StrongReference {
public:
    StrongReference() = default;
    explicit StrongReference(std::shared_ptr<T> p) : _p(std::move(p)) {}

    T* get() const { return _p.get(); }
    T& operator*() const { return *check(); }
    T* operator->() const { return check(); }
    explicit operator bool() const { return static_cast<bool>(_p); }
    const std::shared_ptr<T>& ptr() const { return _p; }
    void reset() { _p.reset(); }

private:
    T* check() const {
        if ( ! _p )
            throw NullReference("attempt to access null reference");
        return _p.get();
    }
    std::shared_ptr<T> _p;
};

} // namespace hilti::rt
