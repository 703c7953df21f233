// The last resort of a command that promises to stop within moments of SIGINT or SIGTERM.
//
// An interpreter runs a signal's handler between its own steps, so a long native call on the
// main thread (indexing a large corpus keeps it for seconds) delays the handler by as long. A
// watched signal is first noted by a native handler, which then calls the handler installed
// before it (the interpreter's), so the command still stops in its own way when it can. A
// thread of the watch waits for the note, gives the command a grace period, and if the process
// is still there, writes the signal's line to stderr and ends the process with its status.
// Whichever of the two reaches end_process first writes its line; the other never returns.
//
// Plain C++ and POSIX: nothing here sees a Python object.
#pragma once

#include <string_view>

namespace vantrel::stop_watch {

// Watches signal `number` (1..64): its line (at most 255 bytes, written as given) and status
// are what end_process uses for it. Installs the native handler over the current one (install
// the interpreter's handler first) and starts the watch thread on the first call. Returns 0,
// or an errno value (EINVAL for a number or line out of range).
int watch(int number, std::string_view line, int status, double grace_seconds);

// Writes the line of signal `number` (nothing for an unwatched one) to stderr and ends the
// process with its status (128 + number for an unwatched one), unless the process is already
// being ended this way, in which case it waits for that.
[[noreturn]] void end_process(int number);

}  // namespace vantrel::stop_watch
