// The client session engine: one asynchronous routine per client connection,
// from the end of classification (or of a STARTTLS switch) to the close. It
// reads and decodes frames, drives the login, answers some messages itself,
// forwards the others as session commands to the listener's dispatch and
// writes their replies, writes what other tasks queue for the terminal, and
// ends every path through one session-end sequence.
// The routine runs on the connection's own task and borrows the context for
// its whole run; it is never polled from two threads.
#pragma once

#include "runtime/select.h"
#include "runtime/task_set.h"
#include "session/close_reason.h"
#include "session/context.h"

namespace brellix::session {

// What ends the connection once its session has ended: the close lines and
// the release of the context, with the final close reason and the session's
// executor.
using SessionEnd = void (*)(std::unique_ptr<ClientSessionContext> context, const SessionCloseReason& reason,
                            const boost::asio::any_io_executor& executor);

// Runs the session to its end, then `end`, and answers the final close
// reason (after the session-end sequence has run).
runtime::Awaitable<SessionCloseReason> run_client_session(std::unique_ptr<ClientSessionContext> context,
                                                          SessionEnd end);
// The same session as a task of its own, answering nothing.
runtime::ParkableTask run_client_session_task(std::unique_ptr<ClientSessionContext> context, SessionEnd end);

// Appends an outbound item to HeldOutbound: refused with Backpressure when
// items are already held and the new total, with the `queued` bytes still
// charged to the terminal's queue, passes the limit; the first item is
// always taken. An item counts what the queue charged for it (its node and
// frames, not only their bytes): a list of small frames held by every member
// of a large channel costs several times its payload.
std::optional<SessionCloseReason> check_pending_bytes(HeldOutbound& held, registry::OutboundItem item,
                                                     std::uint64_t queued = 0);

// Tells each waiter that `consumed` more input bytes were used: a waiter
// whose remaining count is below `consumed` fires and leaves the list.
void advance_receive_waiters(std::vector<ReceiveWaiter>& waiters, std::uint64_t consumed);

}  // namespace brellix::session
