// What users of linked servers do in channels here: the channel and ban
// commands (27 types), the channel voice and operator state a linked server
// states (8009, 8010), its channel notices (8028), and the invitations it
// recorded for a user here (8002).
#pragma once

#include "features/channels/linked_channel_changes.h"
#include "features/command/linked_message_steps.h"

namespace brellix::features {

// The channel changes of linked servers over the context's channel services.
features::LinkedChannels linked_channels(const RelayedContext& context);

// The 27 channel and ban command types.
runtime::Awaitable<LinkHandlerOutcome> run_relayed_channel_and_ban_command(LinkedContext context,
                                                                           LinkMessageOrigin origin,
                                                                           protocol::Message message);

// 8009 and 8010: channel voice and operator state of a linked server.
runtime::Awaitable<LinkHandlerOutcome> handle_channel_state(LinkedContext context, LinkMessageOrigin origin,
                                                            protocol::Message message);

// 8028: a linked server's notice to a channel, for its members here; an
// unknown channel is no error.
runtime::Awaitable<LinkHandlerOutcome> relay_channel_notice(LinkedContext context, LinkMessageOrigin origin,
                                                            protocol::Message message);
// 8002: a channel invitation that a linked server recorded for a user here.
LinkHandlerOutcome record_relayed_invitation(const LinkedContext& context, const LinkMessageOrigin& origin,
                                             const protocol::Message& message);

}  // namespace brellix::features
