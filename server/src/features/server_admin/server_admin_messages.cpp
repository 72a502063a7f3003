#include "features/server_admin/server_admin_messages.h"

#include <utility>

#include "protocol/link_payloads.h"

namespace brellix::features::catalogue {

std::optional<session_command::ParsedMessage> parse_name_listing(const protocol::Message& message,
                                                                 protocol::Encoding /*encoding*/) {
  auto value = protocol::parse_8109(message);
  if (!value) return std::nullopt;
  return session_command::ParsedMessage(std::move(*value));
}

}  // namespace brellix::features::catalogue
