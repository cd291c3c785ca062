#include "output.h"

namespace replay {

void Output::line(const std::string& s) {
    if ( _quiet )
        return;
    _buf += s;
    endLine();
}

void Output::event(const std::string& name, const zeek::Args& args) {
    if ( _quiet )
        return;
    describeCall(name, args);
    endLine();
}

void Output::protocol(bool confirmed, std::span<const zeek::ValPtr> args, const std::string& reason) {
    if ( _quiet )
        return;
    describeCall(confirmed ? "confirm_protocol" : "reject_protocol", args);
    if ( ! confirmed ) {
        _buf += ", ";
        _buf += reason;
    }
    endLine();
}

void Output::flush() {
    write();
    if ( _buf.capacity() > 2 * piece )
        std::string().swap(_buf);
    std::fflush(_to);
}

void Output::write() {
    if ( ! _buf.empty() )
        std::fwrite(_buf.data(), 1, _buf.size(), _to);
    _buf.clear();
}

void Output::describe(const zeek::Val& v) {
    if ( v.GetType()->Tag() == zeek::TYPE_STRING ) {
        auto text = static_cast<const zeek::StringVal&>(v).Get();
        if ( text.size() > piece ) {
            // A byte's description does not depend on its neighbours, so
            // the string is described a piece at a time.
            for ( size_t at = 0; at < text.size(); at += piece ) {
                zeek::StringVal(text.substr(at, piece)).Describe(_buf);
                if ( _buf.size() > piece )
                    write();
            }
            return;
        }
    }
    v.Describe(_buf);
}

} // namespace replay
