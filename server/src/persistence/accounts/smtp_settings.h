// SMTP settings: the one configured mail server of password-recovery mail,
// in the singleton row of `smtp_settings`, validated on every change, with
// the password kept encrypted under the application secret and handed only
// to the code that sends mail.
// Synchronous; each opens its own connection: call them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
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

// Why an e-mail address is refused, in the order the checks run; each
// caller maps the kind to its own code or message.
enum class EmailAddressError : std::uint8_t {
  Empty,
  NulCharacter,
  LineBreak,
  ControlCharacter,
  NonAscii,
  TooLong,
  LocalPartTooLong,
  DomainTooLong,
  Malformed,
};

// The address with surrounding spaces (U+0020 only) removed, letter case
// kept: a plain ASCII mailbox of under 255 bytes, one "@", a dot-atom local
// part of at most 64 bytes and a domain of at most 255.
std::expected<std::string, EmailAddressError> validate_email_address(std::string_view text);
// One or more non-empty dot-separated atoms of letters, digits and
// !#$%&'*+-/=?^_`{|}~.
bool is_dot_atom_local_part(std::string_view text);
// One or more dot-separated labels of 1 to 63 letters, digits and hyphens,
// no hyphen at either end; a single label is accepted.
bool is_valid_mail_domain(std::string_view text);

}  // namespace brellix::persistence
