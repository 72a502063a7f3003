// The reactor's per-descriptor records that a closed socket leaves behind.
// Asio's epoll reactor keeps the record of every socket it has watched in a
// pool of its own and reuses it for the next socket, but never frees one: a
// burst of 5,000 connections leaves 5,000 records (176 bytes each) scattered
// over the worker's heap, one on nearly every page the burst's sessions used,
// and those pages stay resident when everything around them is freed.
// Used by the scheduler, for its worker contexts, when the server falls
// quiet. Safe from any thread while the context runs: the records are taken
// under the reactor's own lock and freed on the context's own thread, after
// what it has queued (a record may be queued for a socket closed since).
#pragma once

#include <cstddef>

namespace boost::asio {
class io_context;
}

namespace brellix::runtime {

// Takes the records the context's reactor keeps for reuse (none of them
// belongs to an open socket) and frees them on the context, after what it
// has queued; the next sockets get new ones. Returns how many were taken.
std::size_t release_spare_descriptor_records(boost::asio::io_context& context);

}  // namespace brellix::runtime
