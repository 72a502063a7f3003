#include "features/login/login_messages.h"

#include "protocol/link_payloads.h"
#include "support/unicode.h"

namespace brellix::features {

namespace {

// Code points below 32 and from 127 to 159. Bytes that are not valid UTF-8
// are judged byte by byte, which refuses the C1 range only in its UTF-8 form.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 32 || byte == 127) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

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

std::optional<session_command::ClientIdentity> build_login_record(const registry::SessionId& session_id,
                                                                  runtime::SystemTime connected_at,
                                                                  const session_command::PeerAddress& peer,
                                                                  std::string client_label,
                                                                  std::optional<std::string> extra_text,
                                                                  std::string identity_text) {
  if (has_control_character(client_label)) return std::nullopt;
  if (identity_text.empty() || has_control_character(identity_text)) return std::nullopt;
  session_command::ClientIdentity identity;
  identity.session_id = session_id;
  identity.connected_at = connected_at;
  identity.peer = peer;
  identity.local = peer;
  identity.client_label = std::move(client_label);
  identity.extra_text = std::move(extra_text);
  identity.identity_text = std::move(identity_text);
  return identity;
}

}  // namespace brellix::features

namespace brellix::features::catalogue {

std::optional<session_command::ParsedMessage> parse_ghost(const protocol::Message& message,
                                                          protocol::Encoding /*encoding*/) {
  return session_command::ParsedMessage(protocol::parse_8120(message));
}

}  // namespace brellix::features::catalogue
