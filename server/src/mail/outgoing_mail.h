// What an outgoing mail is made of, and the dynamic-DNS service's texts:
// the transport settings of a mail from the stored SMTP settings, the
// checked sender and recipient addresses of a mail, and the URL-safe base64
// texts that the dynamic-DNS service sends. Used by the mail sending of
// password recovery and by the dynamic-DNS link.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mail/smtp_transport.h"
#include "persistence/accounts/smtp_settings.h"

namespace brellix::mail {

// The numbers are fixed: a refused address reports its number as the mail
// outcome (3 sender, 4 recipient).
enum class OutgoingMailError : std::uint8_t {
  HostEmpty = 0,
  UserNameEmpty = 1,
  PasswordMissing = 2,
  SenderInvalid = 3,
  RecipientInvalid = 4,
};
// "mail host is empty", ...
std::string_view describe(OutgoingMailError error);

// The host trimmed (it must not be empty); with authentication on, the
// user name trimmed (not empty) and a password present; a connection
// timeout of 30 seconds.
std::expected<SmtpTransportSettings, OutgoingMailError> build_mail_transport_settings(
    std::string_view host, std::uint16_t port, persistence::SmtpTransportSecurity security, bool authentication,
    std::string_view user_name, bool password_present);

struct MailEnvelope {
  std::string sender;
  std::string recipient;
};

// The sender is checked first, then the recipient; both as e-mail
// addresses, trimmed of blanks.
std::expected<MailEnvelope, OutgoingMailError> build_mail_envelope(std::string_view sender,
                                                                     std::string_view recipient);

// Every trailing "=" removed, then the URL-safe alphabet without padding.
enum class UrlSafeTextError : std::uint8_t { NotDecodable = 2 };
std::expected<std::vector<std::uint8_t>, UrlSafeTextError> decode_url_safe_base64_text(std::string_view text);

}  // namespace brellix::mail
