// The session loop of one established server link: reads the peer's frames,
// unpacks containers and admitted broadcasts, collects and commits the peer's
// initial synchronisation, then applies its live changes, relays routed
// messages and hands the rest to the relayed-message handler. It never writes
// to the connection: whatever it sends goes to the outbound queues of the
// link table, which the link writers drain.
//
// Started by link supervision for an inbound and an outbound link alike,
// after the login and its own initial synchronisation, beside the link's
// writer and stop signal. One task per link; the messages of one link are
// applied strictly in arrival order.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "links/codec/link_writers.h"
#include "listener/frame_reader.h"
#include "runtime/select.h"
#include "session/close_reason.h"

namespace brellix::links {

struct LinkRuntime;

struct LinkSessionStart {
  std::string name;  // the key of the session in the link table
  std::chrono::nanoseconds initial_limit{0};
  std::shared_ptr<LinkRuntime> runtime;
  std::uint64_t generation = 0;
  std::uint64_t max_payload = 0;
  std::int32_t peer_route = 0;
  std::int32_t own_route = 0;
  bool big_endian = false;
  bool inbound = false;
  LinkDialect dialect = LinkDialect::SlavaNap24;
};

// PeerClosed, Io or Rejected(Framing); the caller tears the link down.
// kept alive by: the link task, which owns the socket and awaits this call
runtime::Awaitable<session::SessionCloseReason> run_link_session(listener::Socket& socket, LinkSessionStart start);

}  // namespace brellix::links
