// telnet-replay: loads the analyzer module into the host stand-in and runs
// captures or hex scripts through it, one output line per event,
// confirmation and rejection.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "capture_replay.h"
#include "connection.h"
#include "hilti/rt/module.h"
#include "options.h"
#include "output.h"
#include "pcap_source.h"
#include "script.h"
#include "stop_signal.h"
#include "zeek/spicy/rt.h"
#include "zeekhost/declarations.h"
#include "zeekhost/host.h"

namespace {

using replay::Options;
using replay::ParseFeed;
using replay::CaptureReplay;

int runCapture(const Options& o, ParseFeed& feed, replay::Output& out) {
    CaptureReplay capture(o, feed);
    replay::ReadControl control;
    // Where the input has nothing yet, as a live capture through a pipe,
    // the lines of what it brought go out before the wait.
    control.idle = [&out] { out.flush(); };
    control.stop = replay::StopSignal::flag();
    control.stop_fd = replay::StopSignal::fd();
    auto err = replay::readCapture(o.capture, [&](const replay::TcpSegment& s) { capture.segment(s); }, control);
    // (Where a stop signal came, the capture ends where reading stopped.)
    capture.finish();
    if ( ! err.empty() ) {
        std::cerr << "telnet-replay: " << (o.capture == "-" ? "standard input" : o.capture) << ": " << err << "\n";
        return 1;
    }
    return 0;
}

int runScript(const Options& o, ParseFeed& feed) {
    std::ifstream f(o.script, std::ios::binary);
    if ( ! f ) {
        std::cerr << "telnet-replay: cannot open " << o.script << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    std::vector<replay::ScriptStep> steps;
    if ( auto err = replay::parseScript(ss.str(), steps); ! err.empty() ) {
        std::cerr << "telnet-replay: " << o.script << ": " << err << "\n";
        return 1;
    }
    auto c = feed.open("10.0.0.1", 1025, "10.0.0.2", 23);
    for ( const auto& s : steps ) {
        if ( s.eod )
            feed.end(*c, s.is_orig);
        else
            feed.deliver(*c, s.is_orig, s.data);
    }
    feed.finish(*c);
    return 0;
}

std::string besideProgram(const std::string& rel) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if ( n <= 0 )
        return rel;
    std::string exe(buf, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/') + 1) + rel;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if ( auto status = replay::parseOptions(std::vector<std::string>(argv + 1, argv + argc), o) )
        return *status;

    // SIGINT and SIGTERM stop the reading of the capture; what it brought
    // is parsed and written out before the program ends.
    replay::StopSignal::install();
    auto& host = zeekhost::Host::get();
    replay::Output out(o.quiet, stdout);
    try {
        if ( o.module.empty() )
            o.module = besideProgram("../lib/libtelnet.so");
        host.loadModule(o.module);
        if ( ! host.analyzer(o.analyzer) ) {
            std::cerr << "telnet-replay: the module registers no analyzer " << o.analyzer << "\n";
            return 1;
        }
        std::string events = o.events;
        if ( events.empty() ) {
            auto def = o.module.substr(0, o.module.rfind('/') + 1) + "telnet.zeek";
            if ( ::access(def.c_str(), R_OK) == 0 )
                events = def;
        }
        if ( ! events.empty() ) {
            std::ifstream f(events);
            if ( ! f ) {
                std::cerr << "telnet-replay: cannot open " << events << "\n";
                return 1;
            }
            std::stringstream ss;
            ss << f.rdbuf();
            if ( auto err = zeekhost::declare(ss.str(), ! o.no_handlers); ! err.empty() ) {
                std::cerr << "telnet-replay: " << events << ": " << err << "\n";
                return 1;
            }
        }

        std::ofstream print_file;
        if ( o.print == "-" )
            hilti::rt::setPrintStream(&std::cout);
        else if ( ! o.print.empty() ) {
            print_file.open(o.print, std::ios::binary);
            if ( ! print_file ) {
                std::cerr << "telnet-replay: cannot write " << o.print << "\n";
                return 1;
            }
            hilti::rt::setPrintStream(&print_file);
        }
        // Under --quiet nothing takes the events, so none is converted into
        // host values. With debug lines on standard output, each event and
        // protocol line is flushed at once so that both kinds stay in order.
        if ( ! o.quiet ) {
            host.setEventSink([&](const zeek::EventHandler& h, const zeek::Args& args) {
                out.event(h.Name(), args);
                if ( o.print == "-" )
                    out.flush();
            });
            host.setProtocolSink([&](bool confirmed, const std::string& reason) {
                // (The arguments on the stack: the parse confirms every block.)
                const zeek::ValPtr args[] = {zeek::spicy::rt::current_conn(), zeek::spicy::rt::current_is_orig()};
                out.protocol(confirmed, args, reason);
                if ( o.print == "-" )
                    out.flush();
            });
        }
        host.start();

        ParseFeed feed(o, out);
        int rc = o.script.empty() ? runCapture(o, feed, out) : runScript(o, feed);
        out.flush();
        host.stop();
        hilti::rt::setPrintStream(nullptr);
        std::cout.flush();
        if ( print_file.is_open() )
            print_file.close();
        // What was taken has been written: a stop signal ends the program
        // now, by that signal.
        replay::StopSignal::endByIt();
        return rc;
    } catch ( const std::exception& e ) {
        out.flush();
        std::cerr << "telnet-replay: " << e.what() << "\n";
        return 1;
    }
}
