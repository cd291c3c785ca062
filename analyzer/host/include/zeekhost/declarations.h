// Event and record declarations in a small subset of Zeek's script syntax:
//
//   type Telnet::Attribute: record { attrib_type: Telnet::TN3270AttributeType; attrib_value: count; };
//   event Telnet::control_code(c: connection, is_orig: bool, code: Telnet::TelnetCode);
//
// Types: bool, count, int, string, connection, "vector of T", and names of
// registered enum types or of records declared before. Every declared event
// gets a handler.
#pragma once

#include <string>
#include <string_view>

namespace zeekhost {

// Returns an error text, empty on success.
std::string declare(std::string_view script, bool handled = true);

} // namespace zeekhost
