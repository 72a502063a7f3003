// The departure of a directly linked server: it leaves the directory, the
// topology and the session table with every server announced behind it, the
// other links are told with one message, the lost servers are marked and
// announced, and the users and routes behind the link go. Link supervision
// runs it when a link ends (lost, quiet at the shutdown, withdrawn here); the
// link host runs it when a peer asks for its own delink (8027).
//
// Threads: any task. Takes the route owners' lock, then the server
// directory, then the link table (the order of every topology change); no
// network input or output happens under them. The users and routes behind
// the link are dropped after the table and directory are released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "links/link_notices.h"
#include "links/link_runtime.h"
#include "protocol/frame.h"
#include "registry/remote_users.h"
#include "runtime/select.h"

namespace brellix::links {

// A topology message to every link but `except`: at once to the synchronised
// ones, held until activation by the synchronising ones (keyed by
// `route_key`, the route id of the server it is about), wrapped in 8003
// with `envelope_route`, and recorded as a synchronisation event of the
// synchronising ones in `outbox`; an 8011 comes with the entry it was made
// from. Called with the directory and table locks held.
void broadcast_topology_change(LinkTable& table, TopologyOutbox& outbox, std::int32_t envelope_route,
                               std::int32_t route_key, protocol::Message frame, const std::string& except,
                               const TopologyEntry* entry = nullptr);

struct LinkDeparture {
  std::string name;  // the direct link's name in the directory and the table
  std::uint64_t generation = 0;
  DepartureReason reason;
  // None: an 8004 with the name from this server (the own route). A peer's
  // own 8027 is passed on as received, under the departing server's route.
  std::optional<protocol::Message> message;
};

// True when the link of that generation was still in the directory and was
// taken out. A link that never became synchronising goes quietly: nothing
// is sent, marked or announced. A link of another generation keeps
// everything. A departure the network knew of is all or nothing: when the
// session cannot be held or retired, or the message cannot be prepared for
// every other link, the directory, the route owners, the table and the
// other links stay as they were, the users stay, and the answer is false.
runtime::Awaitable<bool> tear_down_link_topology(std::shared_ptr<LinkRuntime> runtime,
                                                 std::shared_ptr<registry::RemoteUserTable> remote_users,
                                                 LinkDeparture departure);

}  // namespace brellix::links
