// The steps of a relayed-message job, one per family of messages; the
// dispatch awaits exactly one of them. Each takes the shared context and
// its message by value and ends with the job's outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "features/command/linked_message_context.h"
#include "features/command/linked_servers_port.h"
#include "protocol/frame.h"
#include "runtime/select.h"

namespace brellix::features {

using LinkedContext = std::shared_ptr<const RelayedContext>;

// One "BRELLIX_..." or "OPENNAP_..." event line.
void write_line(std::string_view line);

// The dialect byte of the link session of `generation`; none when no link
// runtime runs or no session has that generation.
runtime::Awaitable<std::optional<std::uint8_t>> query_link_session_dialect(LinkedContext context,
                                                                           std::uint64_t generation);

// Private messages (205) from a user of a linked server.
runtime::Awaitable<LinkHandlerOutcome> relay_link_private_message(LinkedContext context, LinkMessageOrigin origin,
                                                       protocol::Message message);

// Transfer requests and answers (203, 500, 608, 609), queue-limit notices
// (619) and direct browse (640, 641) between users.
runtime::Awaitable<LinkHandlerOutcome> relay_link_transfer(LinkedContext context, LinkMessageOrigin origin, protocol::Message message);
runtime::Awaitable<LinkHandlerOutcome> relay_link_queue_limit(LinkedContext context, LinkMessageOrigin origin,
                                                   protocol::Message message);
runtime::Awaitable<LinkHandlerOutcome> relay_link_direct_browse(LinkedContext context, LinkMessageOrigin origin,
                                                     protocol::Message message);

// The 29 channel, ban and remote-user command types.
runtime::Awaitable<LinkHandlerOutcome> run_relayed_channel_and_ban_command(LinkedContext context, LinkMessageOrigin origin,
                                                                protocol::Message message);

// Operator commands of remote users forwarded in an envelope: 606, 610,
// 611, 622, 623, 8124, 10200.
runtime::Awaitable<LinkHandlerOutcome> run_relayed_operator_command(LinkedContext context, LinkMessageOrigin origin,
                                                         protocol::Message message);

// 613 and 625 (another user's data port or link speed) and 753 (another
// user's password) of remote operators.
runtime::Awaitable<LinkHandlerOutcome> run_relayed_target_mutation(LinkedContext context, LinkMessageOrigin origin,
                                                        protocol::Message message);
runtime::Awaitable<LinkHandlerOutcome> run_relayed_password_change(LinkedContext context, LinkMessageOrigin origin,
                                                        protocol::Message message);

// 8009 and 8010: channel voice and operator state of a linked server.
runtime::Awaitable<LinkHandlerOutcome> handle_channel_state(LinkedContext context, LinkMessageOrigin origin, protocol::Message message);

// 701: a remote user's own password.
runtime::Awaitable<LinkHandlerOutcome> run_relayed_own_password(LinkedContext context, LinkMessageOrigin origin,
                                                     protocol::Message message);

// 8002: a channel invitation that a linked server recorded for a user here.
LinkHandlerOutcome record_relayed_invitation(const LinkedContext& context, const LinkMessageOrigin& origin,
                                  const protocol::Message& message);

// Privileged broadcasts, user modes and message-service commands (627, 628,
// 652, 10203, 703, 8017, 10502 to 10504) and the ban notices 8021, 8022,
// 8030.
runtime::Awaitable<LinkHandlerOutcome> apply_relayed_broadcast(LinkedContext context, LinkMessageOrigin origin,
                                                    protocol::Message message);
// 8031 (clear) and 8032 (add) of the filename block list.
runtime::Awaitable<LinkHandlerOutcome> apply_relayed_block_rule(LinkedContext context, LinkMessageOrigin origin,
                                                     protocol::Message message);
runtime::Awaitable<LinkHandlerOutcome> apply_relayed_ban_notice(LinkedContext context, LinkMessageOrigin origin,
                                                     protocol::Message message);

// 8020: a registered account of a linked server.
runtime::Awaitable<LinkHandlerOutcome> apply_registered_account(LinkedContext context, LinkMessageOrigin origin,
                                                     protocol::Message message);

// 8033: a server-variable command of a remote user against this server.
runtime::Awaitable<LinkHandlerOutcome> run_remote_server_variable(LinkedContext context, LinkMessageOrigin origin,
                                                       protocol::Message message);

// 8028 (a channel notice), 8034 (a reply line for a user), 750 (a user's
// server ping) and 10120 (the server ping between servers).
runtime::Awaitable<LinkHandlerOutcome> relay_channel_notice(LinkedContext context, LinkMessageOrigin origin, protocol::Message message);
runtime::Awaitable<LinkHandlerOutcome> deliver_command_reply(LinkedContext context, LinkMessageOrigin origin,
                                                  protocol::Message message);
runtime::Awaitable<LinkHandlerOutcome> answer_user_ping(LinkedContext context, LinkMessageOrigin origin, protocol::Message message);
runtime::Awaitable<LinkHandlerOutcome> handle_server_ping(LinkedContext context, LinkMessageOrigin origin, protocol::Message message);

}  // namespace brellix::features
