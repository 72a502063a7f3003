#include "features/whois/whois_messages.h"

#include <utility>

#include "protocol/global_user_list.h"

namespace brellix::features::catalogue {

std::optional<session_command::ParsedMessage> parse_user_list_query(const protocol::Message& message,
                                                                    protocol::Encoding encoding) {
  auto outcome = protocol::parse_global_user_list(message, encoding);
  if (!outcome.is_parsed()) return std::nullopt;
  return session_command::ParsedMessage(std::move(outcome).value());
}

}  // namespace brellix::features::catalogue
