// What peers send for the users of this server: private messages (9030) and
// their failure notices (9031), relayed user messages (9080, 9081), the
// shared channels (9020 to 9024) and transfer negotiation (9060 to 9065).
// Here each message is decoded, its sender found among the session's users
// and the peer answered; what a message does to the users of this server is
// the features' (messaging, peering, transfer), through the brokering
// context the guild service reaches on the command side.
// Runs on the session's task, one message at a time; no lock is held across
// a suspension.
#pragma once

#include <memory>

#include "guild/guild_dispatch.h"

namespace brellix::guild {

runtime::Awaitable<void> dispatch_user_traffic(std::shared_ptr<GuildService> service, PeerContext* peer,
                                               wire::GuildMessage message);

// A private message for a user not online here: stored by the offline-
// message service (nothing while it is off or once the guild stopped) and, once
// stored, passed on to the linked servers as 10502 "<recipient> <body>"
// from `sender`.
runtime::Awaitable<void> relay_offline_message(std::shared_ptr<GuildService> service, std::string sender,
                                               std::string recipient, std::string body);

}  // namespace brellix::guild
