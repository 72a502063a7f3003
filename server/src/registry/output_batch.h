// Output batch: the frames items that a session pushes to other terminals
// while it takes the frames of one read are kept back and written when the
// batch ends, so that what one read brings for one terminal (two private
// messages to the same user, say) goes to that terminal in one push: one
// write to an idle reader's socket instead of one per frame, or one queued
// item and one wake of a busy reader's session instead of one per frame.
//
// Used by the session engine, which opens its worker thread's batch before
// it takes a read's frames and ends it before it waits again, and by the
// terminal egress (a push with the direct option keeps items back; every
// other push to a terminal first writes what the batch holds for it, so
// each terminal gets its items in the order in which they were pushed).
//
// Rules kept from the unbatched path: an item is kept back only when the
// terminal's byte budget admits it (it is charged while kept); an item the
// budget refuses first writes what is kept for that terminal and then takes
// the ordinary path, so a full budget is refused exactly as before.
//
// Threads: the batch is the calling thread's own (thread-local), and only
// the scheduler's worker threads open one; elsewhere nothing is kept back.
// A batch whose opener is suspended before it ends is ended by a job posted
// to the thread's worker context when the first item is kept back, so no
// item waits beyond the handler that pushed it.
#pragma once

#include <cstddef>

#include "registry/terminal_egress.h"

namespace brellix::registry {

// The most frames one written item carries; a direct write takes no more
// (session/direct_writer.cpp).
inline constexpr std::size_t kMaxBatchedFrames = 8;

// Opens the calling thread's batch; nothing off the worker threads.
void open_output_batch();
// Writes what the batch holds, in order per terminal, and closes it.
void end_output_batch();
// Whether the calling thread's batch is open.
bool output_batch_open();

// For the terminal egress. Keeps a frames `item` back for `egress` when the
// batch is open, the egress has a byte budget and the budget admits it;
// false leaves `item` untouched (when the budget refused it, what was kept
// for `egress` is already written).
bool keep_back_in_output_batch(const TerminalEgress& egress, OutboundItem& item);
// Writes what the batch holds for the terminal of this byte budget, if
// anything (null: nothing).
void write_kept_for(const ByteBudget* budget);

}  // namespace brellix::registry
