// The private message (205) of a logged-in user: text checks, the queue
// request rules, muzzle, MSG, cloak and ignore rules, delivery to a local
// user, a user of a linked server or a user of a guild peer, copies for the
// sender's other terminals, and the offline reply or the offline store.
// The .cpp also holds the session's entry point of the command
// (run_private_message, features/command/user_commands.h): a service
// pseudo-user's verb goes to its interpreter, anything else to the handler.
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

class PrivateMessageServices;  // features/messaging/private_message_services.h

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
