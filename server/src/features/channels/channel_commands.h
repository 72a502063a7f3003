// The channel commands of the message table (membership, lists, moderation) and the
// small steps they share: the sender check with its reply, the text answers
// under the quiet rule, and the hand-over of members' notices. Internal to
// the features library; each command ends with its answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/member_delivery.h"
#include "features/channels/channel_services.h"
#include "features/command/user_commands.h"
#include "channels/grouped_delivery.h"
#include "registry/session_registry.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// Join (400), part (401), invite (430, 10210), decline the pending
// invitation (432).
CommandResult run_channel_join(Execution execution, session_command::SessionCommand command);
CommandResult run_channel_part(Execution execution, session_command::SessionCommand command);
CommandResult run_channel_invite(Execution execution, session_command::SessionCommand command);
CommandResult run_decline_invitation(Execution execution, session_command::SessionCommand command);

// The channel list (617), the full list (827), a channel's member names (830).
CommandResult run_channel_list(Execution execution, session_command::SessionCommand command);
CommandResult run_full_channel_list(Execution execution, session_command::SessionCommand command);
CommandResult run_channel_member_names(Execution execution, session_command::SessionCommand command);

// Kick (829), minimum level (823), member limit (826), topic (410).
CommandResult run_channel_kick(Execution execution, session_command::SessionCommand command);
CommandResult run_channel_level(Execution execution, session_command::SessionCommand command);
CommandResult run_channel_limit(Execution execution, session_command::SessionCommand command);
CommandResult run_channel_topic(Execution execution, session_command::SessionCommand command);

// The membership query, the emote (824) and the operators' texts (8118,
// 10208).
CommandResult run_channel_membership_query(Execution execution, session_command::SessionCommand command);
CommandResult run_channel_emote(Execution execution, session_command::SessionCommand command);
CommandResult run_channel_ops_text(Execution execution, session_command::SessionCommand command);

// Operator and voice changes (10204, 10205, 10211, 10212); channel bans
// (420 to 424, 8111); modes (10209).
CommandResult run_channel_operator_change(Execution execution, session_command::SessionCommand command);
CommandResult run_channel_voice_change(Execution execution, session_command::SessionCommand command);
CommandResult run_channel_bans(Execution execution, session_command::SessionCommand command);
CommandResult run_channel_mode(Execution execution, session_command::SessionCommand command);

// Drop (10207), add (8114), clear (820).
CommandResult run_channel_drop(Execution execution, session_command::SessionCommand command);
CommandResult run_channel_add(Execution execution, session_command::SessionCommand command);
CommandResult run_channel_clear(Execution execution, session_command::SessionCommand command);

// The users of linked servers in `channel`, by name: whose links channel
// speech and emotes go to. Empty (and logged) when the remote users cannot
// be read.
std::vector<std::string> remote_member_names(const ChannelServices& services, std::string_view channel);

// Channel speech and emotes are delivered to the local members, and their
// channel's remote members read, under the registry's user-ownership lock:
// kicks, joins and the channel moves of linked servers' users change who is
// in a channel under it, so the members who heard a text here and the links it goes to are of
// one moment. Held for the delivery and the read only, never across a
// suspension. Empty without a registry; an error when poisoned (the text is
// then not delivered).
using ChannelDeliveryGuard = registry::OrderedMutex<registry::NoData, registry::LockRank::Admission>::Guard;
std::expected<std::optional<ChannelDeliveryGuard>, registry::Poisoned> lock_channel_delivery(
    const CommandRuntime& runtime);

// --- shared steps -------------------------------------------------------------

// The quiet rule: the sender switched ERROR notices off and the command came
// without a reply route.
bool quiet(const registry::SessionSnapshot& sender, const session_command::SessionCommand& command);

// One text through the command's reply route (a channel message (403) from
// "Server", a private message (205) from the service pseudo-user) or as an
// error frame (404); no frame under the quiet rule
// or when the text cannot be built.
registry::EncodedFrames route_text(const Execution& execution, const session_command::SessionCommand& command,
                                   const registry::SessionSnapshot& sender, std::string_view text);
// As above, with the route's frame even for a quiet sender.
registry::EncodedFrames route_text_always(const Execution& execution, const session_command::SessionCommand& command,
                                          std::string_view text);
// A catalogue renderer's payload (already in the sender's encoding) through
// the reply route; nothing when it is absent or under the quiet rule. The
// second form renders a text without placeholders for the sender itself.
registry::EncodedFrames route_payload(const Execution& execution, const session_command::SessionCommand& command,
                                      const registry::SessionSnapshot& sender, const texts::Payload& payload);
registry::EncodedFrames route_payload_always(const Execution& execution,
                                             const session_command::SessionCommand& command,
                                             const texts::Payload& payload);
using PlainRenderer = texts::Payload (*)(texts::ProtocolLocale, protocol::Encoding);
registry::EncodedFrames route_rendered(const Execution& execution, const session_command::SessionCommand& command,
                                       const registry::SessionSnapshot& sender, PlainRenderer render);
// The sender's raw-text flag, as the payload renderers take it.
protocol::Encoding encoding(const session_command::SessionCommand& command);

// Appends the frames in order.
void append_frames(registry::EncodedFrames& to, registry::EncodedFrames from);

// The command's payload as text relayed to the linked servers under its own
// message type; nothing is relayed when it does not decode.
// kept alive by: the calling command, which owns the command and awaits this call
runtime::Awaitable<void> relay_payload_text(Execution execution, const session_command::SessionCommand& command,
                                            std::string sender);

// The members' notices of a channel operation as a pending batch, and
// their delivery now (with the drop line on refused pushes).
channels::PendingMembershipBatch membership_batch(std::vector<channels::MemberDelivery> deliveries);
void deliver_member_notices(std::vector<channels::MemberDelivery> deliveries);

}  // namespace brellix::features
