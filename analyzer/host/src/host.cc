/*
 * Loads parser modules, keeps by name the analyzers, types and event handlers they register, and
 * runs the parsers over a connection's two directions. The host is one object for the process,
 * while each connection has its own parse state, with a stream and a resumable parse for each
 * direction. Bytes enter through take, whose result tells the caller whether to call step; step
 * starts the parse or resumes it, and endOfData closes the direction. An exception from a parse
 * finishes only the direction it came from.
 */
#include "zeekhost/host.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include "hilti/rt/module.h"
#include "zeek/spicy/rt.h"


namespace zeekhost {

Host& Host::get() {
    // Built on the first call, so code that runs while the process or a module loads can already
    // use it.
    static Host h;
    return h;
}

void Host::loadModule(const std::string& path) {
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a parse;
    // RTLD_LOCAL keeps the module's symbols from resolving those of modules loaded later.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if ( ! h )
        throw hilti::rt::UsageError(fmt::format("cannot load module {}: {}", path, ::dlerror()));
    _modules.push_back(h);
    // The module's build description, as the host checks it after loading.
    if ( auto* v = static_cast<const char* const*>(::dlsym(h, "__hlt_hlto_library_version")) )
        log(fmt::format("library_version {}", *v ? *v : ""));
}

void Host::start() { hilti::rt::init(); }
void Host::stop() { hilti::rt::done(); }

const AnalyzerInfo* Host::analyzer(const std::string& name) const {
    for ( const auto& a : _analyzers )
        if ( a.name == name )
            return &a;
    return nullptr;
}

void Host::registerType(const std::string& full_name, zeek::TypePtr t) {
    for ( auto& [n, ty] : _types )
        if ( n == full_name ) {
            // A repeated name replaces the type in place, so the last registration wins.
            ty = std::move(t);
            return;
        }
    _types.emplace_back(full_name, std::move(t));
}

zeek::TypePtr Host::lookupType(const std::string& full_name) const {
    for ( const auto& [n, t] : _types )
        if ( n == full_name )
            return t;
    return {};
}

zeek::EventHandler* Host::handler(const std::string& name) {
    for ( auto& h : _handlers )
        if ( h->Name() == name )
            return h.get();
    // The list owns handlers through pointers, so a handler's address holds as the list grows, and
    // one asked for before its declaration is the one declareEvent fills in.
    _handlers.push_back(std::make_unique<zeek::EventHandler>(name));
    return _handlers.back().get();
}

void Host::declareEvent(const std::string& name, std::vector<zeek::TypePtr> params, bool handled) {
    auto* h = handler(name);
    // With an empty list, raise_event skips its check of the argument count.
    h->SetParams(std::move(params));
    h->SetHandled(handled);
}

zeek::IntrusivePtr<zeek::RecordType> connectionType() {
    using namespace zeek;
    static auto t = make_intrusive<RecordType>(
        "connection", std::vector<std::pair<std::string, TypePtr>>{{"orig_h", base_type(TYPE_STRING)},
                                                                    {"orig_p", base_type(TYPE_COUNT)},
                                                                    {"resp_h", base_type(TYPE_STRING)},
                                                                    {"resp_p", base_type(TYPE_COUNT)}});
    return t;
}

namespace {
// Connections print as their id, as Zeek's conn_id does.
class ConnVal : public zeek::RecordVal {
public:
    ConnVal(ConnectionId id) : zeek::RecordVal(connectionType()), _id(std::move(id)) {
        // The indices follow the field order in connectionType; change both together.
        Assign(0, zeek::make_intrusive<zeek::StringVal>(_id.orig_h));
        Assign(1, zeek::val_mgr->Count(_id.orig_p));
        Assign(2, zeek::make_intrusive<zeek::StringVal>(_id.resp_h));
        Assign(3, zeek::val_mgr->Count(_id.resp_p));
    }
    // Every event carries the connection, so its text is made once.
    void Describe(std::string& out) const override {
        if ( _text.empty() )
            _text = fmt::format("[orig_h={}, orig_p={}/tcp, resp_h={}, resp_p={}/tcp]", _id.orig_h, _id.orig_p,
                                _id.resp_h, _id.resp_p);
        out += _text;
    }

private:
    ConnectionId _id;
    mutable std::string _text;
};
} // namespace

Connection::Connection(const AnalyzerInfo& analyzer, ConnectionId id) : _id(std::move(id)) {
    _conn = zeek::make_intrusive<ConnVal>(_id);
    _orig.parser = spicy::rt::lookupParser(analyzer.parser_orig);
    _resp.parser = spicy::rt::lookupParser(analyzer.parser_resp);
    // Checked before the context is made, which goes through the originator's parser.
    if ( ! _orig.parser || ! _resp.parser )
        throw hilti::rt::UsageError(fmt::format("parsers of analyzer {} are not registered", analyzer.name));
    // One context per connection, shared by both directions.
    if ( _orig.parser->context_new )
        _context = _orig.parser->context_new();
}

Connection::~Connection() = default;

void Connection::step(bool is_orig) {
    auto& s = side(is_orig);
    // A parse that waits for more than has arrived stays where it is.
    if ( s.parse && s.parse->waiting() )
        return;
    run(s, is_orig);
}

void Connection::run(Side& s, bool is_orig) {
    Current current(&_conn, is_orig);
    try {
        if ( ! s.parse )
            s.parse = s.parser->parse1(s.stream, {}, _context);
        else
            s.parse->resumeReady();
        if ( s.parse->isDone() )
            s.finished = true;
    } catch ( const std::exception& e ) {
        fail(s, is_orig, e);
    }
}

void Connection::fail(Side& s, bool is_orig, const std::exception& e) {
    // Both flags are set before the callback runs, so it finds the direction closed and take
    // refuses further bytes.
    s.failed = true;
    s.finished = true;
    if ( on_error )
        on_error(is_orig, e.what());
}

bool Connection::take(Side& s, const char* data, size_t n) {
    // False means no step is needed, not that bytes were lost: if a parse waits for 10 bytes and
    // has 4, 3 more are kept and give false, and another 3 give true.
    if ( s.finished || n == 0 )
        return false;
    s.stream.append(data, n);
    // Most small deliveries leave the parse waiting.
    return ! s.parse || ! s.parse->waiting();
}

void Connection::endOfData(bool is_orig) {
    auto& s = side(is_orig);
    if ( s.stream.isFrozen() )
        return;
    // Frozen before the last step, so that a resumed parse meets the end of its input.
    s.stream.freeze();
    if ( s.parse && ! s.finished )
        step(is_orig);
    // Whether or not a parse had started, the direction takes no more
    // bytes: a frozen stream would refuse them.
    s.finished = true;
}

} // namespace zeekhost
