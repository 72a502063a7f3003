// What the channel commands of the executor work on: the live channel registry
// with its store, policy and store lock, the pending channel invitations, the
// blocking pool the store operations run on, and the channel handlers that
// are built beside the executor (invitation, kick, the follow-up of a part).
// The start-up code builds it once; every execution borrows it.
// Immutable once built; the handles it holds lock for themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channels/channel_operations.h"
#include "channels/grouped_delivery.h"
#include "features/channels/channel_lists.h"
#include "features/command/command_runtime.h"
#include "features/command/privileged_command.h"
#include "registry/remote_users.h"
#include "registry/session_key.h"
#include "runtime/select.h"
#include "protocol/text_payload.h"
#include "support/shared_handle.h"

namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::features {

// An invitation as the invite command hands it to its handler: the three
// fields decoded in the sender's encoding.
struct ChannelInvitationRequest {
  std::string channel;
  std::string target;
  std::string text;  // the whole payload, decoded
  std::uint16_t message_type = 430;
  registry::SessionKey sender;
  std::string sender_name;
  registry::UserLevel sender_level = 0;
  std::optional<features::ServerTextSource> reply_source;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
};

// A kick as the kick command hands it to its handler.
struct ChannelKickRequest {
  registry::SessionKey sender;
  std::string sender_name;
  registry::UserLevel sender_level = 0;
  std::string channel;
  std::string target;
  std::string reason;
  std::optional<features::ServerTextSource> reply_source;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
};
struct ChannelKickResult {
  registry::EncodedFrames frames;
  channels::PendingMembershipBatch notifications;
  bool relay = false;
};

// The channel handlers the commands await
// (features/channels/channel_command_handlers.h).
class ChannelCommandHandlers;

// Every member is given when the bundle is built (one designated
// initializer), so a bundle without one does not compile.
struct ChannelServices {
  channels::ChannelListContext lists;
  // Where the channel store's operations run.
  std::reference_wrapper<runtime::BlockingPool> pool;
  // The invitations the invitation handler records, which a join takes.
  support::SharedHandle<features::PendingInvitations> invitations = std::make_shared<features::PendingInvitations>();
  // Members of linked servers and guild peers (empty while no link runs):
  // the table the user egress delivers to.
  support::SharedHandle<registry::RemoteUserTable> remote_users;
  // The invitation, the kick and the follow-up of a part.
  support::SharedHandle<ChannelCommandHandlers> handlers;
  // `listallForUsers` as the server runs it, following every save: users
  // below Moderator get the full channel list.
  support::SharedHandle<const std::atomic<bool>> list_all_for_users;
  // `oldOpSay` as read at start: a channel wallop (10208) shows the sender
  // without "ops/".
  bool plain_wallop_label;
  // The users the voice change and the drop ask about (sessions here and
  // `remote_users`), with the lock that orders those operations against
  // each other.
  support::SharedHandle<const channels::ChannelUserDirectory> users;
  // The channel write lock shared with the changes linked servers make.
  support::SharedHandle<runtime::PoisonableMutex<std::monostate>> channel_write_lock =
      std::make_shared<runtime::PoisonableMutex<std::monostate>>();
};

}  // namespace brellix::features
