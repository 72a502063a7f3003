// The steps of a relayed-message job, one per family of messages; the
// dispatch awaits exactly one of them. Each takes the shared context and
// its message by value and ends with the job's outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "links/link_runtime.h"
#include "links/relayed/relayed_context.h"
#include "protocol/frame.h"
#include "runtime/select.h"

namespace brellix::links::relayed {

using Context = std::shared_ptr<const RelayedContext>;
using Outcome = LinkHandlerOutcome;

// One "BRELLIX_..." or "OPENNAP_..." event line.
void write_line(std::string_view line);

// The dialect byte of the link session of `generation`; none when no link
// runtime runs or no session has that generation.
runtime::Awaitable<std::optional<std::uint8_t>> query_link_session_dialect(Context context,
                                                                           std::uint64_t generation);

// Private messages (205) from a user of a linked server.
runtime::Awaitable<Outcome> relay_link_private_message(Context context, LinkMessageOrigin origin,
                                                       protocol::Message message);

// Transfer requests and answers (203, 500, 608, 609), queue-limit notices
// (619) and direct browse (640, 641) between users.
runtime::Awaitable<Outcome> relay_link_transfer(Context context, LinkMessageOrigin origin, protocol::Message message);
runtime::Awaitable<Outcome> relay_link_queue_limit(Context context, LinkMessageOrigin origin,
                                                   protocol::Message message);
runtime::Awaitable<Outcome> relay_link_direct_browse(Context context, LinkMessageOrigin origin,
                                                     protocol::Message message);

// The 29 channel, ban and remote-user command types.
runtime::Awaitable<Outcome> run_relayed_channel_and_ban_command(Context context, LinkMessageOrigin origin,
                                                                protocol::Message message);

// Operator commands of remote users forwarded in an envelope: 606, 610,
// 611, 622, 623, 8124, 10200.
runtime::Awaitable<Outcome> run_relayed_operator_command(Context context, LinkMessageOrigin origin,
                                                         protocol::Message message);

// 613 and 625 (another user's data port or link speed) and 753 (another
// user's password) of remote operators.
runtime::Awaitable<Outcome> run_relayed_target_mutation(Context context, LinkMessageOrigin origin,
                                                        protocol::Message message);
runtime::Awaitable<Outcome> run_relayed_password_change(Context context, LinkMessageOrigin origin,
                                                        protocol::Message message);

// 8009 and 8010: channel voice and operator state of a linked server.
runtime::Awaitable<Outcome> handle_channel_state(Context context, LinkMessageOrigin origin, protocol::Message message);

// 701: a remote user's own password.
runtime::Awaitable<Outcome> run_relayed_own_password(Context context, LinkMessageOrigin origin,
                                                     protocol::Message message);

// 8002: a channel invitation that a linked server recorded for a user here.
Outcome record_relayed_invitation(const Context& context, const LinkMessageOrigin& origin,
                                  const protocol::Message& message);

// Privileged broadcasts, user modes and message-service commands (627, 628,
// 652, 10203, 703, 8017, 10502 to 10504) and the ban notices 8021, 8022,
// 8030.
runtime::Awaitable<Outcome> apply_relayed_broadcast(Context context, LinkMessageOrigin origin,
                                                    protocol::Message message);
// 8031 (clear) and 8032 (add) of the filename block list.
runtime::Awaitable<Outcome> apply_relayed_block_rule(Context context, LinkMessageOrigin origin,
                                                     protocol::Message message);
runtime::Awaitable<Outcome> apply_relayed_ban_notice(Context context, LinkMessageOrigin origin,
                                                     protocol::Message message);

// 8020: a registered account of a linked server.
runtime::Awaitable<Outcome> apply_registered_account(Context context, LinkMessageOrigin origin,
                                                     protocol::Message message);

// 8033: a server-variable command of a remote user against this server.
runtime::Awaitable<Outcome> run_remote_server_variable(Context context, LinkMessageOrigin origin,
                                                       protocol::Message message);

// 8028 (a channel notice), 8034 (a reply line for a user), 750 (a user's
// server ping) and 10120 (the server ping between servers).
runtime::Awaitable<Outcome> relay_channel_notice(Context context, LinkMessageOrigin origin, protocol::Message message);
runtime::Awaitable<Outcome> deliver_command_reply(Context context, LinkMessageOrigin origin,
                                                  protocol::Message message);
runtime::Awaitable<Outcome> answer_user_ping(Context context, LinkMessageOrigin origin, protocol::Message message);
runtime::Awaitable<Outcome> handle_server_ping(Context context, LinkMessageOrigin origin, protocol::Message message);

}  // namespace brellix::links::relayed
