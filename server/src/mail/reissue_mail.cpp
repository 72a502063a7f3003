#include "mail/reissue_mail.h"

#include <array>
#include <utility>

#include "mail/outgoing_mail.h"
#include "mail/smtp_transport.h"
#include "observability/event_line.h"
#include "persistence/accounts/smtp_settings.h"
#include "texts/protocol_text.h"

namespace brellix::mail {

std::string compose_reissue_mail_body(std::string_view temporary_password, std::uint64_t minutes,
                                      settings::ProtocolLocale locale) {
  using texts::Key;
  const std::string minutes_text = std::to_string(minutes);
  const std::array<std::string, 6> paragraphs = {
      std::string(texts::lookup_protocol_text(Key::REISSUE_BODY_1, locale)),
      texts::render_protocol_text(Key::REISSUE_BODY_2, locale, {{"temporary", temporary_password}}),
      texts::render_protocol_text(Key::REISSUE_BODY_3, locale, {{"minutes", minutes_text}}),
      std::string(texts::lookup_protocol_text(Key::REISSUE_BODY_4, locale)),
      std::string(texts::lookup_protocol_text(Key::REISSUE_BODY_5, locale)),
      std::string(texts::lookup_protocol_text(Key::REISSUE_BODY_6, locale)),
  };
  std::string body;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i != 0) body += "\n\n";
    body += paragraphs[i];
  }
  body += '\n';
  return body;
}

persistence::MailOutcome SmtpMailSender::send_temporary_password(std::string_view address, std::string_view username,
                                                                 std::string_view temporary_password) {
  using persistence::MailOutcome;
  auto settings = persistence::read_smtp_settings(database_);
  if (!settings || settings->host.empty() || settings->sender_address.empty()) return MailOutcome::Unconfigured;
  auto password = persistence::read_smtp_password(database_);
  if (!password) return MailOutcome::Unconfigured;
  auto transport = build_mail_transport_settings(
      settings->host, settings->port, settings->transport_security,
      settings->auth_mode == persistence::SmtpAuthMode::UsernamePassword, settings->username, password->has_value());
  if (!transport) {
    observability::write_event_line("BRELLIX_SMTP_TRANSPORT_UNAVAILABLE error={}", describe(transport.error()));
    return MailOutcome::Unconfigured;
  }
  // A host that the TLS modes cannot check a certificate against is a
  // setting that cannot be used, not a mail that failed to go out.
  if (auto usable = build_smtp_transport(*transport, std::nullopt); !usable) {
    observability::write_event_line("BRELLIX_SMTP_TRANSPORT_UNAVAILABLE error={}", describe(usable.error().kind));
    return MailOutcome::Unconfigured;
  }
  MailMessage message;
  message.from = settings->sender_address;
  message.to = std::string(address);
  // One reading, so that the subject and the body share a language.
  const settings::ProtocolLocale locale = locale_;
  message.subject = std::string(texts::lookup_protocol_text(texts::Key::REISSUE_SUBJECT, locale));
  message.body = compose_reissue_mail_body(temporary_password, kReissueValidityMinutes, locale);
  const auto sent = send_mail(*transport, std::move(*password), message);
  // The body held the temporary password.
  std::fill(message.body.begin(), message.body.end(), '\0');
  switch (sent) {
    case mail::MailOutcome::Delivered:
      return MailOutcome::Sent;
    case mail::MailOutcome::InvalidSender:
      // The sender is one of the stored settings.
      observability::write_event_line("BRELLIX_SMTP_TRANSPORT_UNAVAILABLE error={}",
                                      describe(OutgoingMailError::SenderInvalid));
      return MailOutcome::Unconfigured;
    default:
      observability::write_event_line("BRELLIX_SMTP_SEND_FAILED user={} outcome={}",
                                      observability::client_text(username), static_cast<int>(sent));
      return MailOutcome::SendFailed;
  }
}

}  // namespace brellix::mail
