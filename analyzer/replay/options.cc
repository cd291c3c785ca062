#include "options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>

namespace replay {

namespace {

const char* usage =
    "usage: telnet-replay [options] CAPTURE.pcap   (- reads the capture from standard input)\n"
    "       telnet-replay [options] --script FILE\n"
    "options:\n"
    "  --chunk N            split every delivery into pieces of N bytes\n"
    "  --print FILE         write the parsers' debug lines to FILE (- for standard output)\n"
    "  --module PATH        the analyzer module (default: ../lib/libtelnet.so beside the program)\n"
    "  --analyzer NAME      the analyzer to run (default: spicy::Telnet)\n"
    "  --events FILE        event declarations (default: telnet.zeek beside the module, if present)\n"
    "  --no-handlers        declare the events without handlers\n"
    "  --port N             analyze only TCP connections with port N on either side;\n"
    "                       without it every TCP connection is taken as Telnet, so give\n"
    "                       --port 23 for a capture that holds other traffic too\n"
    "                       (where the capture does not show a connection's handshake,\n"
    "                       the side on port N is the responder)\n"
    "  --dump-streams PFX   write each connection's reassembled directions to PFX.N.orig / PFX.N.resp\n"
    "  --quiet              print nothing on standard output\n"
    "script format (--script FILE), one step a line, for the connection\n"
    "10.0.0.1:1025 -> 10.0.0.2:23:\n"
    "  > ff fb 18           bytes from the originator: hex pairs, blanks between them optional\n"
    "  < \"login: \" 0d 0a    bytes from the responder; quoted text takes the escapes\n"
    "                       \\r \\n \\t \\0 \\xHH, and \\c for any other character c\n"
    "  > eod                end of the originator's data (< eod: of the responder's)\n"
    "  # text               a comment line; blank lines are skipped\n"
    "both directions end when the script ends.\n";

} // namespace

std::optional<int> parseOptions(const std::vector<std::string>& args, Options& o) {
    for ( size_t i = 0; i < args.size(); i++ ) {
        const auto& a = args[i];
        auto value = [&]() -> std::string {
            if ( i + 1 >= args.size() ) {
                std::cerr << "telnet-replay: " << a << " needs a value\n" << usage;
                std::exit(2);
            }
            return args[++i];
        };
        if ( a == "--chunk" ) {
            auto v = value();
            char* end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            if ( ! end || *end || n <= 0 ) {
                std::cerr << "telnet-replay: --chunk needs a positive number\n";
                return 2;
            }
            o.chunk = static_cast<size_t>(n);
        }
        else if ( a == "--print" )
            o.print = value();
        else if ( a == "--module" )
            o.module = value();
        else if ( a == "--analyzer" )
            o.analyzer = value();
        else if ( a == "--events" )
            o.events = value();
        else if ( a == "--no-handlers" )
            o.no_handlers = true;
        else if ( a == "--port" ) {
            auto v = value();
            char* end = nullptr;
            errno = 0;
            long n = std::strtol(v.c_str(), &end, 10);
            if ( v.empty() || ! std::isdigit(static_cast<unsigned char>(v[0])) || *end || errno || n < 1 ||
                 n > 65535 ) {
                std::cerr << "telnet-replay: --port needs a number from 1 to 65535, not \"" << v << "\"\n";
                return 2;
            }
            o.port = static_cast<int>(n);
        }
        else if ( a == "--dump-streams" )
            o.dump = value();
        else if ( a == "--quiet" )
            o.quiet = true;
        else if ( a == "--script" )
            o.script = value();
        else if ( a == "-h" || a == "--help" ) {
            std::cout << usage;
            return 0;
        }
        else if ( a.size() > 1 && a[0] == '-' ) {
            std::cerr << "telnet-replay: unknown option " << a << "\n" << usage;
            return 2;
        }
        else if ( o.capture.empty() )
            o.capture = a;
        else {
            std::cerr << usage;
            return 2;
        }
    }
    if ( o.capture.empty() == o.script.empty() ) {
        std::cerr << usage;
        return 2;
    }
    return std::nullopt;
}

} // namespace replay
