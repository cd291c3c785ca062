// The stop that SIGINT and SIGTERM ask of telnet-replay: input is no longer
// taken, what was taken is parsed and written out, and the program then
// ends by the signal, as its caller expects of it.
#pragma once

#include <csignal>

namespace replay {

class StopSignal {
public:
    // Takes SIGINT and SIGTERM from now on, but for one that the program
    // was started to ignore. A second signal while the program stops is
    // the same stop.
    static void install();
    // Set once a stop signal has come.
    static const volatile std::sig_atomic_t* flag() { return &_signal; }
    // Readable once a stop signal has come (-1 before install()).
    static int fd() { return _read_fd; }
    // Where a stop signal came: the program ends by it, as it would have
    // without install(). (Returns where none came.)
    static void endByIt();

private:
    static void handle(int sig);

    static volatile std::sig_atomic_t _signal;
    static int _read_fd;
    static int _write_fd;
};

} // namespace replay
