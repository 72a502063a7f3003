// The private message (205) of a logged-in user: text checks, the queue
// request rules, muzzle, MSG, cloak and ignore rules, delivery to a local
// user, a user of a linked server or a user of a guild peer, copies for the
// sender's other terminals, and the offline reply or the offline store.
// Runs in its command's task; holds only copies between its awaits.
#pragma once

#include <optional>
#include <string_view>

#include "features/command/command_runtime.h"
#include "features/command/handler_services.h"
#include "features/messaging/message_delivery.h"
#include "features/moderation/privileged_command.h"
#include "protocol/frame.h"
#include "protocol/private_messages.h"
#include "registry/session_registry.h"
#include "runtime/select.h"
#include "protocol/text_payload.h"

namespace brellix::features {

struct PrivateMessageCommand {
  registry::SessionKey sender;
  // The private message (205) as the session parsed it (target, text and the
  // whole payload); nothing when the payload had no target, which is dropped
  // unanswered.
  std::optional<protocol::PrivateMessage> message;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  std::optional<features::ServerTextSource> source;
};

// What a private message needs from the command effects and the transfer
// brokering; each call is short and thread-safe.
class PrivateMessageServices {
 public:
  virtual ~PrivateMessageServices() = default;
  // The membership gate of searches and downloads: true when it blocks the
  // sender, nothing when the registry could not be read.
  virtual std::optional<bool> membership_gate_blocks(const registry::SessionKey& sender,
                                                     registry::UserLevel level) = 0;
  // Whether the name's account is on the server friend list.
  virtual runtime::Awaitable<bool> is_friend_account(std::string_view name) = 0;
  // The queue-request limiter with its flood handling: nothing lets the
  // request through; otherwise the reply that ends the command (possibly
  // no frame at all).
  virtual runtime::Awaitable<std::optional<registry::EncodedFrames>> limit_queue_request(
      std::string_view sender, bool exempt, bool counted, protocol::Encoding encoding) = 0;
  // Copies for the sender's other terminals (205, or 9320 where announced).
  virtual void send_im_copies(const registry::SessionKey& sender, const registry::SessionBrief& summary,
                              std::string_view stored_target, std::string_view typed_target,
                              std::string_view text) = 0;
};

// Without `services` the membership gate passes, nobody is a friend, every
// queue request is let through and no copies are made. `runtime` is
// borrowed: the runtime is read on every message, and a copy would take a
// reference on each of its shared parts.
// kept alive by: the caller, which awaits this call in place (the command executor keeps its runtime for the whole command)
runtime::Awaitable<MessageReplies> handle_private_message(const features::CommandRuntime& runtime,
                                                          PrivateMessageCommand command,
                                                          PrivateMessageServices* services = nullptr,
                                                          RemoteUserDelivery* remote = nullptr);

}  // namespace brellix::features
