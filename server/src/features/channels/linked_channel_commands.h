// What users of linked servers do in channels here: the channel, ban and
// remote-user commands (29 types), the channel voice and operator state a
// linked server states (8009, 8010), and the invitations it recorded for a
// user here (8002).
#pragma once

#include "features/command/linked_message_steps.h"

namespace brellix::features {

// The 29 channel, ban and remote-user command types.
runtime::Awaitable<LinkHandlerOutcome> run_relayed_channel_and_ban_command(LinkedContext context,
                                                                           LinkMessageOrigin origin,
                                                                           protocol::Message message);

// 8009 and 8010: channel voice and operator state of a linked server.
runtime::Awaitable<LinkHandlerOutcome> handle_channel_state(LinkedContext context, LinkMessageOrigin origin,
                                                            protocol::Message message);

// 8002: a channel invitation that a linked server recorded for a user here.
LinkHandlerOutcome record_relayed_invitation(const LinkedContext& context, const LinkMessageOrigin& origin,
                                             const protocol::Message& message);

}  // namespace brellix::features
