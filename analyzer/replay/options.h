// telnet-replay's command line: its options, and reading them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace replay {

struct Options {
    size_t chunk = 0;
    std::string print;
    std::string module;
    std::string analyzer = "spicy::Telnet";
    std::string events;
    bool no_handlers = false;
    int port = -1;
    std::string dump;
    bool quiet = false;
    std::string script;
    std::string capture;
};

// Reads the program's arguments (those after its name) into `o`. Returns
// the exit status where the program ends here: 0 after --help, 2 for
// arguments it cannot take (said on standard error, with the usage); none
// where it goes on. An option without its value ends the program at once,
// with status 2.
std::optional<int> parseOptions(const std::vector<std::string>& args, Options& o);

} // namespace replay
