// The last line of a server process that ends abnormally. A terminate handler
// (an exception that nothing caught, a destructor or a noexcept function that
// threw) and handlers of the fatal signals SIGSEGV, SIGABRT, SIGBUS, SIGFPE
// and SIGILL each write one event line straight to the console (the
// descriptor the standard-error tee replaced, else standard error), since the
// tee's own thread dies with the process before it could copy a line:
//   BRELLIX_SERVE_FATAL reason=signal signal=SIGSEGV
//   BRELLIX_SERVE_FATAL reason=terminate error=<what escaped>
// A signal then ends the process as it would have without the handler: a
// signal sent from outside is raised again with its default action (the exit
// status names it); a fault goes back to the action that was in place before
// (the default, or a sanitizer's report), which the faulting instruction meets
// again. Only the first fatal end of a process writes its line.
// Installed by the serve command on its main thread, before anything else.
#pragma once

#include <string>
#include <string_view>

namespace brellix::observability {

// Installs the terminate handler and the signal handlers; once per process
// (a second call does nothing).
void install_fatal_end_lines();

// "BRELLIX_SERVE_FATAL reason=terminate error=" + the escaped exception's
// text ("unknown exception" for one that is not a std::exception, "no active
// exception" when terminate was called without one), with control bytes
// shown as \xNN, and a line feed.
std::string terminate_line();

}  // namespace brellix::observability
