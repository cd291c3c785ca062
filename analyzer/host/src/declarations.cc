/*
 * Reads a script of record and event declarations in one pass, by recursive descent over a single
 * cursor that each step moves forward. Records are collected for the length of one call, so that
 * later declarations can name them, while each event goes to the host as soon as its closing
 * semicolon is read. An error ends the pass with its text, and the events declared before it stay
 * declared.
 */
#include "zeekhost/declarations.h"

#include <cctype>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "zeekhost/host.h"

namespace zeekhost {

namespace {

class Parser {
public:
    explicit Parser(std::string_view s) : _s(s) {}

    std::string run(bool handled) {
        try {
            // Skipping comes before the bounds test, so trailing blanks or comments end the loop
            // instead of failing as a missing keyword.
            while ( skip(), _i < _s.size() ) {
                auto kw = ident();
                if ( kw == "type" )
                    record();
                else if ( kw == "event" )
                    event(handled);
                else
                    fail("expected 'type' or 'event'");
            }
        } catch ( const std::string& e ) {
            return e;
        }
        return {};
    }

private:
    // Throws a std::string, which run() catches and returns; exceptions of other types pass
    // through to the caller.
    [[noreturn]] void fail(const std::string& what) {
        size_t line = 1;
        for ( size_t k = 0; k < _i && k < _s.size(); k++ )
            line += _s[k] == '\n';
        throw fmt::format("line {}: {}", line, what);
    }

    void skip() {
        while ( _i < _s.size() ) {
            if ( std::isspace(static_cast<unsigned char>(_s[_i])) )
                _i++;
            else if ( _s[_i] == '#' )
                while ( _i < _s.size() && _s[_i] != '\n' )
                    _i++;
            else
                break;
        }
    }

    std::string ident() {
        skip();
        size_t b = _i;
        // A colon belongs to a name only as part of a pair: "a::b: count" gives "a::b" and leaves
        // the single colon to expect().
        while ( _i < _s.size() && (std::isalnum(static_cast<unsigned char>(_s[_i])) || _s[_i] == '_' ||
                                   (_s[_i] == ':' && _i + 1 < _s.size() && _s[_i + 1] == ':')) )
            _i += _s[_i] == ':' ? 2 : 1;
        if ( b == _i )
            fail("expected a name");
        return std::string(_s.substr(b, _i - b));
    }

    void expect(char c) {
        skip();
        if ( _i >= _s.size() || _s[_i] != c )
            fail(fmt::format("expected '{}'", c));
        _i++;
    }

    bool peek(char c) {
        skip();
        return _i < _s.size() && _s[_i] == c;
    }

    zeek::TypePtr type() {
        using namespace zeek;
        auto n = ident();
        if ( n == "bool" )
            return base_type(TYPE_BOOL);
        if ( n == "count" )
            return base_type(TYPE_COUNT);
        if ( n == "int" )
            return base_type(TYPE_INT);
        if ( n == "string" )
            return base_type(TYPE_STRING);
        if ( n == "connection" )
            return connectionType();
        if ( n == "vector" ) {
            if ( ident() != "of" )
                fail("expected 'of'");
            // Recursion takes the element type, so "vector of vector of count" nests.
            return make_intrusive<VectorType>(type());
        }
        // Records of this script come first and hide a host type of the same name.
        if ( auto i = _records.find(n); i != _records.end() )
            return i->second;
        if ( auto t = Host::get().lookupType(n) )
            return t;
        fail("unknown type " + n);
    }

    void record() {
        auto name = ident();
        expect(':');
        if ( ident() != "record" )
            fail("expected 'record'");
        expect('{');
        std::vector<std::pair<std::string, zeek::TypePtr>> fields;
        while ( ! peek('}') ) {
            auto f = ident();
            expect(':');
            fields.emplace_back(f, type());
            expect(';');
        }
        expect('}');
        expect(';');
        // Stored only after its fields are read, so a field cannot refer to the record being
        // declared.
        _records[name] = zeek::make_intrusive<zeek::RecordType>(name, std::move(fields));
    }

    void event(bool handled) {
        auto name = ident();
        expect('(');
        std::vector<zeek::TypePtr> params;
        while ( ! peek(')') ) {
            // The name must be there but is dropped: parameters count by position.
            ident();
            expect(':');
            params.push_back(type());
            if ( ! peek(')') )
                expect(',');
        }
        expect(')');
        expect(';');
        Host::get().declareEvent(name, std::move(params), handled);
    }

    std::string_view _s;
    size_t _i = 0;
    std::map<std::string, zeek::TypePtr> _records;
};

} // namespace

std::string declare(std::string_view script, bool handled) { return Parser(script).run(handled); }

} // namespace zeekhost
