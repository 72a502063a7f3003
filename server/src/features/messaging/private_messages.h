// The private message (205) of a logged-in user: text checks, the queue
// request rules, muzzle, MSG, cloak and ignore rules, delivery to a local
// user, a user of a linked server or a user of a guild peer, copies for the
// sender's other terminals, and the offline reply or the offline store.
// The .cpp also holds the session's entry point of the command
// (run_private_message, features/command/user_commands.h): a service
// pseudo-user's verb goes to its interpreter, anything else to the handler.
// Runs in its command's task; holds only copies between its awaits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "features/command/command_runtime.h"
#include "features/command/handler_services.h"
#include "features/command/message_delivery.h"
#include "features/command/privileged_command.h"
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
  // The consent feature took the message as the sender's reply to the
  // consent name: with no user of that name about, nothing is answered.
  bool consent_reply = false;
};

class PrivateMessageServices;  // features/messaging/private_message_services.h

// A private message as far as it goes without waiting. Everything that
// needs a wait (a target unknown here, a queue request that the services
// check, a target on a linked server) is left to `finish_private_message`,
// which starts from what this pass read; nothing has been sent by then.
struct PrivateMessageStart {
  enum class Rest : std::uint8_t { UnknownTarget, QueueRequest, LinkedTarget };
  Rest rest = Rest::UnknownTarget;
  std::string typed;
  std::string text;
  registry::PrivateMessageRoute route;
};
using PrivateMessageStep = std::variant<MessageReplies, PrivateMessageStart>;

// Runs in the caller's task without waiting: the text checks, the route,
// and for a local target that is not a checked queue request everything
// up to and including the delivery. The replies when the message ends
// here, else what `finish_private_message` needs; `run_private_message`
// awaits the rest only for a message that needs it.
// Without `services` the membership gate passes, nobody is a friend, every
// queue request is let through and no copies are made. `runtime` is
// borrowed: the runtime is read on every message, and a copy would take a
// reference on each of its shared parts.
PrivateMessageStep start_private_message(const features::CommandRuntime& runtime,
                                         const PrivateMessageCommand& command, PrivateMessageServices* services);

// The rest of a private message that `start_private_message` left.
// kept alive by: the caller, which awaits this call in place (the command executor keeps its runtime for the whole command)
runtime::Awaitable<MessageReplies> finish_private_message(const features::CommandRuntime& runtime,
                                                          PrivateMessageCommand command, PrivateMessageStart start,
                                                          PrivateMessageServices* services,
                                                          RemoteUserDelivery* remote);

}  // namespace brellix::features
