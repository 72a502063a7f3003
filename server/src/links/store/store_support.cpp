#include "links/store/store_support.h"

namespace brellix::links {

namespace {

LinkedServerError invalid_stored() { return LinkedServerError::of(LinkedServerErrorKind::InvalidStored); }

}  // namespace

LinkedServerResult<LinkTarget> read_link_target(const persistence::Statement& statement,
                                                const StoredTargetColumns& columns, bool exact_hostname) {
  auto hostname = statement.column_text(columns.hostname);
  auto port = statement.column_int64(columns.port);
  auto lan = statement.column_optional_text(columns.lan_override_ip);
  auto compression = statement.column_text(columns.compression_mode);
  auto auto_reconnect = statement.column_int64(columns.auto_reconnect);
  auto reconnect_seconds = statement.column_int64(columns.reconnect_seconds);
  auto redirect = statement.column_int64(columns.redirect_target);
  auto auth = statement.column_text(columns.auth_mode);
  if (!hostname) return std::unexpected(storage_error(std::move(hostname.error())));
  if (!port) return std::unexpected(storage_error(std::move(port.error())));
  if (!lan) return std::unexpected(storage_error(std::move(lan.error())));
  if (!compression) return std::unexpected(storage_error(std::move(compression.error())));
  if (!auto_reconnect) return std::unexpected(storage_error(std::move(auto_reconnect.error())));
  if (!reconnect_seconds) return std::unexpected(storage_error(std::move(reconnect_seconds.error())));
  if (!redirect) return std::unexpected(storage_error(std::move(redirect.error())));
  if (!auth) return std::unexpected(storage_error(std::move(auth.error())));

  auto normalized = normalize_link_hostname(*hostname);
  if (!normalized || (exact_hostname && *normalized != *hostname)) return std::unexpected(invalid_stored());
  if (*port < 1 || *port > 65535) return std::unexpected(invalid_stored());
  auto checked_lan = check_stored_lan_override_ip(*lan);
  if (!checked_lan) return std::unexpected(checked_lan.error());
  auto compression_mode = parse_compression_mode(*compression);
  auto auth_mode = parse_auth_mode(*auth);
  const auto flag = [](std::int64_t value) { return value == 0 || value == 1; };
  if (!compression_mode || !auth_mode || !flag(*auto_reconnect) || !flag(*redirect) || *reconnect_seconds < 1) {
    return std::unexpected(invalid_stored());
  }
  LinkTarget target;
  target.hostname = std::move(*normalized);
  target.lan_override_ip = std::move(*checked_lan);
  target.port = static_cast<std::uint16_t>(*port);
  target.key = link_endpoint_key(target.hostname, target.port);
  target.reconnect_interval = std::chrono::seconds(*reconnect_seconds);
  target.auth_mode = *auth_mode;
  target.auto_reconnect = *auto_reconnect == 1;
  target.redirect_target = *redirect == 1;
  target.compression_mode = *compression_mode;
  return target;
}

std::optional<WipedBytes> decrypt_stored_password(const persistence::ApplicationCipher& cipher,
                                                  std::span<const std::uint8_t> stored) {
  if (stored.size() < 12) return std::nullopt;
  auto clear = persistence::decrypt_aes_gcm(cipher, stored.first(12), stored.subspan(12));
  if (!clear) return std::nullopt;
  return WipedBytes(std::move(*clear));
}

}  // namespace brellix::links
