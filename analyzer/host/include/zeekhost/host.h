// The host stand-in's own controls: loading a module, starting its runtime,
// declaring which events have handlers, and driving the parsers of one
// connection. Everything an analyzer module calls is in zeek/spicy/rt.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hilti/rt/fiber.h"
#include "hilti/rt/stream.h"
#include "spicy/rt/parser.h"
#include "zeek/event.h"
#include "zeek/spicy/rt.h"
#include "zeek/val.h"

namespace zeekhost {

struct AnalyzerInfo {
    std::string name;
    std::string parser_orig;
    std::string parser_resp;
    std::string replaces;
    std::string linker_scope;
    int protocol = 0;
    size_t ports = 0;
};

struct ConnectionId {
    std::string orig_h;
    uint16_t orig_p = 0;
    std::string resp_h;
    uint16_t resp_p = 0;
};

class Host {
public:
    static Host& get();

    // dlopen()s a module; its load-time steps register with the host.
    void loadModule(const std::string& path);
    // Starts the parser runtime: module initialisations and globals.
    void start();
    void stop();

    // Every registration call a module made, one line each, in call order.
    const std::vector<std::string>& registrationLog() const { return _log; }
    const std::vector<AnalyzerInfo>& analyzers() const { return _analyzers; }
    const AnalyzerInfo* analyzer(const std::string& name) const;
    const std::vector<std::string>& installedEvents() const { return _installed; }
    zeek::TypePtr lookupType(const std::string& full_name) const;

    // Declares a handler for `name` with the given parameter types
    // (connection first); `handled` false leaves it declared but unhandled.
    void declareEvent(const std::string& name, std::vector<zeek::TypePtr> params, bool handled = true);
    // The handler object of an event, created unhandled on first use.
    zeek::EventHandler* handler(const std::string& name);

    using EventSink = std::function<void(const zeek::EventHandler&, const zeek::Args&)>;
    using ProtocolSink = std::function<void(bool confirmed, const std::string& reason)>;
    void setEventSink(EventSink s) {
        _event_sink = std::move(s);
        zeek::spicy::rt::detail::host_takes_events = static_cast<bool>(_event_sink);
    }
    void setProtocolSink(ProtocolSink s) { _protocol_sink = std::move(s); }

    // Implementation side of zeek/spicy/rt.h.
    void log(std::string line) { _log.push_back(std::move(line)); }
    void addAnalyzer(AnalyzerInfo a) { _analyzers.push_back(std::move(a)); }
    void install(const std::string& name) { _installed.push_back(name); }
    void registerType(const std::string& full_name, zeek::TypePtr t);
    void raise(const zeek::EventHandler& h, const zeek::Args& args) {
        if ( _event_sink )
            _event_sink(h, args);
    }
    void protocol(bool confirmed, const std::string& reason) {
        if ( _protocol_sink )
            _protocol_sink(confirmed, reason);
    }
    // A confirmation, which the parse reports for every element.
    void confirmed() {
        if ( _protocol_sink )
            _protocol_sink(true, {});
    }

private:
    std::vector<std::string> _log;
    std::vector<AnalyzerInfo> _analyzers;
    std::vector<std::string> _installed;
    std::vector<std::pair<std::string, zeek::TypePtr>> _types;
    std::vector<std::unique_ptr<zeek::EventHandler>> _handlers;
    std::vector<void*> _modules;
    EventSink _event_sink;
    ProtocolSink _protocol_sink;
};

// The connection record type: the four parts of the connection's id.
zeek::IntrusivePtr<zeek::RecordType> connectionType();

// Drives one connection through an analyzer: one context from the parser's
// factory, one stream and one parse per direction. A parse starts with the
// first bytes of its direction and ends at its end of data or at its first
// error, after which that direction's bytes are ignored.
class Connection {
public:
    Connection(const AnalyzerInfo& analyzer, ConnectionId id);
    ~Connection();

    void deliver(bool is_orig, const char* data, size_t n) {
        auto& s = side(is_orig);
        // Bytes that arrive one at a time mostly lengthen a run that the
        // parse waits through: such a byte is stored, and nothing is asked.
        if ( n == 1 && s.parse && ! s.finished && s.parse->continuesRun(&s.stream, static_cast<uint8_t>(*data)) &&
             s.stream.appendInPlace(*data) )
            return;
        if ( take(s, data, n) )
            resume(s, is_orig);
    }
    void endOfData(bool is_orig);
    // Called with the error that ended a direction's parse.
    std::function<void(bool is_orig, const std::string& error)> on_error;

    const hilti::rt::Stream& stream(bool is_orig) const { return side(is_orig).stream; }
    bool failed(bool is_orig) const { return side(is_orig).failed; }
    bool finished(bool is_orig) const { return side(is_orig).finished; }

private:
    struct Side {
        const spicy::rt::Parser* parser = nullptr;
        hilti::rt::Stream stream;
        std::optional<hilti::rt::Resumable> parse;
        bool failed = false;
        bool finished = false;
    };
    Side& side(bool is_orig) { return is_orig ? _orig : _resp; }
    const Side& side(bool is_orig) const { return is_orig ? _orig : _resp; }
    // Appends a delivery to its side; true when the parse is to run now.
    bool take(Side& s, const char* data, size_t n);
    // Runs or resumes the parse of a side unless it waits.
    void step(bool is_orig);
    // The same for a side whose parse has been seen not to wait.
    void run(Side& s, bool is_orig);
    // The same for a delivery, in place: every frame between the parse's
    // switch back and the next call is a return that the processor
    // mispredicts, so the switch is made from the caller's own frame.
    void resume(Side& s, bool is_orig) {
        if ( ! s.parse ) [[unlikely]] {
            run(s, is_orig);
            return;
        }
        Current current(&_conn, is_orig);
        try {
            s.parse->resumeReady();
            if ( s.parse->isDone() )
                s.finished = true;
        } catch ( const std::exception& e ) {
            fail(s, is_orig, e);
        }
    }
    void fail(Side& s, bool is_orig, const std::exception& e);

    // The connection and direction for the parse's run, made current until
    // it returns or switches back, without taking another reference to the
    // connection.
    struct Current {
        zeek::ValPtr* saved_conn = zeek::spicy::rt::detail::current_conn;
        bool saved_orig = zeek::spicy::rt::detail::current_is_orig;
        Current(zeek::ValPtr* conn, bool is_orig) {
            zeek::spicy::rt::detail::current_conn = conn;
            zeek::spicy::rt::detail::current_is_orig = is_orig;
        }
        ~Current() {
            zeek::spicy::rt::detail::current_conn = saved_conn;
            zeek::spicy::rt::detail::current_is_orig = saved_orig;
        }
        Current(const Current&) = delete;
        Current& operator=(const Current&) = delete;
    };

    ConnectionId _id;
    zeek::ValPtr _conn;
    std::optional<spicy::rt::UnitContext> _context;
    Side _orig;
    Side _resp;
};

} // namespace zeekhost
