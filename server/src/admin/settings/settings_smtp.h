// The SMTP settings page: GET answers the stored settings (never the
// password, only whether one is stored); PUT stores a new set, an empty
// password keeping the stored one, and records an admin.smtp.update audit
// row. POST .../test tries a set of settings without storing them: it
// greets the server and answers {"outcome": n} (the mail outcome's number),
// recording an admin.smtp.test audit row; settings no mail could go out
// with (a blank host; with authentication on, a blank user name or no
// password) get 400 invalid_smtp_settings instead. The transport is built
// as the mail senders build theirs. Store and network work run on the
// blocking pool.
#pragma once

#include <optional>
#include <string_view>

#include "admin/documents/reader.h"
#include "admin/http/router.h"
#include "persistence/accounts/smtp_settings.h"
#include "persistence/main_database.h"
#include "runtime/scheduler.h"

namespace brellix::admin {

inline constexpr std::string_view kSmtpSettingsPath = "/api/v1/admin/settings/smtp";
inline constexpr std::string_view kSmtpTestPath = "/api/v1/admin/settings/smtp/test";

extern const documents::DocumentSpec kSmtpSettingsDocument;

// "none", "STARTTLS", "implicit TLS"; "none", "username/password".
std::string_view smtp_transport_security_word(persistence::SmtpTransportSecurity security);
std::optional<persistence::SmtpTransportSecurity> parse_smtp_transport_security(std::string_view word);
std::string_view smtp_auth_mode_word(persistence::SmtpAuthMode mode);
std::optional<persistence::SmtpAuthMode> parse_smtp_auth_mode(std::string_view word);

// kept alive by: the blocking pool outlives the router (both the server's)
http::Router smtp_settings_routes(persistence::MainDatabase database, runtime::BlockingPool& pool);

}  // namespace brellix::admin
