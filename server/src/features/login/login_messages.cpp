#include "features/login/login_messages.h"

#include "protocol/link_payloads.h"

namespace brellix::commands::catalogue {

std::optional<session_command::ParsedMessage> parse_ghost(const protocol::Message& message,
                                                          protocol::Encoding /*encoding*/) {
  return session_command::ParsedMessage(protocol::parse_8120(message));
}

}  // namespace brellix::commands::catalogue
