// The program's output: debug lines on standard output, kept whole when
// several tasks print at once, and the fatal log on standard error.
#pragma once

#include <string_view>

namespace parrystep {

// Writes `text` and a newline to standard output and flushes.
void printLine(std::string_view text);

// Writes the local date and time ("2006/01/02 15:04:05"), a blank and `msg`
// on standard error and ends the process with status 1.
[[noreturn]] void fatal(std::string_view msg);

// Flushes both streams and ends the process without running destructors of
// objects other tasks may still be using.
[[noreturn]] void exitProcess(int status);

}  // namespace parrystep
