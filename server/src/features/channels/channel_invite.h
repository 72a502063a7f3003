// The channel invitation (430, or 10210 with its fields the other way
// round): the inviter's rights, the invited user found here, on a linked
// server or in the guild, the invitation recorded and shown at every
// terminal of a local user, or the command relayed toward a linked user's
// server only.
// One command task; every lookup locks inside its own call, the invitation
// table under its own mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "channels/channel_registry.h"
#include "features/channels/channel_lists.h"
#include "features/command/command_runtime.h"
#include "features/command/handler_services.h"
#include "features/command/privileged_command.h"
#include "registry/session_key.h"
#include "runtime/clock.h"
#include "runtime/select.h"
#include "protocol/text_payload.h"

namespace brellix::features {

struct InviteRequest {
  registry::UserLevel inviter_level = 0;
  std::string inviter;
  std::string target;   // as typed
  std::string channel;  // as typed
  std::string text;     // the whole payload, decoded
  std::uint16_t message_type = 430;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  // The inviter has switched ERROR notices off.
  bool error_excluded = false;
  std::optional<features::ServerTextSource> reply_source;
  // Relayed by a linked server for one of its users: a channel that is
  // shown to others, or one that exists only there, takes the invitation
  // from anyone, and a user of a linked server is not invited from here.
  bool from_link = false;
};

struct InviteServices {
  channels::ChannelContext channels;
  std::shared_ptr<features::PendingInvitations> invitations;
  std::shared_ptr<GuildPort> guild;
  RemoteUserDelivery* remote = nullptr;
};

// The inviter's replies; nothing when a lookup failed or the invitation
// cannot be encoded for the invited user (nothing is recorded then).
runtime::Awaitable<std::optional<registry::EncodedFrames>> invite_user_to_channel(
    features::CommandRuntime runtime, InviteServices services, InviteRequest request,
    runtime::SteadyTime now);

// True when the remote user's record lists the channel (names of 1 to 32
// bytes without NUL, LF or CR, ASCII letters folded).
bool remote_user_lists_channel(const std::optional<std::vector<std::string>>& channels, std::string_view channel);

}  // namespace brellix::features
