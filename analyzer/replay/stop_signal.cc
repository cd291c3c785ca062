#include "stop_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>

namespace replay {

volatile std::sig_atomic_t StopSignal::_signal = 0;
int StopSignal::_read_fd = -1;
int StopSignal::_write_fd = -1;

void StopSignal::install() {
    int fds[2];
    if ( ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0 )
        return;
    _read_fd = fds[0];
    _write_fd = fds[1];
    struct sigaction sa {};
    sa.sa_handler = handle;
    sigemptyset(&sa.sa_mask);
    // Writes of the output go on where the signal comes amid them; only
    // the wait for input ends (poll() is never restarted).
    sa.sa_flags = SA_RESTART;
    for ( int sig : {SIGINT, SIGTERM} ) {
        // A signal that the program was started to ignore (as a shell
        // starts a job in the background) stays ignored.
        struct sigaction old {};
        if ( ::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN )
            ::sigaction(sig, &sa, nullptr);
    }
}

void StopSignal::handle(int sig) {
    if ( ! _signal )
        _signal = sig;
    char byte = 1;
    // (Full only where a stop has long been asked for.)
    [[maybe_unused]] auto n = ::write(_write_fd, &byte, 1);
}

void StopSignal::endByIt() {
    int sig = _signal;
    if ( ! sig )
        return;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
}

} // namespace replay
