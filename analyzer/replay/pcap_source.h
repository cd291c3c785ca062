// Reads capture files and hands out the TCP segments inside them.
#pragma once

#include <functional>
#include <string>

#include "frame.h"

namespace replay {

// Calls `f` for every TCP segment of a pcap or pcapng file (standard input
// for "-"), in capture order, as decodeFrame finds them in its frames.
// Returns an error text, empty on success.
std::string readCapture(const std::string& path, const std::function<void(const TcpSegment&)>& f);

} // namespace replay
