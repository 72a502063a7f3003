// The standard-error tee of the server modes: standard error is replaced by
// a pipe whose reader thread "brellix-stderr-tee" copies every line to the
// descriptor it replaced and offers each line to the diagnostic log (which
// keeps only the "BRELLIX_" event lines, and only while its switch is on).
// The pipe holds 1 MiB and its write end does not block: a line that does
// not fit is lost rather than stall the thread that writes it.
// Install and restore from the main thread; the rest is safe anywhere.
#pragma once

#include "observability/diagnostic_log.h"

namespace brellix::observability {

// False (standard error unchanged) when the pipe or the thread cannot be
// made; that is written to standard error. Installing twice does nothing.
bool install_stderr_tee(DiagnosticLog& log = diagnostic_log());

// Puts the replaced descriptor back and waits for the reader to copy what
// was written before. Does nothing when no tee is installed.
void restore_stderr_tee();

// The descriptor a child process gets as its standard error: the one the
// tee replaced while a tee is installed, else 2.
int console_stderr_for_child();

// The console itself: the descriptor the tee replaced while a tee is
// installed, else 2. Lock-free and async-signal-safe, for the lines of a
// dying process, which the tee's thread would no longer copy.
int console_descriptor() noexcept;

}  // namespace brellix::observability
