// The family steps of the relayed channel and ban routine that the routine
// awaits: server bans, and the channel families with their own awaits or
// blocking work (invitations, kicks, operators, voices, ban lists, drop,
// clear). Each ends with the routine's result: 0 handled, 1 not passed on,
// 3 refused or unreadable.
#pragma once

#include <cstdint>

#include "features/command/linked_actor.h"
#include "features/command/linked_message_steps.h"

namespace brellix::features {

// 612, 8116, 614, 8117: `rest` is the payload after the actor word.
runtime::Awaitable<LinkHandlerOutcome> run_relayed_server_ban(LinkedContext context, LinkMessageOrigin origin,
                                                              RemoteActor actor, protocol::SharedBytes rest,
                                                              std::uint16_t type);

// 430, 10210, 829, 10204, 10205, 422, 423, 424, 8111, 10207, 820, 10211,
// 10212: `rest` is the message without its actor word.
runtime::Awaitable<LinkHandlerOutcome> run_relayed_channel_family(LinkedContext context, LinkMessageOrigin origin,
                                                                  RemoteActor actor, protocol::Message rest);

// 10204, 10205 (operators) and 10211, 10212 (voices).
runtime::Awaitable<LinkHandlerOutcome> relay_channel_privilege(LinkedContext context, LinkMessageOrigin origin,
                                                               RemoteActor actor, protocol::Message rest);

}  // namespace brellix::features
