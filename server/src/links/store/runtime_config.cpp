#include "links/store/runtime_config.h"

#include "links/store/link_settings.h"
#include "links/store/store_support.h"

namespace brellix::links {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

struct EnabledRow {
  std::vector<std::uint8_t> password;
  std::vector<std::uint8_t> remote_password;
  LinkTarget target;
};

}  // namespace

LinkedServerResult<LinkRuntimeConfig> load_link_runtime_config(const LinkedServerRepository& repo) {
  auto cipher = persistence::get_application_cipher(repo.database);
  if (!cipher) return std::unexpected(LinkedServerError::from(std::move(cipher.error())));
  auto connection = persistence::open_main_database(repo.database);
  if (!connection) return std::unexpected(LinkedServerError::from(std::move(connection.error())));
  auto statement = connection->prepare(
      "SELECT hostname, port, password_ciphertext, lan_override_ip, compression_mode, auto_reconnect, "
      "reconnect_seconds, redirect_target, remote_password_ciphertext, auth_mode FROM linked_servers "
      "WHERE enabled = 1 ORDER BY hostname COLLATE NOCASE, port");
  if (!statement) return std::unexpected(storage_error(std::move(statement.error())));

  // Every row is read before any is checked: a read error is Storage, the
  // first row failing a check is InvalidStored.
  struct RawRow {
    std::vector<std::uint8_t> password;
    std::vector<std::uint8_t> remote_password;
    LinkedServerResult<LinkTarget> target;
  };
  std::vector<RawRow> rows;
  const StoredTargetColumns columns{0, 1, 3, 4, 5, 6, 7, 9};
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(storage_error(std::move(row.error())));
    if (!*row) break;
    auto password = statement->column_blob(2);
    auto remote = statement->column_blob(8);
    if (!password) return std::unexpected(storage_error(std::move(password.error())));
    if (!remote) return std::unexpected(storage_error(std::move(remote.error())));
    auto target = read_link_target(*statement, columns, true);
    // A column of the wrong type is a read error: Storage before any check.
    if (!target && target.error().is(LinkedServerErrorKind::Storage)) return std::unexpected(std::move(target.error()));
    rows.push_back(RawRow{std::move(*password), std::move(*remote), std::move(target)});
  }
  statement = persistence::Statement();

  LinkRuntimeConfig config;
  auto passwords = std::make_shared<LinkPasswords>();
  for (auto& row : rows) {
    if (!row.target) return std::unexpected(LinkedServerError::of(LinkedServerErrorKind::InvalidStored));
    auto password = decrypt_stored_password(*cipher, row.password);
    if (!password) return std::unexpected(LinkedServerError::of(LinkedServerErrorKind::InvalidStored));
    auto remote = decrypt_stored_password(*cipher, row.remote_password);
    if (!remote) return std::unexpected(LinkedServerError::of(LinkedServerErrorKind::InvalidStored));
    LinkTarget& target = *row.target;
    config.endpoints[HostPortKey{ascii_lower(target.hostname), target.port}] =
        LinkEndpoint{target.key, target.hostname, target.port, target.redirect_target, target.auth_mode,
                     target.compression_mode};
    const HostPortKey host_port{target.hostname, target.port};
    passwords->link_passwords[host_port] = std::move(*password);
    passwords->remote_passwords[host_port] = std::move(*remote);
    config.keys.push_back(target.key);
    config.targets.push_back(std::move(target));
  }
  auto settings = load_link_settings(*connection);
  if (!settings) return std::unexpected(std::move(settings.error()));
  config.settings = std::move(*settings);
  config.passwords = std::move(passwords);
  return config;
}

std::optional<LinkEndpoint> find_link_target(const LinkedServerRepository& repo, std::string_view hostname,
                                             std::uint16_t port) {
  auto found = find_linked_server(repo, std::string(hostname) + ":" + std::to_string(port));
  if (!found || !*found) return std::nullopt;
  const LinkTarget& target = **found;
  // The lookup trims and matches the host ignoring case: the row must be
  // this very endpoint.
  if (target.hostname.size() != hostname.size() || ascii_lower(target.hostname) != ascii_lower(hostname) ||
      target.port != port) {
    return std::nullopt;
  }
  return LinkEndpoint{target.key, target.hostname, target.port, target.redirect_target, target.auth_mode,
                      target.compression_mode};
}

std::optional<WipedBytes> link_password(const LinkedServerRepository& repo, std::string_view hostname,
                                        std::uint16_t port) {
  return load_link_password(repo, false, hostname, port);
}

std::optional<WipedBytes> remote_link_password(const LinkedServerRepository& repo, std::string_view hostname,
                                               std::uint16_t port) {
  return load_link_password(repo, true, hostname, port);
}

namespace {

class RepositoryLinkPasswords final : public LinkPasswordSource {
 public:
  explicit RepositoryLinkPasswords(LinkedServerRepository repo) : repo_(std::move(repo)) {}
  std::optional<WipedBytes> link_password(std::string_view hostname, std::uint16_t port) const override {
    return links::link_password(repo_, hostname, port);
  }
  std::optional<WipedBytes> remote_link_password(std::string_view hostname, std::uint16_t port) const override {
    return links::remote_link_password(repo_, hostname, port);
  }

 private:
  LinkedServerRepository repo_;
};

}  // namespace

std::shared_ptr<LinkPasswordSource> make_link_password_source(LinkedServerRepository repo) {
  return std::make_shared<RepositoryLinkPasswords>(std::move(repo));
}

}  // namespace brellix::links
