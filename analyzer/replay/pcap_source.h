// Reads capture files and hands out the TCP segments inside them.
#pragma once

#include <csignal>
#include <functional>
#include <string>

#include "frame.h"

namespace replay {

// What reading a capture asks of its caller beside taking its segments.
struct ReadControl {
    // Called before a read of standard input that would wait for more
    // (a pipe or a terminal that has nothing yet): what is held for the
    // output goes out, so that a live capture's lines come as its packets
    // do.
    std::function<void()> idle;
    // Where set, reading stops: the capture read so far is all there is.
    // `stop_fd` becomes readable then, and ends a wait for input.
    const volatile std::sig_atomic_t* stop = nullptr;
    int stop_fd = -1;

    bool stopped() const { return stop && *stop; }
};

// Calls `f` for every TCP segment of a pcap or pcapng file (standard input
// for "-"), in capture order, as decodeFrame finds them in its frames.
// Returns an error text, empty on success (and where reading stopped).
std::string readCapture(const std::string& path, const std::function<void(const TcpSegment&)>& f,
                        const ReadControl& control = {});

} // namespace replay
