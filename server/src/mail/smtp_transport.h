// The SMTP client of the server's outgoing mail (the temporary passwords of
// password recovery): `send_mail` checks the addresses, composes the
// message, sets up the transport from the SMTP settings and the decrypted
// password, and sends it over a connection of its own, plain, upgraded with
// STARTTLS, or TLS from the first byte; `test_mail_connection` only greets
// the server. Both answer a `MailOutcome`. TLS always verifies the server's
// certificate chain and that the certificate names the host.
// Sending blocks for the whole SMTP dialogue: call it on the blocking pool.
// A transport is immutable once built; sends on one transport may run on
// several threads at once. The password is wiped when the last copy goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/accounts/smtp_settings.h"

namespace brellix::mail {

enum class MailErrorKind : std::uint8_t {
  InvalidHost,  // no TLS parameters can be built for the host name
};

struct MailError {
  MailErrorKind kind = MailErrorKind::InvalidHost;
  std::string detail;  // never holds the password
};

// "SMTP host name is not usable for TLS".
std::string_view describe(MailErrorKind kind);

// The stored record as the transport reads it.
struct SmtpTransportSettings {
  std::string host;
  std::uint16_t port = 587;
  persistence::SmtpTransportSecurity security = persistence::SmtpTransportSecurity::StartTls;
  std::optional<std::string> username;
  std::chrono::milliseconds connect_timeout{30000};
  // Trust anchors in PEM for the server's certificate; absent: the system's.
  std::optional<std::string> ca_file;
};

struct MailMessage {
  std::string from;  // bare addresses: "user@example.org"
  std::string to;
  std::string subject;  // UTF-8
  std::string body;     // UTF-8, lines ended by LF
};

// What a mail operation came to, as one byte: 5 is success; 3 and 4 are
// refused addresses; 7 is a failure below SMTP (no transport, no
// connection, TLS, an unreadable or non-SMTP reply); 8 a permanent (5xx)
// refusal while a user name is configured, taken as rejected
// authentication; 9 any other SMTP refusal, or a message that cannot be
// composed.
enum class MailOutcome : std::uint8_t {
  InvalidSender = 3,
  InvalidRecipient = 4,
  Delivered = 5,
  TransportFailed = 7,
  AuthenticationRejected = 8,
  Refused = 9,
};

class SmtpTransport {
 public:
  struct Config;
  explicit SmtpTransport(std::shared_ptr<const Config> config) : config_(std::move(config)) {}

  // One SMTP dialogue: connect, (STARTTLS,) (AUTH,) MAIL, RCPT, DATA, QUIT.
  // The addresses are checked, and the message composed, before any
  // connection is made.
  MailOutcome send(const MailMessage& message) const;

  const Config& config() const { return *config_; }

 private:
  std::shared_ptr<const Config> config_;
};

// Credentials are set only when both the user name and the password are
// present. Both TLS modes fail here with InvalidHost when the host name
// cannot be verified against a certificate.
std::expected<SmtpTransport, MailError> build_smtp_transport(const SmtpTransportSettings& settings,
                                                             std::optional<std::vector<std::uint8_t>> password);

// Sets the transport up from the settings and sends one message over it:
// InvalidSender or InvalidRecipient before anything else, TransportFailed
// when no transport can be set up, then as `SmtpTransport::send`.
MailOutcome send_mail(const SmtpTransportSettings& settings, std::optional<std::vector<std::uint8_t>> password,
                      const MailMessage& message);

// Sets up the transport as a send would, greets the server (EHLO, STARTTLS
// and AUTH as configured), asks it NOOP and leaves: Delivered when it
// answered as an SMTP server. Blocks for the dialogue: call it on the
// blocking pool. Never InvalidSender or InvalidRecipient.
MailOutcome test_mail_connection(const SmtpTransportSettings& settings,
                                 std::optional<std::vector<std::uint8_t>> password);

// The message as it goes on the wire: headers, a blank line, the body,
// every line ended by CRLF. The body goes 7-bit when it is printable ASCII
// in lines of at most 78 characters, otherwise in quoted-printable or
// base64, whichever is shorter. None when the subject or the body is not
// UTF-8.
std::optional<std::string> format_mail_message(const MailMessage& message, std::string_view date,
                                               std::string_view message_id);

}  // namespace brellix::mail
