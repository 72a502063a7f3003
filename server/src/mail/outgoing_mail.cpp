#include "mail/outgoing_mail.h"

#include "support/text_codec.h"
#include "support/unicode.h"

namespace brellix::mail {

std::string_view describe(OutgoingMailError error) {
  switch (error) {
    case OutgoingMailError::HostEmpty:
      return "mail host is empty";
    case OutgoingMailError::UserNameEmpty:
      return "mail user name is empty";
    case OutgoingMailError::PasswordMissing:
      return "mail password is missing";
    case OutgoingMailError::SenderInvalid:
      return "mail sender address is invalid";
    case OutgoingMailError::RecipientInvalid:
      return "mail recipient address is invalid";
  }
  return "mail settings are invalid";
}

std::expected<SmtpTransportSettings, OutgoingMailError> build_mail_transport_settings(
    std::string_view host, std::uint16_t port, persistence::SmtpTransportSecurity security, bool authentication,
    std::string_view user_name, bool password_present) {
  const std::string_view trimmed_host = support::trim_white_space(host);
  if (trimmed_host.empty()) return std::unexpected(OutgoingMailError::HostEmpty);
  SmtpTransportSettings settings;
  settings.host = std::string(trimmed_host);
  if (authentication) {
    const std::string_view user = support::trim_white_space(user_name);
    if (user.empty()) return std::unexpected(OutgoingMailError::UserNameEmpty);
    if (!password_present) return std::unexpected(OutgoingMailError::PasswordMissing);
    settings.username = std::string(user);
  }
  settings.port = port;
  settings.security = security;
  settings.connect_timeout = std::chrono::seconds(30);
  return settings;
}

std::expected<MailEnvelope, OutgoingMailError> build_mail_envelope(std::string_view sender,
                                                                     std::string_view recipient) {
  auto from = persistence::validate_email_address(sender);
  if (!from) return std::unexpected(OutgoingMailError::SenderInvalid);
  auto to = persistence::validate_email_address(recipient);
  if (!to) return std::unexpected(OutgoingMailError::RecipientInvalid);
  return MailEnvelope{std::move(*from), std::move(*to)};
}

std::expected<std::vector<std::uint8_t>, UrlSafeTextError> decode_url_safe_base64_text(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto decoded = support::base64url_decode(text);
  if (!decoded) return std::unexpected(UrlSafeTextError::NotDecodable);
  return std::move(*decoded);
}

}  // namespace brellix::mail
