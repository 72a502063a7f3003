// Whether standard error is a pipe this process reads itself (a tee of its
// own). Event lines written while it is skip blocking SIGPIPE around their
// write: the read end stays open, so no write can raise it. Lines the pipe
// takes whole are then written without waiting for each other.
#pragma once

namespace brellix::support {

// Set once standard error is such a pipe; clear it before standard error goes
// back to anything else, and when the reader stops.
void set_stderr_reader_held(bool held);

}  // namespace brellix::support
