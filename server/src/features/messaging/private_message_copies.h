// Copies of a private message for the sender's other terminals, so that
// every terminal of a multi-login user shows the conversation: a private
// message (205), or a 9320 on terminals that announced that capability.
// Runs in the command's task; the registry lock is held only while the
// siblings are listed, and each copy is one budgeted push.
#pragma once

#include <optional>
#include <string_view>

#include "features/command/command_runtime.h"
#include "registry/session_key.h"

namespace brellix::features {

struct PrivateMessageCopy {
  std::string_view sender_name;
  std::string_view partner_for_205;
  std::string_view partner_for_9320;
  std::string_view text;  // decoded text; "//WantQueue" compares byte for byte
  // The consent name while login consent is on; replies to it are not copied.
  std::optional<std::string_view> consent_name;
};

void copy_private_message_to_siblings(const CommandRuntime& runtime, const registry::SessionKey& sender,
                                      const PrivateMessageCopy& copy);

}  // namespace brellix::features
