// telnet-replay's output lines: events, protocol confirmations and
// rejections, and the replay's own lines.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "zeek/event.h"
#include "zeek/val.h"

namespace replay {

// Lines written in pieces of about 64 KiB. An event's long string (one line
// of a long stretch of text) is described and written in such pieces too,
// and the buffer never keeps more room than a piece needs: a long line
// costs no copy of its own text, and no memory once written.
class Output {
public:
    // `quiet`: nothing is written.
    Output(bool quiet, FILE* to) : _quiet(quiet), _to(to) {}
    ~Output() { flush(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void line(const std::string& s);
    // The event's name and its arguments, as their values describe them.
    void event(const std::string& name, const zeek::Args& args);
    // A protocol confirmation ("confirm_protocol" and the arguments) or
    // rejection ("reject_protocol", the arguments and the reason).
    void protocol(bool confirmed, std::span<const zeek::ValPtr> args, const std::string& reason);
    // Writes what is held and flushes the file.
    void flush();
    // The room the buffer holds.
    size_t heldBytes() const { return _buf.capacity(); }

    static constexpr size_t piece = size_t(64) << 10;

private:
    // Appends the name and the arguments, without the line's end. (Both
    // are inlined into each kind of line: an event's is written by the
    // million.)
    [[gnu::always_inline]] void describeCall(std::string_view name, std::span<const zeek::ValPtr> args) {
        _buf += name;
        for ( size_t i = 0; i < args.size(); i++ ) {
            _buf += i ? ", " : " ";
            describe(*args[i]);
        }
    }
    // Ends the line, writing what is held once it passes a piece.
    [[gnu::always_inline]] void endLine() {
        _buf += '\n';
        if ( _buf.size() > piece )
            flush();
    }
    void write();
    void describe(const zeek::Val& v);

    bool _quiet;
    FILE* _to;
    std::string _buf;
};

} // namespace replay
