#include "admin_https/store.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "observability/event_line.h"
#include "open_nap_tls/sealed_text.h"
#include "open_nap_tls/self_signed.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/runtime_document_access.h"
#include "settings/json_text.h"
#include "support/unicode.h"

namespace brellix::admin_https {
namespace {

using nlohmann::json;

std::int64_t saturating_add(std::int64_t base, std::int64_t delta) {
  if (base > std::numeric_limits<std::int64_t>::max() - delta) return std::numeric_limits<std::int64_t>::max();
  return base + delta;
}

json certificate_value(const settings::StoredCertificate& certificate) {
  return json{{"host", certificate.host},         {"fingerprint", certificate.fingerprint},
              {"notAfter", certificate.not_after}, {"receivedAt", certificate.received_at},
              {"chain", certificate.chain},        {"key", certificate.key}};
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json result_value(const std::optional<settings::StoredResult>& result) {
  if (!result) return nullptr;
  return json{{"code", result->code}, {"at", result->at}};
}

json state_value(const settings::Stored& state) {
  json hosts = json::array();
  for (const auto& host : state.hosts) {
    json remote = nullptr;
    if (host.remote) {
      remote = json{{"status", host.remote->status}, {"error", optional_text(host.remote->error)}, {"at", host.remote->at}};
    }
    hosts.push_back(json{{"host", host.host},
                         {"certificate", host.certificate ? certificate_value(*host.certificate) : json(nullptr)},
                         {"remote", std::move(remote)},
                         {"lastResult", result_value(host.last_result)}});
  }
  json remote = nullptr;
  if (state.remote) {
    remote = json{{"host", state.remote->host},
                  {"status", state.remote->status},
                  {"error", optional_text(state.remote->error)},
                  {"at", state.remote->at}};
  }
  return json{{"enabled", state.enabled},
              {"certificate", state.certificate ? certificate_value(*state.certificate) : json(nullptr)},
              {"remote", std::move(remote)},
              {"hosts", std::move(hosts)},
              {"lastResult", result_value(state.last_result)},
              {"lastCheckAt", state.last_check_at},
              {"applyNotBefore", state.apply_not_before ? json(*state.apply_not_before) : json(nullptr)},
              {"requests", state.requests}};
}

}  // namespace

namespace {

StoreResult<std::optional<std::string>> read_value(persistence::Connection& connection) {
  auto text = persistence::read_section_text(connection, kAdminHttpsSection);
  if (!text) return std::unexpected(AdminHttpsStoreError::Database);
  return std::move(*text);
}

StoreResult<settings::Stored> parse_state(const std::optional<std::string>& text) {
  if (!text) return settings::Stored{};
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(AdminHttpsStoreError::NotJson);
  // Read from the parsed value, whose failures carry the document's own
  // words; then from the text itself, where a key given twice is still seen.
  auto state = settings::deserialize_stored_value(value);
  if (state) {
    if (auto strict = settings::deserialize_stored_text(*text); !strict) state = std::unexpected(strict.error());
  }
  if (!state) {
    // The reader's message alone: the line names no position in the text.
    observability::write_event_line("BRELLIX_ADMIN_HTTPS_UNREADABLE error={}", state.error().message);
    return std::unexpected(AdminHttpsStoreError::Unreadable);
  }
  migrate_older_keys(*state);
  return std::move(*state);
}

StoreResult<void> write_state(persistence::Connection& connection, const std::optional<std::string>& stored,
                              const settings::Stored& state) {
  if (!open_nap_tls::upsert_settings_section_value(connection, kAdminHttpsSection, write_admin_https_text(stored, state),
                                                   kAdminHttpsUpdatedBy)) {
    return std::unexpected(AdminHttpsStoreError::Database);
  }
  return {};
}

}  // namespace

StoreResult<std::optional<std::string>> read_admin_https_value(const persistence::MainDatabase& database) {
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(AdminHttpsStoreError::Database);
  return read_value(*connection);
}

StoreResult<settings::Stored> load_admin_https_state(const persistence::MainDatabase& database) {
  auto text = read_admin_https_value(database);
  if (!text) return std::unexpected(text.error());
  return parse_state(*text);
}

StoreResult<settings::Stored> update_admin_https_state(const persistence::MainDatabase& database,
                                                       const std::function<void(settings::Stored&)>& change) {
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(AdminHttpsStoreError::Database);
  auto stored = read_value(*connection);
  if (!stored) return std::unexpected(stored.error());
  auto state = parse_state(*stored);
  if (!state) return std::unexpected(state.error());
  change(*state);
  if (auto written = write_state(*connection, *stored, *state); !written) return std::unexpected(written.error());
  return std::move(*state);
}

void migrate_older_keys(settings::Stored& state) {
  if (state.certificate) {
    auto certificate = std::move(*state.certificate);
    state.certificate.reset();
    auto& entry = host_entry(state, certificate.host);
    if (!entry.certificate) entry.certificate = std::move(certificate);
  }
  if (state.remote) {
    auto remote = std::move(*state.remote);
    state.remote.reset();
    auto& entry = host_entry(state, remote.host);
    if (!entry.remote) entry.remote = settings::StoredRemoteState{remote.status, remote.error, remote.at};
  }
}

std::string write_admin_https_text(const std::optional<std::string>& stored, const settings::Stored& state) {
  json written = state_value(state);
  written["certificate"] = nullptr;
  written["remote"] = nullptr;
  if (stored) {
    json base = json::parse(*stored, nullptr, false);
    if (!base.is_discarded() && base.is_object()) {
      for (auto& [key, value] : written.items()) base[key] = value;
      return base.dump();
    }
  }
  return written.dump();
}

settings::StoredHost& host_entry(settings::Stored& state, std::string_view host) {
  for (auto& entry : state.hosts) {
    if (entry.host == host) return entry;
  }
  state.hosts.push_back(settings::StoredHost{std::string(host), std::nullopt, std::nullopt, std::nullopt});
  return state.hosts.back();
}

std::optional<std::int64_t> next_check_at(const settings::Stored& state) {
  if (!state.enabled) return std::nullopt;
  if (state.last_check_at == 0) return 0;
  if (state.last_result) {
    const auto& word = state.last_result->code;
    if (word == "suspended" || word == "invalid_certificate" || word == "storage_failed" ||
        word == "pellar_bad_credentials" || word == "pellar_rejected" || word == "pellar_unavailable") {
      return saturating_add(state.last_check_at, 86'400);
    }
    if (word == "pellar_rate_limited" || word == "pellar_unreachable") return saturating_add(state.last_check_at, 3600);
  }
  for (const auto& host : state.hosts) {
    if (host.remote && (host.remote->status == "pending" || host.remote->status == "failed")) {
      return saturating_add(state.last_check_at, 60);
    }
  }
  return saturating_add(state.last_check_at, 86'400);
}

StoreResult<persistence::ApplicationCipher> admin_https_cipher(const persistence::MainDatabase& database) {
  auto cipher = persistence::get_application_cipher(database);
  if (!cipher) return std::unexpected(AdminHttpsStoreError::Secret);
  return std::move(*cipher);
}

StoreResult<std::string> seal_admin_https_secret(const persistence::ApplicationCipher& cipher, std::string_view text) {
  auto sealed = open_nap_tls::seal_text(
      cipher, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!sealed) return std::unexpected(AdminHttpsStoreError::Secret);
  return std::move(*sealed);
}

StoreResult<std::string> open_admin_https_secret(const persistence::ApplicationCipher& cipher, std::string_view sealed) {
  auto plain = open_nap_tls::open_sealed_text(cipher, sealed);
  if (!plain) return std::unexpected(AdminHttpsStoreError::Secret);
  std::string text(plain->begin(), plain->end());
  std::fill(plain->begin(), plain->end(), std::uint8_t{0});
  if (!support::is_valid_utf8(text)) return std::unexpected(AdminHttpsStoreError::Secret);
  return text;
}

}  // namespace brellix::admin_https
