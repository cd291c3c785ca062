// The programs the session bench runs and what they cost: their time,
// processor time and peak memory, and a telnet-replay fed through a pipe,
// whose memory is read between the parts of its capture.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sessions.h"

namespace bench {

// The telnet-replay timed: this build's, or the one ANALYZER_BENCH_REPLAY
// names (another build's, to compare with).
std::string replayProgram();

// The wall-clock seconds that the shell command `cmd` takes; throws where
// it fails.
double seconds(const std::string& cmd);

// A new folder for a mode's captures: /tmp/analyzer-bench-XXXXXX.
std::string scratchFolder();

// Removes a mode's captures and the folder they were written in; where
// ANALYZER_BENCH_KEEP is set, names them instead.
void dropCaptures(const std::string& dir, const std::vector<std::string>& pcaps);

// The data events of a replay's output in the file `events`, where every
// connection must parse whole: a line that says otherwise is thrown, as
// what `what` (a connection of the mode) does not parse. Its count of lines
// in `*lines` where asked.
size_t wholeParseDataEvents(const std::string& events, const char* what, size_t* lines = nullptr);

// A program run with its standard output to `out` (its standard error to
// `out` with ".err" appended): the time it took, its peak resident memory
// and how it ended.
struct ProgramRun {
    double seconds = 0;
    double cpu = 0; // user and system seconds
    size_t peak_kib = 0;
    int status = 0;     // the exit status, or minus the signal that ended it
    std::string error;  // the first line of its standard error when it failed
};

ProgramRun runProgram(const std::vector<std::string>& args, const std::string& out);

// What this machine takes to give a process fresh memory, in milliseconds
// per MiB: 64 MiB mapped and written a page at a time, the best of three.
double firstTouchMsPerMiB();

// The resident memory of this process.
size_t residentKiB();

// A telnet-replay that reads a capture from a pipe on its standard input
// (named as /dev/stdin, which any build reads), its standard output to
// /dev/null. The capture is written in parts; after each, settle() waits
// until the replay has read and parsed all of it (the pipe is empty and the
// replay sleeps in its read, using no processor time), so that its memory
// can be read at that point.
class PipedReplay {
public:
    explicit PipedReplay(std::vector<std::string> options);
    ~PipedReplay();
    PcapWriter& writer() { return *_w; }

    void settle();
    size_t residentKiB() const { return statusKiB("VmRSS:"); }
    size_t peakKiB() const { return statusKiB("VmHWM:"); }

    // Ends the capture and waits for the replay.
    void finish();

private:
    // The replay's processor time in ticks, and its state letter.
    uint64_t processorTime(char* state) const;
    size_t statusKiB(const char* key) const;

    pid_t _pid = -1;
    int _in = -1;
    std::unique_ptr<PcapWriter> _w;
};

} // namespace bench
