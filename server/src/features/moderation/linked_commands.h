// What linked servers relay of their own privileged broadcasts and bans:
// wallops (627), announcements (628) and cloak changes (652) of their users,
// and their user modes (10203), delivered or applied locally; and the ban messages 8021 (a synchronised
// ban), 8022 (a timed ban a server just made) and 8030 (a banned user's
// attempt). Nothing is relayed onward. The two steps the link dispatch
// awaits check the sender and decode the texts; the effects below them are
// called by those steps alone. Runs in the link's relayed-message job; one
// lock at a time inside the calls of the registry and the store.
#pragma once

#include <cstdint>
#include <string_view>

#include "features/command/command_runtime.h"
#include "features/command/linked_message_steps.h"
#include "protocol/frame.h"
#include "registry/remote_users.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// Privileged broadcasts and user modes (627, 628, 652, 10203), from a sender
// the delivering link owns.
runtime::Awaitable<LinkHandlerOutcome> apply_relayed_broadcast(LinkedContext context, LinkMessageOrigin origin,
                                                               protocol::Message message);
// The ban notices 8021, 8022, 8030.
runtime::Awaitable<LinkHandlerOutcome> apply_relayed_ban_notice(LinkedContext context, LinkMessageOrigin origin,
                                                                protocol::Message message);

// True when the message was consumed; other types are not.
bool apply_linked_privileged_command(const CommandRuntime& runtime, const protocol::Message& message,
                                     const registry::OwningLink& link, protocol::Encoding encoding);

// True when handled (ignored cases included); false when malformed or the
// store failed.
runtime::Awaitable<bool> apply_linked_ban_message(CommandRuntime runtime, std::uint16_t message_type,
                                                  std::string_view payload);

}  // namespace brellix::features
