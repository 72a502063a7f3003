// The SMTP client of the server's outgoing mail (the temporary passwords of
// password recovery): `build_smtp_transport` turns the stored SMTP settings
// and the decrypted password into a transport for the host, and the
// transport sends one message per call over a connection of its own, plain,
// upgraded with STARTTLS, or TLS from the first byte. TLS always verifies the
// server's certificate chain and that the certificate names the host.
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
  InvalidHost,      // no TLS parameters can be built for the host name
  InvalidAddress,   // a sender or recipient address that SMTP cannot carry
  ClientUnavailable,  // the SMTP client library could not start
  SendFailed,       // the server could not be reached, refused or failed the dialogue
};

struct MailError {
  MailErrorKind kind = MailErrorKind::SendFailed;
  std::string detail;  // the SMTP client's message; never holds the password
};

// "SMTP host name is not usable for TLS", ...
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

// The stored settings: a user name only in the user-name-and-password mode.
SmtpTransportSettings transport_settings_of(const persistence::SmtpSettings& settings);

struct MailMessage {
  std::string from;  // bare addresses: "user@example.org"
  std::string to;
  std::string subject;  // UTF-8
  std::string body;     // UTF-8, lines ended by LF
};

class SmtpTransport {
 public:
  struct Config;
  explicit SmtpTransport(std::shared_ptr<const Config> config) : config_(std::move(config)) {}

  // One SMTP dialogue: connect, (STARTTLS,) (AUTH,) MAIL, RCPT, DATA, QUIT.
  std::expected<void, MailError> send(const MailMessage& message) const;

  bool has_credentials() const;
  const Config& config() const { return *config_; }

 private:
  std::shared_ptr<const Config> config_;
};

// Credentials are set only when both the user name and the password are
// present. Both TLS modes fail here with InvalidHost when the host name
// cannot be verified against a certificate.
std::expected<SmtpTransport, MailError> build_smtp_transport(const SmtpTransportSettings& settings,
                                                             std::optional<std::vector<std::uint8_t>> password);

// What a mail operation came to, as one byte: 5 is success; 3 and 4 are
// refused addresses; 7 is a failure below SMTP (no transport, no
// connection, TLS, an unreadable or non-SMTP reply); 8 a permanent (5xx)
// refusal while a user name is configured, taken as rejected
// authentication; 9 any other SMTP refusal.
enum class MailOutcome : std::uint8_t {
  InvalidSender = 3,
  InvalidRecipient = 4,
  Delivered = 5,
  TransportFailed = 7,
  AuthenticationRejected = 8,
  Refused = 9,
};

// Sets up the transport as a send would, greets the server (EHLO, STARTTLS
// and AUTH as configured), asks it NOOP and leaves: Delivered when it
// answered as an SMTP server. Blocks for the dialogue: call it on the
// blocking pool. Never InvalidSender or InvalidRecipient.
MailOutcome test_mail_connection(const SmtpTransportSettings& settings,
                                 std::optional<std::vector<std::uint8_t>> password);

// The message as it goes on the wire: headers, a blank line, the body in
// base64 (UTF-8), every line ended by CRLF.
std::string format_mail_message(const MailMessage& message, std::string_view date, std::string_view message_id);

}  // namespace brellix::mail
