#include "session_command/login.h"

#include <array>


namespace brellix::session_command {

namespace {

constexpr std::array<std::string_view, 7> kRejectionNames = {
    "InvalidLogin", "AccountNotFound", "AccountDisabled", "WrongPassword",
    "DuplicateUsername", "Infrastructure", "Encoding",
};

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

std::string_view rejection_name(RegisteredLoginRejection rejection) {
  auto code = static_cast<std::size_t>(rejection);
  return code < kRejectionNames.size() ? kRejectionNames[code] : std::string_view("InvalidLogin");
}

std::optional<ClientIdentity> build_login_record(const registry::SessionId& session_id,
                                                 runtime::SystemTime connected_at, const PeerAddress& peer,
                                                 std::string client_label, std::optional<std::string> extra_text,
                                                 std::string identity_text) {
  if (has_control_character(client_label)) return std::nullopt;
  if (identity_text.empty() || has_control_character(identity_text)) return std::nullopt;
  ClientIdentity identity;
  identity.session_id = session_id;
  identity.connected_at = connected_at;
  identity.peer = peer;
  identity.local = peer;
  identity.client_label = std::move(client_label);
  identity.extra_text = std::move(extra_text);
  identity.identity_text = std::move(identity_text);
  return identity;
}

}  // namespace brellix::session_command
