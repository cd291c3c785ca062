// Event handlers of the host: present when a script declared and handles
// the event, absent otherwise.
#pragma once

#include <string>
#include <vector>

#include "zeek/val.h"

namespace zeek {

class EventHandler {
public:
    explicit EventHandler(std::string name) : _name(std::move(name)) {}
    const std::string& Name() const { return _name; }
    // True when something handles the event.
    explicit operator bool() const { return _handled; }

    void SetHandled(bool h) { _handled = h; }
    // The declared parameter types, connection first.
    void SetParams(std::vector<TypePtr> params) { _params = std::move(params); }
    const std::vector<TypePtr>& Params() const { return _params; }

private:
    std::string _name;
    bool _handled = false;
    std::vector<TypePtr> _params;
};

class EventHandlerPtr {
public:
    EventHandlerPtr() = default;
    EventHandlerPtr(EventHandler* h) : _h(h) {} // NOLINT
    EventHandler* Ptr() const { return _h; }
    EventHandler* operator->() const { return _h; }
    explicit operator bool() const { return _h && static_cast<bool>(*_h); }

private:
    EventHandler* _h = nullptr;
};

// An event's argument list; made for every event raised, so its storage
// comes from the pool.
using Args = std::vector<ValPtr, hilti::rt::detail::PoolAllocator<ValPtr>>;

} // namespace zeek
