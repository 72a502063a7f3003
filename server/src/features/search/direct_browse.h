// Direct browse: the request (640) and acceptance (641) with which two
// clients set up a connection between themselves to list one's files. The
// server passes each to the named user (local terminals, the link that owns
// a user of a linked server, or a guild peer), adds the address the other
// side needs, and answers the sender with a direct browse error (642) when it
// may not or cannot.
// One asynchronous operation per message on any worker; nothing runs on the
// blocking pool and no lock is held across a wait.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "features/command/brokering_context.h"
#include "features/command/direct_browse_actor.h"
#include "registry/terminal.h"
#include "protocol/browse_relay.h"
#include "registry/session_key.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// Reasons of a direct browse error (642): 0 both firewalled (request), 1 both
// firewalled (acceptance), 3 not reachable or ignored, 5 a leech's request.
enum class DirectBrowseError : std::uint8_t { Firewalled = 0, AcceptFirewalled = 1, NotOnline = 3, Leech = 5 };

using DirectBrowseReply = std::vector<protocol::SharedBytes>;

runtime::Awaitable<DirectBrowseReply> relay_direct_browse(BrokeringContext context,
                                                          DirectBrowseAdmission admission,
                                                          DirectBrowseActor actor,
                                                          protocol::DirectBrowseRequest request);

runtime::Awaitable<void> forward_direct_browse_over_link(BrokeringContext context,
                                                         DirectBrowseActor actor,
                                                         protocol::DirectBrowseRequest request,
                                                         std::uint32_t route_id, std::uint64_t generation);

// The 642 for a local actor; a linked actor's is delivered along its route
// and nothing is answered.
runtime::Awaitable<DirectBrowseReply> deliver_direct_browse_error(BrokeringContext context,
                                                                  DirectBrowseActor actor,
                                                                  std::string_view target_nick,
                                                                  DirectBrowseError reason);

}  // namespace brellix::features
