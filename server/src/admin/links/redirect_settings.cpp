#include "admin/links/redirect_settings.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "links/store/link_settings.h"
#include "settings/store/family_fingerprint.h"

namespace brellix::admin {

nlohmann::json build_redirect_document(const settings::LinkSettings& settings) {
  return nlohmann::json{{"redirectEnabled", settings.redirect_enabled}, {"redirectPorts", settings.meta_ports}};
}

std::uint64_t redirect_document_revision(const settings::LinkSettings& settings) {
  return settings::family_document_fingerprint(build_redirect_document(settings));
}

std::optional<std::vector<std::uint16_t>> normalize_redirect_ports(std::span<const std::uint16_t> ports) {
  std::vector<std::uint16_t> kept;
  kept.reserve(ports.size());
  for (std::uint16_t port : ports) {
    if (port == 0) return std::nullopt;
    if (std::find(kept.begin(), kept.end(), port) == kept.end()) kept.push_back(port);
  }
  return kept;
}

RedirectStoreAnswer store_redirect_settings(const links::LinkedServerRepository& repository, bool redirect_enabled,
                                            std::span<const std::uint16_t> redirect_ports, std::uint64_t revision) {
  auto connection = persistence::open_main_database(repository.database);
  if (!connection) return RedirectStorageError{links::LinkedServerError::from(std::move(connection.error()))};
  // The check and the save share one write transaction: two replacements
  // sent with the same revision cannot both pass the check.
  auto transaction = persistence::Transaction::begin(*connection, persistence::TransactionMode::Immediate);
  if (!transaction) return RedirectStorageError{links::LinkedServerError::from(std::move(transaction.error()))};
  auto loaded = links::load_link_settings(*connection);
  if (!loaded) return RedirectStorageError{std::move(loaded.error())};
  if (redirect_document_revision(*loaded) != revision) return RedirectRevisionConflict{};
  auto ports = normalize_redirect_ports(redirect_ports);
  if (!ports) return RedirectInvalidPorts{};
  settings::LinkSettings stored = *loaded;
  stored.redirect_enabled = redirect_enabled;
  stored.meta_ports = std::move(*ports);
  if (auto saved = links::save_link_settings(*connection, stored); !saved) {
    return RedirectStorageError{std::move(saved.error())};
  }
  if (auto committed = persistence::commit_transaction(*transaction); !committed) {
    return RedirectStorageError{links::LinkedServerError::from(std::move(committed.error()))};
  }
  links::publish_link_settings(repository, *connection, stored);
  return RedirectSaved{std::move(stored)};
}

}  // namespace brellix::admin
