#include "persistence/accounts/smtp_settings.h"

#include <algorithm>
#include <cctype>

#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/passwords.h"
#include "persistence/accounts/statement_helpers.h"
#include "settings/store/address_pattern.h"
#include "support/crypto.h"
#include "support/unicode.h"

namespace brellix::persistence {

namespace {

std::string_view transport_word(SmtpTransportSecurity security) {
  switch (security) {
    case SmtpTransportSecurity::None:
      return "none";
    case SmtpTransportSecurity::StartTls:
      return "starttls";
    case SmtpTransportSecurity::ImplicitTls:
      return "implicit-tls";
  }
  return "starttls";
}

std::string_view auth_word(SmtpAuthMode mode) { return mode == SmtpAuthMode::None ? "none" : "username-password"; }

bool is_atom_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Calls `each` with every dot-separated part; false when one is refused.
template <typename Each>
bool all_dot_parts(std::string_view text, Each each) {
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    if (!each(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool valid_host(std::string_view host) {
  if (host.size() > 255) return false;
  for (std::size_t offset = 0; offset < host.size();) {
    auto c = support::next_code_point(host, offset);
    if (!c || *c <= 0x20 || (*c >= 0x7f && *c <= 0x9f) || support::is_white_space(*c)) return false;
  }
  return true;
}

std::unexpected<SmtpSettingsError> refuse(std::string message) {
  SmtpSettingsError e;
  e.kind = SmtpSettingsErrorKind::Validation;
  e.message = std::move(message);
  return std::unexpected(std::move(e));
}

std::unexpected<SmtpSettingsError> store_error(SmtpSettingsErrorKind kind, PersistenceError error) {
  SmtpSettingsError e;
  e.kind = kind;
  e.persistence = std::move(error);
  return std::unexpected(std::move(e));
}

}  // namespace

bool is_dot_atom_local_part(std::string_view text) {
  return all_dot_parts(text, [](std::string_view atom) {
    return !atom.empty() && std::all_of(atom.begin(), atom.end(), is_atom_char);
  });
}

bool is_valid_mail_domain(std::string_view text) {
  return all_dot_parts(text, [](std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
  });
}

std::expected<std::string, EmailAddressError> validate_email_address(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::unexpected(EmailAddressError::Empty);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0) return std::unexpected(EmailAddressError::NulCharacter);
    if (b == '\r' || b == '\n') return std::unexpected(EmailAddressError::LineBreak);
    if (b < 0x20 || b == 0x7f) return std::unexpected(EmailAddressError::ControlCharacter);
    if (b >= 0x80) return std::unexpected(EmailAddressError::NonAscii);
  }
  if (text.size() >= 255) return std::unexpected(EmailAddressError::TooLong);
  const auto at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) {
    return std::unexpected(EmailAddressError::Malformed);
  }
  const auto local = text.substr(0, at);
  const auto domain = text.substr(at + 1);
  if (local.size() > 64) return std::unexpected(EmailAddressError::LocalPartTooLong);
  if (domain.size() > 255) return std::unexpected(EmailAddressError::DomainTooLong);
  if (!is_dot_atom_local_part(local) || !is_valid_mail_domain(domain)) {
    return std::unexpected(EmailAddressError::Malformed);
  }
  return std::string(text);
}

PersistenceResult<SmtpSettings> read_smtp_settings(const MainDatabase& database) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = detail::prepare_bound(*connection,
                                         "SELECT host, port, transport_security, auth_mode, username, "
                                         "password_ciphertext IS NOT NULL, sender_address FROM smtp_settings WHERE "
                                         "singleton = 1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = detail::step_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return SmtpSettings{};
  auto host = lift(statement->column_text(0));
  auto port = lift(statement->column_int64(1));
  auto transport = lift(statement->column_text(2));
  auto auth = lift(statement->column_text(3));
  auto username = lift(statement->column_text(4));
  auto configured = lift(statement->column_int64(5));
  auto sender = lift(statement->column_text(6));
  for (const PersistenceError* error :
       {host ? nullptr : &host.error(), port ? nullptr : &port.error(), transport ? nullptr : &transport.error(),
        auth ? nullptr : &auth.error(), username ? nullptr : &username.error(),
        configured ? nullptr : &configured.error(), sender ? nullptr : &sender.error()}) {
    if (error) return std::unexpected(*error);
  }
  SmtpSettings settings;
  if (*transport == "none") {
    settings.transport_security = SmtpTransportSecurity::None;
  } else if (*transport == "starttls") {
    settings.transport_security = SmtpTransportSecurity::StartTls;
  } else if (*transport == "implicit-tls") {
    settings.transport_security = SmtpTransportSecurity::ImplicitTls;
  } else {
    return detail::fail(PersistenceErrorKind::InvalidSchema);
  }
  if (*auth == "none") {
    settings.auth_mode = SmtpAuthMode::None;
  } else if (*auth == "username-password") {
    settings.auth_mode = SmtpAuthMode::UsernamePassword;
  } else {
    return detail::fail(PersistenceErrorKind::InvalidSchema);
  }
  if (*port < 0 || *port > 65535) return detail::fail(PersistenceErrorKind::InvalidSchema);
  settings.host = std::move(*host);
  settings.port = static_cast<std::uint16_t>(*port);
  settings.username = std::move(*username);
  settings.password_configured = *configured != 0;
  settings.sender_address = std::move(*sender);
  return settings;
}

PersistenceResult<std::optional<std::vector<std::uint8_t>>> read_smtp_password(const MainDatabase& database) {
  std::optional<std::vector<std::uint8_t>> stored;
  {
    auto connection = open_main_database(database);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto statement =
        detail::prepare_bound(*connection, "SELECT password_ciphertext FROM smtp_settings WHERE singleton = 1");
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = detail::step_row(*statement);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    auto value = lift(statement->column_optional_blob(0));
    if (!value) return std::unexpected(std::move(value.error()));
    stored = std::move(*value);
  }
  if (!stored) return std::nullopt;
  auto cipher = get_application_cipher(database);
  if (!cipher) return std::unexpected(cipher.error());
  if (stored->size() < 12) return detail::fail(PersistenceErrorKind::InvalidCiphertext);
  auto plain = decrypt_aes_gcm(*cipher, std::span(*stored).first(12), std::span(*stored).subspan(12));
  if (!plain) return detail::fail(PersistenceErrorKind::InvalidCiphertext);
  return std::move(*plain);
}

std::expected<SmtpSettings, SmtpSettingsError> save_smtp_settings(const MainDatabase& database,
                                                                  const SmtpSettingsUpdate& update) {
  auto current = read_smtp_settings(database);
  if (!current) return store_error(SmtpSettingsErrorKind::Persistence, std::move(current.error()));
  const std::string_view host = support::trim_white_space(update.host);
  if (host.empty()) return refuse("SMTP host is required");
  if (!valid_host(host)) return refuse("SMTP host contains an invalid character");
  if (update.port == 0) return refuse("SMTP port must be between 1 and 65535");
  const bool new_password = update.password && !update.password->empty();
  const std::string_view username = support::trim_white_space(update.username);
  if (update.auth_mode == SmtpAuthMode::UsernamePassword) {
    if (username.empty()) return refuse("SMTP username is required for username/password authentication");
    if (!new_password && (!current->password_configured || (!current->host.empty() && settings::trimmed_text_differs(update.host, current->host)))) {
      return refuse("SMTP password is required for username/password authentication");
    }
  }
  if (support::trim_white_space(update.sender_address).empty()) return refuse("SMTP sender address is required");
  auto sender = validate_email_address(update.sender_address);
  if (!sender) return refuse("SMTP sender address is invalid");

  std::optional<std::vector<std::uint8_t>> sealed;
  if (new_password) {
    auto cipher = get_application_cipher(database);
    if (!cipher) return store_error(SmtpSettingsErrorKind::Persistence, cipher.error());
    auto encrypted = encrypt_with_application_secret(*cipher, support::as_bytes(*update.password));
    if (!encrypted) return store_error(SmtpSettingsErrorKind::Persistence, encrypted.error());
    sealed = std::move(*encrypted);
  }
  {
    auto connection = open_main_database(database);
    if (!connection) return store_error(SmtpSettingsErrorKind::Database, std::move(connection.error()));
    auto transaction = Transaction::begin(*connection, TransactionMode::Deferred);
    if (!transaction) return store_error(SmtpSettingsErrorKind::Database, std::move(transaction.error()));
    auto upserted = detail::run_statement(
        *connection,
        "INSERT INTO smtp_settings (singleton, host, port, transport_security, auth_mode, username, "
        "password_ciphertext, sender_address) VALUES (1, ?1, ?2, ?3, ?4, ?5, NULL, ?6) ON CONFLICT(singleton) DO "
        "UPDATE SET host = ?1, port = ?2, transport_security = ?3, auth_mode = ?4, username = ?5, sender_address = ?6",
        host, static_cast<std::int64_t>(update.port), transport_word(update.transport_security),
        auth_word(update.auth_mode), username, *sender);
    if (!upserted) return store_error(SmtpSettingsErrorKind::Database, std::move(upserted.error()));
    if (update.auth_mode == SmtpAuthMode::None) {
      if (auto ok = detail::run_statement(*connection,
                                          "UPDATE smtp_settings SET password_ciphertext = NULL WHERE singleton = 1");
          !ok) {
        return store_error(SmtpSettingsErrorKind::Database, std::move(ok.error()));
      }
    } else if (sealed) {
      if (auto ok = detail::run_statement(
              *connection, "UPDATE smtp_settings SET password_ciphertext = ?1 WHERE singleton = 1", *sealed);
          !ok) {
        return store_error(SmtpSettingsErrorKind::Database, std::move(ok.error()));
      }
    }
    if (auto ok = commit_transaction(*transaction); !ok) {
      return store_error(SmtpSettingsErrorKind::Database, std::move(ok.error()));
    }
  }
  auto saved = read_smtp_settings(database);
  if (!saved) return store_error(SmtpSettingsErrorKind::Persistence, std::move(saved.error()));
  return std::move(*saved);
}

}  // namespace brellix::persistence
