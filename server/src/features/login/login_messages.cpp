#include "features/login/login_messages.h"

#include "protocol/link_payloads.h"
#include "support/unicode.h"

namespace brellix::features {

std::optional<std::string> login_client_label(std::string_view bytes, protocol::Encoding encoding) {
  auto text = protocol::decode_text(bytes, encoding);
  if (!text) return std::nullopt;
  std::string_view trimmed = support::trim_white_space(*text);
  std::size_t offset = 0;
  std::size_t count = 0;
  while (offset < trimmed.size() && count < 32) {
    if (!support::next_code_point(trimmed, offset)) return std::nullopt;
    ++count;
  }
  return std::string(trimmed.substr(0, offset));
}

}  // namespace brellix::features

namespace brellix::features::catalogue {

std::optional<session_command::ParsedMessage> parse_ghost(const protocol::Message& message,
                                                          protocol::Encoding /*encoding*/) {
  return session_command::ParsedMessage(protocol::parse_8120(message));
}

}  // namespace brellix::features::catalogue
