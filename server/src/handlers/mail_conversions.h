// Small conversions that other subsystems call: the transport settings and
// the checked addresses of an outgoing mail, and the URL-safe base64 texts
// that the dynamic-DNS service sends.
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::handlers {

enum class MailConversionError : std::uint8_t {
  HostEmpty = 0,
  UserNameEmpty = 1,
  PasswordMissing = 2,
  SenderInvalid = 3,
  RecipientInvalid = 4,
};
// "mail host is empty", ...
std::string_view describe(MailConversionError error);

struct MailTransportSettings {
  std::string host;
  // The user name while authentication is on.
  std::optional<std::string> credentials;
  std::chrono::seconds timeout{30};
  std::uint16_t port = 0;
  bool tls = false;
  // As stored with the SMTP settings: 0 none, 1 STARTTLS, 2 implicit TLS.
  std::uint8_t security = 0;
};

std::expected<MailTransportSettings, MailConversionError> build_mail_transport_settings(
    std::string_view host, std::uint16_t port, std::uint8_t security, bool authentication, std::string_view user_name,
    bool password_present);

struct MailEnvelope {
  std::string sender;
  std::string recipient;
};

std::expected<MailEnvelope, MailConversionError> build_mail_envelope(std::string_view sender,
                                                                     std::string_view recipient);

// Every trailing "=" removed, then the URL-safe alphabet without padding.
enum class UrlSafeTextError : std::uint8_t { NotDecodable = 2 };
std::expected<std::vector<std::uint8_t>, UrlSafeTextError> decode_url_safe_base64_text(std::string_view text);

}  // namespace brellix::handlers
