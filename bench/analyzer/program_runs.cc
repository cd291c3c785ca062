/*
 * Runs other programs as child processes and reads what they cost from the shell, wait4 or /proc.
 * One-shot runs block until the child ends, and most failures are thrown. A PipedReplay instead
 * keeps its child alive: the caller writes part of a capture, calls settle(), reads the memory
 * figures, and repeats until finish() closes the pipe and collects the exit status. The pid and
 * the pipe's write end are the state those steps share.
 */
#include "program_runs.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace bench {

namespace {
// The figure in KiB of the line that starts with `key` in the process
// status file `status` (0 where it has none).
size_t statusKiB(const std::string& status, const char* key) {
    std::ifstream f(status);
    // stoul skips the blanks after the key and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    for ( std::string line; std::getline(f, line); )
        if ( line.starts_with(key) )
            return std::stoul(line.substr(std::strlen(key)));
    return 0;
}
} // namespace

std::string scratchFolder() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char dir[] = "/tmp/analyzer-bench-XXXXXX";
    if ( ! ::mkdtemp(dir) )
        throw std::runtime_error("mkdtemp");
    return dir;
}

std::string replayProgram() {
    const char* other = std::getenv("ANALYZER_BENCH_REPLAY");
    return other && *other ? other : ANALYZER_REPLAY;
}

double seconds(const std::string& cmd) {
    auto t0 = std::chrono::steady_clock::now();
    // system() returns a wait status, not the bare exit code: a command that exits with 1 is
    // reported as 256.
    int rc = std::system(cmd.c_str());
    auto t1 = std::chrono::steady_clock::now();
    if ( rc != 0 )
        throw std::runtime_error(fmt::format("failed ({}): {}", rc, cmd));
    return std::chrono::duration<double>(t1 - t0).count();
}

void dropCaptures(const std::string& dir, const std::vector<std::string>& pcaps) {
    // Being set is enough here, even to an empty value, whereas an empty ANALYZER_BENCH_REPLAY
    // counts as unset.
    if ( std::getenv("ANALYZER_BENCH_KEEP") ) {
        std::string names;
        for ( const auto& p : pcaps )
            names += " " + p;
        fmt::print("{} kept:{}\n", pcaps.size() == 1 ? "capture" : "captures", names);
        return;
    }
    // rmdir removes only an empty folder, so callers delete their other files, such as event
    // listings, before this.
    for ( const auto& p : pcaps )
        std::remove(p.c_str());
    ::rmdir(dir.c_str());
}

size_t wholeParseDataEvents(const std::string& events, const char* what, size_t* lines) {
    size_t n = 0, data = 0;
    // A file that cannot be opened reads as empty and gives 0, so callers compare the result with
    // the count they expect.
    std::ifstream f(events);
    for ( std::string line; std::getline(f, line); n++ ) {
        if ( line.starts_with("parse_error") || line.starts_with("reject_protocol") ||
             line.starts_with("content_gap") || line.starts_with("data_after_end") )
            throw std::runtime_error(fmt::format("{} does not parse whole: {}", what, line));
        if ( line.starts_with("Telnet::data ") )
            data++;
    }
    if ( lines )
        *lines = n;
    return data;
}

