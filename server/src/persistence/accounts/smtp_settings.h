// SMTP settings: the one configured mail server of password-recovery mail,
// in the singleton row of `smtp_settings`, validated on every change, with
// the password kept encrypted under the application secret and handed only
// to the code that sends mail.
// Synchronous; each opens its own connection: call them on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "persistence/main_database.h"

namespace brellix::persistence {

enum class SmtpTransportSecurity : std::uint8_t { None, StartTls, ImplicitTls };
enum class SmtpAuthMode : std::uint8_t { None, UsernamePassword };

struct SmtpSettings {
  std::string host;
  std::uint16_t port = 587;
  SmtpTransportSecurity transport_security = SmtpTransportSecurity::StartTls;
  SmtpAuthMode auth_mode = SmtpAuthMode::UsernamePassword;
  std::string username;
  bool password_configured = false;
  std::string sender_address;
  bool operator==(const SmtpSettings&) const = default;
};

struct SmtpSettingsUpdate {
  std::string host;
  std::uint16_t port = 0;
  SmtpTransportSecurity transport_security = SmtpTransportSecurity::StartTls;
  SmtpAuthMode auth_mode = SmtpAuthMode::UsernamePassword;
  std::string username;
  std::optional<std::string> password;  // absent or empty keeps the stored one
  std::string sender_address;
};

// A refused save carries its message ("SMTP host is required", ...); the
// other kinds carry the store's error.
enum class SmtpSettingsErrorKind : std::uint8_t { Validation, Persistence, Database };
struct SmtpSettingsError {
  SmtpSettingsErrorKind kind = SmtpSettingsErrorKind::Validation;
  std::string message;           // Validation
  PersistenceError persistence;  // Persistence and Database
};

// The defaults when no row exists; InvalidSchema for stored words or ports
// outside their ranges.
PersistenceResult<SmtpSettings> read_smtp_settings(const MainDatabase& database);
// None without a row or a stored password; InvalidCiphertext when it does
// not decrypt.
PersistenceResult<std::optional<std::vector<std::uint8_t>>> read_smtp_password(const MainDatabase& database);
std::expected<SmtpSettings, SmtpSettingsError> save_smtp_settings(const MainDatabase& database,
                                                                  const SmtpSettingsUpdate& update);

// The trimmed address when it is a plain ASCII mailbox: one "@", a local
// part of dot-separated atoms up to 64 bytes, a domain of dot-separated
// labels up to 255 bytes, under 255 bytes in all, no control characters.
std::optional<std::string> validate_email_address(std::string_view text);

}  // namespace brellix::persistence
