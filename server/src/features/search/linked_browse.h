// Browses of users of linked servers: the browse request (211) sent over the
// link that owns the browsed user, with a response plan in the user egress that
// holds the end frame (213) prepared for the requester; the answers relayed
// back (212 entries, the browse end, 213) routed to the requester while they
// come from that link; and the endings without an answer: link loss and the
// 90 s timer.
//
// Exactly one end frame per browse: an ending first claims the plan (the
// claim marks it, so a second ending fails), then waits for a slot in the
// requester's queue, then removes the plan and queues the frame under the
// plan table's mutex; only the claimer removes it. No lock is held across a
// wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/command/brokering_context.h"
#include "registry/browse_responses.h"
#include "registry/remote_users.h"
#include "runtime/clock.h"
#include "runtime/queue.h"
#include "runtime/task_set.h"
#include "protocol/text_payload.h"

namespace brellix::features {

inline constexpr std::chrono::seconds kLinkBrowseWindow{90};

struct LinkedBrowseRequest {
  std::string requester_nick;
  registry::SessionKey requester_key;
  std::string target_nick;
  // Leave a server whose link is still settling alone: the requester gets the
  // end at once.
  bool outbound_warmup = true;
  // The most entries a guild peer's answer may deliver (4,294,967,295: no
  // limit); the service sets it from the remote browse maximum.
  std::uint32_t browse_limit = 0xFFFFFFFFu;
  bool show_addresses = false;  // the requester may see users' addresses
};

struct LinkedBrowseForward {
  bool handled = false;
  // Frames for the requester at once (the end of a browse not sent on);
  // none when the answers come as relayed frames, or when not handled.
  std::optional<runtime::QueueReceiver<protocol::SharedBytes>> stream;
};

// A browse of a user who is not online here. Not handled: the target is no
// user of a linked server, there is no link service, or the link did not
// take the request; the caller then answers as for a user who is not online.
// The response timer is spawned into `tasks`.
runtime::Awaitable<LinkedBrowseForward> forward_linked_browse(BrokeringContext context, LinkedBrowseRequest request,
                                                              // kept alive by: the scheduler or the test that owns the clock; the service that owns the task set and outlives its tasks
                                                              runtime::Clock& clock, runtime::TaskSet& tasks);

// One ending of a linked browse.
struct LinkBrowseCompletion {
  std::string requester_nick;
  registry::SessionKey requester_key;
  registry::BrowseSource source;
  std::optional<protocol::Message> frame;  // none: the plan's prepared end
  std::optional<std::string> reason;       // written as a degraded line
};

// Sends the requester the end of the browse once and removes its plan;
// nothing when the plan is gone, belongs to another browse, or another
// ending claimed it first.
runtime::Awaitable<void> complete_link_browse(BrokeringContext context, LinkBrowseCompletion completion);

// Sleeps the browse window, then ends the browse with "response-timeout".
runtime::Awaitable<void> run_link_browse_timeout(BrokeringContext context, LinkBrowseCompletion completion,
                                                 // kept alive by: the scheduler or the test that owns the clock
                                                 runtime::Clock& clock);

// A relayed browse entry (212) or browse end (213) addressed to a local
// requester, arriving on `route`, its payload in the link's text mode.
// Delivered, Refused (dropped), or EncodingFailed (a browse entry too large for
// one frame). A browse end (213) ends the browse in a task spawned into
// `tasks`.
registry::DeliveryOutcome route_linked_browse_answer(const BrokeringContext& context, std::string_view target_nick,
                                                     const protocol::Message& inner, registry::OwningLink route,
                                                     protocol::Encoding link_encoding, runtime::TaskSet& tasks);

// Ends, with their prepared browse end (213), the browses awaiting answers from
// any of the lost routes.
void on_link_browse_routes_lost(const BrokeringContext& context, const std::vector<registry::OwningLink>& routes,
                                runtime::TaskSet& tasks);

}  // namespace brellix::features