ProgramRun runProgram(const std::vector<std::string>& args, const std::string& out) {
    std::fflush(stdout);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if ( pid < 0 )
        throw std::runtime_error("fork");
    if ( pid == 0 ) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open((out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if ( o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 )
            ::_exit(127);
        std::vector<char*> argv;
        for ( const auto& a : args )
            argv.push_back(const_cast<char*>(a.c_str()));
        // execvp looks up a bare name such as "tshark" in PATH; the execv of PipedReplay needs a
        // path.
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage ru {};
    // wait4 gives the usage of this one child; getrusage over all children would mix in the peaks
    // of earlier runs.
    if ( ::wait4(pid, &status, 0, &ru) != pid )
        throw std::runtime_error("wait4");
    ProgramRun r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peak_kib = static_cast<size_t>(ru.ru_maxrss);
    r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if ( r.status != 0 ) {
        std::ifstream f(out + ".err");
        std::getline(f, r.error);
    }
    std::remove((out + ".err").c_str());
    return r;
}

double firstTouchMsPerMiB() {
    const size_t n = size_t(64) << 20;
    double best = 1e30;
    for ( int i = 0; i < 3; i++ ) {
        auto t0 = std::chrono::steady_clock::now();
        void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if ( p == MAP_FAILED )
            throw std::runtime_error("mmap");
        // Anonymous pages get memory at their first write, so one byte in each 4096 is enough:
        // 16384 writes for the 64 MiB.
        for ( size_t k = 0; k < n; k += 4096 )
            static_cast<volatile char*>(p)[k] = 1;
        ::munmap(p, n);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    // A best time of 0.032 s gives 0.5 ms per MiB.
    return best * 1000 / 64;
}

size_t residentKiB() { return statusKiB("/proc/self/status", "VmRSS:"); }

PipedReplay::PipedReplay(std::vector<std::string> options) {
    int fds[2];
    // Close-on-exec matters for the write end: a replay that inherited it would hold its own input
    // open and never see the end of the capture.
    if ( ::pipe2(fds, O_CLOEXEC) != 0 )
        throw std::runtime_error("pipe");
    options.insert(options.begin(), replayProgram());
    options.push_back("/dev/stdin");
    std::fflush(stdout); // or the child's copy of the buffer is written too
    _pid = ::fork();
    if ( _pid < 0 )
        throw std::runtime_error("fork");
    if ( _pid == 0 ) {
        ::dup2(fds[0], 0);
        if ( ! std::freopen("/dev/null", "w", stdout) )
            ::_exit(127);
        std::vector<char*> argv;
        for ( auto& o : options )
            argv.push_back(o.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[0]);
    // The same descriptor that the writer's FILE owns, kept to query the pipe; it is stale once
    // finish() has closed the writer.
    _in = fds[1];
    FILE* f = ::fdopen(_in, "w");
    if ( ! f )
        throw std::runtime_error("fdopen");
    _w = std::make_unique<PcapWriter>(f);
}

// The body runs before _w is destroyed, so the pipe is still open: without the signal the replay
// could wait for input, and waitpid for the replay, forever.
PipedReplay::~PipedReplay() {
    if ( _pid > 0 ) {
        ::kill(_pid, SIGTERM);
        ::waitpid(_pid, nullptr, 0);
    }
}

void PipedReplay::settle() {
    _w->flush();
    // No real reading equals this, so the first poll only sets the baseline and settling takes at
    // least four polls, about 8 ms.
    uint64_t cpu = ~uint64_t(0);
    int quiet = 0;
    while ( quiet < 3 ) {
        ::usleep(2000);
        int queued = 0;
        ::ioctl(_in, FIONREAD, &queued);
        char state;
        uint64_t now = processorTime(&state);
        // An exited child stays a zombie until it is waited for, and would never drain the pipe.
        if ( state == 'Z' || state == 'X' )
            throw std::runtime_error("telnet-replay ended before the capture did");
        // An empty pipe alone is not enough, as the replay may still be parsing what it read; one
        // failed condition restarts the count.
        quiet = queued == 0 && state == 'S' && now == cpu ? quiet + 1 : 0;
        cpu = now;
    }
}

void PipedReplay::finish() {
    _w.reset(); // closes the pipe
    int status = 0;
    ::waitpid(_pid, &status, 0);
    // Keeps the destructor from signalling a pid that is already reaped and may be reused, also
    // when the check below throws.
    _pid = -1;
    if ( ! WIFEXITED(status) || WEXITSTATUS(status) != 0 )
        throw std::runtime_error("telnet-replay failed on the piped capture");
}

uint64_t PipedReplay::processorTime(char* state) const {
    std::ifstream f(fmt::format("/proc/{}/stat", _pid));
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold blanks or parentheses, so fields
    // are counted from the last one.
    auto at = stat.rfind(')');
    if ( at == std::string::npos )
        throw std::runtime_error("telnet-replay ended early");
    std::istringstream fields(stat.substr(at + 2));
    std::string field;
    fields >> *state;
    uint64_t utime = 0, stime = 0;
    // i is the field's number in the stat line: the state just read is field 3, user time 14 and
    // system time 15.
    for ( int i = 4; i <= 15 && fields >> field; i++ ) {
        if ( i == 14 )
            utime = std::stoull(field);
        if ( i == 15 )
            stime = std::stoull(field);
    }
    return utime + stime;
}

size_t PipedReplay::statusKiB(const char* key) const {
    // Qualified because the member of the same name hides the free function.
    return bench::statusKiB(fmt::format("/proc/{}/status", _pid), key);
}

} // namespace bench
