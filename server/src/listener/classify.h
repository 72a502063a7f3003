// First-frame classification: every accepted connection reads its first
// frame under the login timeout and goes to the server-link side (920 "00"
// or 8000), guild peering (9000, when it runs), the capability negotiation
// with its optional STARTTLS (9200), or the client session runner (any
// other frame). No reply is written on a classification failure; the
// negotiation writes its own answers.
// Runs on the connection's task; returns when the hand-off has ended.
#pragma once

#include "listener/connection_context.h"
#include "runtime/watch.h"
#include "session/close_reason.h"
#include "session/context.h"

namespace brellix::listener {

runtime::Awaitable<session::SessionCloseReason> classify_connection(Socket socket, ConnectionContext context,
                                                                    runtime::WatchReceiver<bool> stop,
                                                                    session::EventQueueSender events);

// Whether the kernel holds no byte from the client yet: a non-blocking read
// of one byte must report that it would block. A byte, an end of stream or
// any other error fails.
bool probe_no_buffered_plaintext(Socket& socket);

}  // namespace brellix::listener
