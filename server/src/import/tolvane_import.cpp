#include "import/tolvane_import.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <set>
#include <variant>

#include "channels/channel_store.h"
#include "import/tolvane_request.h"
#include "links/store/linked_servers.h"
#include "observability/audit.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/account_rows.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/ban_masks.h"
#include "persistence/accounts/link_accounts.h"
#include "persistence/accounts/passwords.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/backup_generations.h"
#include "persistence/migrations.h"
#include "points/accounts/point_accounts.h"
#include "settings/store/auth_revision_clock.h"
#include "settings/store/snapshot_load.h"
#include "support/crypto.h"
#include "support/text_codec.h"
#include "support/unicode.h"

namespace brellix::import {

namespace {

using Issue = std::unexpected<ImportIssue>;
using persistence::PersistenceError;
using persistence::PersistenceErrorKind;

Issue wrapped(ImportErrorKind kind, std::string cause) {
  ImportError error{kind};
  error.causes.push_back(std::move(cause));
  return Issue(ImportIssue::wrap(std::move(error)));
}
Issue database_failure(const PersistenceError& error) {
  return wrapped(ImportErrorKind::TargetDatabase, persistence::describe(error));
}
Issue database_failure(PersistenceErrorKind kind) { return database_failure(PersistenceError::of(kind)); }
Issue changed() { return Issue(ImportIssue::of(ImportIssueKind::Changed)); }

bool is_storable_credential(std::string_view text) {
  if (text.empty() || text.size() > 1024) return false;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto code = support::next_code_point(text, offset);
    if (!code || *code < 0x20 || (*code >= 0x7F && *code <= 0x9F)) return false;
  }
  return true;
}

std::expected<std::array<std::uint8_t, 16>, ImportIssue> new_uuid() {
  auto id = persistence::new_account_id();
  if (!id) return database_failure(id.error());
  return *id;
}

std::string unusable_credential() {
  std::array<std::uint8_t, 16> id{};
  (void)support::fill_random(id);
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return "unusable-" + support::hex_encode(id);
}

std::int64_t ipv4_integer(const std::array<std::uint8_t, 4>& address) {
  return static_cast<std::int64_t>(address[0]) + 256 * static_cast<std::int64_t>(address[1]) +
         65536 * static_cast<std::int64_t>(address[2]) + 16777216 * static_cast<std::int64_t>(address[3]);
}

// Binds each value in order from ?1 to the statement and runs it; the
// number of changed rows.
template <typename... Values>
persistence::PersistenceResult<std::int64_t> run_prepared(persistence::Statement& statement, const Values&... values) {
  statement.reset();
  int index = 0;
  persistence::SqliteResult<void> bound{};
  const auto bind_one = [&](const auto& value) {
    if (!bound) return;
    ++index;
    using T = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      bound = statement.bind_null(index);
    } else if constexpr (std::is_integral_v<T>) {
      bound = statement.bind(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>> || std::is_same_v<T, std::array<std::uint8_t, 16>>) {
      bound = statement.bind_blob(index, std::span<const std::uint8_t>(value.data(), value.size()));
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      bound = value ? statement.bind_text(index, *value) : statement.bind_null(index);
    } else {
      bound = statement.bind_text(index, std::string_view(value));
    }
  };
  (bind_one(values), ...);
  if (!bound) return std::unexpected(PersistenceError::from(bound.error()));
  return persistence::lift(statement.run());
}

// The statements of one transaction, each prepared once. Belongs to the
// writer's thread, with the connection it prepares on.
class StatementCache {
 public:
  explicit StatementCache(persistence::Connection& connection) : connection_(connection) {}
  persistence::PersistenceResult<persistence::Statement*> get(std::string_view sql) {
    auto found = statements_.find(sql);
    if (found == statements_.end()) {
      auto prepared = persistence::lift(connection_.prepare(sql));
      if (!prepared) return std::unexpected(prepared.error());
      found = statements_.emplace(std::string(sql), std::move(*prepared)).first;
    }
    return &found->second;
  }
  template <typename... Values>
  persistence::PersistenceResult<std::int64_t> run(std::string_view sql, const Values&... values) {
    auto statement = get(sql);
    if (!statement) return std::unexpected(statement.error());
    return run_prepared(**statement, values...);
  }

 private:
  persistence::Connection& connection_;
  std::map<std::string, persistence::Statement, std::less<>> statements_;
};

persistence::PersistenceResult<bool> exists(persistence::Connection& connection, std::string_view sql,
                                            std::string_view first, std::variant<std::string_view, std::int64_t> second) {
  auto statement = persistence::lift(connection.prepare(sql));
  if (!statement) return std::unexpected(statement.error());
  auto bound = statement->bind_text(1, first);
  if (bound) {
    bound = std::holds_alternative<std::int64_t>(second) ? statement->bind(2, std::get<std::int64_t>(second))
                                                          : statement->bind_text(2, std::get<std::string_view>(second));
  }
  if (!bound) return std::unexpected(PersistenceError::from(bound.error()));
  auto row = persistence::lift(statement->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  return persistence::lift(statement->column_truth(0));
}

std::expected<void, ImportIssue> write_users(persistence::Transaction& transaction,
                                             const persistence::ApplicationCipher& cipher,
                                             const SelectedSource& source, const UsersPlan& plan,
                                             const PreparedPasswords& passwords) {
  auto& connection = transaction.connection();
  StatementCache statements(connection);
  std::vector<std::pair<std::string, std::string>> overwritten;  // key, stored name
  for (const auto position : plan.accepted) {
    const auto& record = source.users->records.at(position);
    const auto prepared = passwords.find(record.line);
    if (prepared == passwords.end()) return changed();
    if (record.level > 5) return database_failure(PersistenceErrorKind::InvalidStoredAccount);
    const bool cleared = plan.cleared_leech_lines.contains(record.line);
    // The same bound as every account write: a later "last_seen + 1" must
    // stay an integer.
    const std::int64_t last_seen = cleared ? 0 : std::min(record.last_seen, persistence::kMaxLinkLastSeen);
    const std::int64_t last_ipv4 = cleared ? 0 : ipv4_integer(record.last_address);
    if (auto valid = persistence::validate_account_name(record.name, true); !valid) return database_failure(valid.error());
    if (!is_storable_credential(prepared->second.stored)) return database_failure(PersistenceErrorKind::InvalidPassword);
    const auto key = persistence::derive_username_key(record.name);
    auto ciphertext = persistence::encrypt_with_application_secret(cipher, support::as_bytes(prepared->second.stored));
    if (!ciphertext) return database_failure(ciphertext.error());
    auto lookup = statements.get(
        "SELECT users.id, users.username, registration_presence.present FROM users JOIN registration_presence ON "
        "registration_presence.user_id = users.id WHERE users.username_key = ?1");
    if (!lookup) return database_failure(lookup.error());
    (*lookup)->reset();
    if (auto bound = (*lookup)->bind_text(1, key); !bound) {
      return database_failure(PersistenceError::from(bound.error()));
    }
    auto found = persistence::lift((*lookup)->step());
    if (!found) return database_failure(found.error());
    if (!*found) {
      auto id = new_uuid();
      if (!id) return std::unexpected(id.error());
      const std::string_view by = "tolvane-import";
      auto written = statements.run(
                         "INSERT INTO users (id, username, username_key, username_key_version, password_hash, "
                         "password_kind, level, enabled, created_at, updated_at, created_by) VALUES (?1, ?2, ?3, ?4, "
                         "?5, 'normal', ?6, 1, unixepoch(), unixepoch(), ?7)",
                         *id, record.name, key, 1, prepared->second.hash, record.level, by);
      if (written) {
        written = statements.run("INSERT INTO user_state (user_id, generic_wallop_preference) VALUES (?1, 'visible')", *id);
      }
      if (written) {
        written = statements.run(
                      "INSERT INTO user_link_sync (user_id, password_ciphertext, credential_encoding, downloads, "
                      "uploads, last_ipv4, last_seen, state_bits, created, created_by, last_set_by) VALUES (?1, ?2, "
                      "'slavanap_encoded', ?3, ?4, ?5, ?6, ?7, unixepoch(), ?8, ?8)",
                      *id, *ciphertext, record.downloads, record.uploads, last_ipv4, last_seen, record.state_bits, by);
      }
      if (written) written = statements.run("INSERT INTO registration_presence (user_id, present) VALUES (?1, 1)", *id);
      if (!written) return database_failure(written.error());
      if (record.points) {
        auto points = statements.run(
                          "INSERT INTO point_accounts (user_id, balance, updated_at) VALUES (?1, ?2, "
                          "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
                          *id, *record.points);
        if (!points) return database_failure(points.error());
      } else if (auto created = points::create_point_account(connection, *id); !created) {
        return database_failure(PersistenceErrorKind::PointInitialization);
      }
      continue;
    }
    auto id = persistence::lift((*lookup)->column_blob(0));
    auto stored_name = persistence::lift((*lookup)->column_text(1));
    auto present = persistence::lift((*lookup)->column_truth(2));
    if (!id || !stored_name || !present) return database_failure(PersistenceErrorKind::InvalidStoredAccount);
    if (id->size() != 16) return database_failure(PersistenceErrorKind::InvalidStoredAccount);
    const std::vector<std::uint8_t> account(*id);
    (*lookup)->reset();
    if (*present) {
      overwritten.emplace_back(key, *stored_name);
    } else {
      auto reset = persistence::reset_account_for_reregistration(transaction, account, "tolvane-import");
      if (!reset) return database_failure(reset.error());
      auto back = statements.run("UPDATE registration_presence SET present = 1 WHERE user_id = ?1", account);
      if (!back) return database_failure(back.error());
    }
    auto user = statements.run(
                    "UPDATE users SET username = ?2, password_hash = ?3, password_kind = 'normal', level = ?4, "
                    "updated_at = unixepoch() WHERE id = ?1",
                    account, record.name, prepared->second.hash, record.level);
    if (!user) return database_failure(user.error());
    if (*user != 1) return database_failure(PersistenceErrorKind::InvalidStoredAccount);
    auto sync = statements.run(
                    "UPDATE user_link_sync SET password_ciphertext = ?2, credential_encoding = 'slavanap_encoded', "
                    "downloads = ?3, uploads = ?4, last_ipv4 = ?5, last_seen = ?6, state_bits = ?7, last_set_by = ?8 "
                    "WHERE user_id = ?1",
                    account, *ciphertext, record.downloads, record.uploads, last_ipv4, last_seen, record.state_bits,
                    std::string_view("tolvane-import"));
    if (!sync) return database_failure(sync.error());
    if (*sync != 1) return database_failure(PersistenceErrorKind::InvalidStoredAccount);
    if (record.points) {
      auto points = statements.run(
                        "UPDATE point_accounts SET balance = ?2, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
                        "WHERE user_id = ?1",
                        account, *record.points);
      if (!points) return database_failure(points.error());
      if (*points != 1) return database_failure(PersistenceErrorKind::InvalidStoredAccount);
    }
    auto pending = statements.run("DELETE FROM password_reissue_pending WHERE user_id = ?1", account);
    if (!pending) return database_failure(pending.error());
  }
  std::sort(overwritten.begin(), overwritten.end());
  if (overwritten.size() != plan.overwritten.size()) return changed();
  for (std::size_t i = 0; i < overwritten.size(); ++i) {
    if (overwritten[i].second != plan.overwritten[i].name) return changed();
  }
  return {};
}

std::expected<void, ImportIssue> write_bans(persistence::Connection& connection, const SelectedSource& source,
                                            const MergePlan& plan) {
  using persistence::BanSide;
  // The keys the table holds, read once: the DELETE by key scans the whole
  // table (no index covers its expressions), so it runs only for a key that
  // is there. Keys written here join the set.
  StatementCache statements(connection);
  auto present = load_target_ban_keys(connection);
  if (!present) return database_failure(present.error());
  std::set<std::string> replaced;
  for (const auto& ban : source.bans->bans) {
    if (!persistence::has_valid_sync_times({ban.banned_at, ban.expires_at, ban.last_attempt, ban.tries})) {
      return database_failure(PersistenceErrorKind::InvalidAccountInput);
    }
    const auto user_key = persistence::normalize_ban_key(ban.username, BanSide::Name);
    const auto address_key = persistence::normalize_ban_key(ban.ip_address, BanSide::Address);
    if (user_key == "*" && address_key == "*") return database_failure(PersistenceErrorKind::InvalidAccountInput);
    const auto key = user_key + "!" + address_key;
    if (present->contains(key)) {
      auto removed = statements.run(
                         "DELETE FROM ban_entries WHERE lower(COALESCE(username, '*')) = ?1 AND "
                         "lower(COALESCE(ip_address, '*')) = ?2",
                         user_key, address_key);
      if (!removed) return database_failure(removed.error());
      if (*removed > 0) replaced.insert(key);
    }
    present->insert(key);
    auto id = new_uuid();
    if (!id) return std::unexpected(id.error());
    auto banned_at = persistence::unix_seconds_to_utc_text(ban.banned_at);
    if (!banned_at) return database_failure(banned_at.error());
    std::optional<std::string> expires_at;
    if (ban.expires_at != 0) {
      auto text = persistence::unix_seconds_to_utc_text(ban.expires_at);
      if (!text) return database_failure(text.error());
      expires_at = std::move(*text);
    }
    auto entry = statements.run(
                     "INSERT INTO ban_entries (id, username, ip_address, banned_at_utc, expires_at_utc, reason) VALUES "
                     "(?1, ?2, ?3, ?4, ?5, ?6)",
                     *id, user_key, address_key, *banned_at, expires_at, ban.reason.empty() ? std::string("n/a") : ban.reason);
    if (!entry) return database_failure(entry.error());
    auto sync = statements.run(
                    "INSERT INTO ban_link_sync (ban_id, admin, banned_at, expires_at, last_attempt, using_value, tries) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                    *id, ban.admin.empty() ? std::string("?") : ban.admin, ban.banned_at, ban.expires_at,
                    ban.last_attempt, ban.using_value.value_or(std::string()), ban.tries);
    if (!sync) return database_failure(sync.error());
  }
  if (!std::equal(replaced.begin(), replaced.end(), plan.overwritten.begin(), plan.overwritten.end())) return changed();
  return {};
}

std::expected<void, ImportIssue> write_links(persistence::Connection& connection,
                                             const persistence::ApplicationCipher& cipher,
                                             const SelectedSource& source, const MergePlan& plan) {
  const auto failed = [](std::string cause) { return wrapped(ImportErrorKind::TargetLinkSettings, std::move(cause)); };
  const std::string invalid(links::describe(links::LinkedServerError::of(links::LinkedServerErrorKind::InvalidInput)));
  StatementCache statements(connection);
  std::set<std::string> overwritten;
  for (const auto& server : *source.links) {
    auto host = links::normalize_link_hostname(server.host);
    if (!host || server.port == 0 || server.my_password.empty() || server.my_password.size() > 1024 ||
        server.remote_password.empty() || server.remote_password.size() > 1024) {
      return failed(invalid);
    }
    std::optional<std::string> forced;
    if (server.forced_ip) forced = format_ipv4(*server.forced_ip);
    auto lan = links::parse_lan_override_ip(forced ? std::optional<std::string_view>(*forced) : std::nullopt);
    if (!lan) return failed(invalid);
    const std::int64_t reconnect = server.relink_seconds ? *server.relink_seconds : 60;
    if (reconnect < 1) return failed(invalid);
    if (auto peer = links::ensure_not_guild_peer(connection, *host); !peer) {
      return failed(std::string(links::describe(peer.error())));
    }
    auto mine = persistence::encrypt_with_application_secret(cipher, support::as_bytes(server.my_password));
    auto theirs = persistence::encrypt_with_application_secret(cipher, support::as_bytes(server.remote_password));
    if (!mine || !theirs) return failed(std::string(links::describe(links::LinkedServerError::of(links::LinkedServerErrorKind::Storage))));
    auto present = exists(connection, "SELECT EXISTS(SELECT 1 FROM linked_servers WHERE hostname = ?1 AND port = ?2)",
                          *host, static_cast<std::int64_t>(server.port));
    if (!present) return failed(std::string(links::describe(links::LinkedServerError::of(links::LinkedServerErrorKind::Storage))));
    if (*present) overwritten.insert(links::linked_server_import_key(*host, server.port));
    auto written = statements.run(
        "INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext, remote_password_ciphertext, "
        "auth_mode, lan_override_ip, compression_mode, auto_reconnect, reconnect_seconds, redirect_target, comment, "
        "network_build) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) ON CONFLICT(hostname, port) DO "
        "UPDATE SET enabled = excluded.enabled, password_ciphertext = excluded.password_ciphertext, "
        "remote_password_ciphertext = excluded.remote_password_ciphertext, auth_mode = excluded.auth_mode, "
        "lan_override_ip = excluded.lan_override_ip, compression_mode = excluded.compression_mode, auto_reconnect = "
        "excluded.auto_reconnect, reconnect_seconds = excluded.reconnect_seconds, redirect_target = "
        "excluded.redirect_target, comment = excluded.comment, network_build = excluded.network_build",
        *host, server.port, 1, *mine, *theirs, std::string(server.authentication ? "password" : "resolve"), *lan,
        std::string(compression_name(server.compression)), server.relink_seconds ? 1 : 0, reconnect, 0, server.comment,
        std::string("18"));
    if (!written) return failed(std::string(links::describe(links::LinkedServerError::of(links::LinkedServerErrorKind::Storage))));
  }
  if (!std::equal(overwritten.begin(), overwritten.end(), plan.overwritten.begin(), plan.overwritten.end())) {
    return changed();
  }
  return {};
}

}  // namespace

std::expected<PreparedPasswords, ImportIssue> prepare_imported_passwords(const SelectedSource& source,
                                                                         const ImportPlan& plan,
                                                                         const HashProgress& progress) {
  PreparedPasswords passwords;
  if (!plan.users || !source.users) return passwords;
  const auto& accepted = plan.users->accepted;
  const std::size_t total = accepted.size();
  // Argon2id dominates an import: the credentials are hashed on a few
  // threads, each result kept at its user's position, so the first failure
  // in file order is the one reported.
  std::vector<std::string> credentials(total);
  for (std::size_t i = 0; i < total; ++i) {
    const auto& record = source.users->records.at(accepted[i]);
    credentials[i] = record.credential ? *record.credential : unusable_credential();
  }
  std::vector<std::optional<persistence::PersistenceResult<std::string>>> hashes(total);
  std::atomic<std::size_t> next{0};
  std::mutex progress_mutex;  // keeps the reported count rising
  std::uint64_t done = 0;
  const auto work = [&] {
    for (std::size_t i = next++; i < total; i = next++) {
      hashes[i] = is_storable_credential(credentials[i])
                      ? persistence::hash_password(credentials[i])
                      : persistence::PersistenceResult<std::string>(
                            std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidPassword)));
      std::lock_guard lock(progress_mutex);
      ++done;
      if (progress) progress(done, total);
    }
  };
  const std::size_t threads =
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), std::size_t{4}, total});
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(work);
    work();
  }
  for (std::size_t i = 0; i < total; ++i) {
    if (!*hashes[i]) {
      for (auto& credential : credentials) OPENSSL_cleanse(credential.data(), credential.size());
      return database_failure(hashes[i]->error());
    }
    passwords.emplace(source.users->records[accepted[i]].line,
                      PreparedPassword(std::move(credentials[i]), std::move(**hashes[i])));
  }
  return passwords;
}

std::string import_audit_details(const SelectedSource& source, const ImportPlan& plan, std::string_view backup_file) {
  using Json = nlohmann::json;
  Json details = Json::object();
  Json targets = Json::array();
  for (const auto target : plan.targets) targets.push_back(target_word(target));
  details["targets"] = std::move(targets);
  Json digests = Json::object();
  for (const auto& [name, digest] : source.digests) digests[name] = digest;
  details["fileSha256"] = std::move(digests);
  details["backupFile"] = backup_file;
  if (plan.settings) {
    details["settings"] = Json{{"overwritten", plan.settings->overwritten},
                               {"channelsToCreate", plan.settings->channels_to_create.size()},
                               {"warnings", plan.settings->warnings}};
  }
  if (plan.users && source.users) {
    Json users = Json::object();
    if (plan.users->layout) users["layout"] = layout_name(*plan.users->layout);
    users["imported"] = plan.users->accepted.size();
    users["added"] = plan.users->accepted.size() - plan.users->overwritten.size();
    users["overwritten"] = plan.users->overwritten.size();
    Json lines = Json::array();
    for (const auto& entry : plan.users->not_imported) lines.push_back(entry.line);
    users["notImportedLines"] = std::move(lines);
    users["passwordReissueLines"] = password_reissue_lines(plan.users->accepted, source.users->records);
    users["clearedLeechActivity"] = plan.users->cleared_leech_activity;
    details["users"] = std::move(users);
  }
  if (plan.bans && source.bans) {
    details["bans"] = Json{{"imported", plan.bans->imported},
                           {"added", plan.bans->imported - plan.bans->overwritten.size()},
                           {"overwritten", plan.bans->overwritten.size()},
                           {"expiredLines", source.bans->expired_lines},
                           {"duplicateLines", source.bans->duplicate_lines}};
  }
  if (plan.channels) {
    Json channels{{"imported", plan.channels->imported.size()},
                  {"added", plan.channels->imported.size() - plan.channels->overwritten.size()},
                  {"overwritten", plan.channels->overwritten.size()}};
    if (plan.channels->layout) channels["layout"] = layout_name(*plan.channels->layout);
    details["channels"] = std::move(channels);
  }
  if (plan.links) {
    details["links"] = Json{{"imported", plan.links->imported},
                            {"added", plan.links->imported - plan.links->overwritten.size()},
                            {"overwritten", plan.links->overwritten.size()}};
  }
  return details.dump();
}

std::string full_import_audit_details(const SelectedSource& source, const ImportPlan& plan,
                                      std::string_view backup_file) {
  using Json = nlohmann::json;
  const auto digest = [&source](std::string_view file) {
    const auto found = source.digests.find(file);
    return found == source.digests.end() ? Json(nullptr) : Json(found->second);
  };
  const auto numbers = [](const auto& values) {
    Json list = Json::array();
    for (const auto value : values) list.push_back(value);
    return list;
  };
  std::vector<std::uint64_t> rejected;
  std::vector<std::uint64_t> skipped;
  if (source.users) {
    for (const auto& record : source.users->records) {
      if (!persistence::validate_account_name(record.name, true)) rejected.push_back(record.line);
    }
    for (const auto& note : source.users->notes) {
      if (note.reason != UsersLineReason::UnusablePassword) skipped.push_back(note.line);
    }
  }
  std::vector<std::uint64_t> reserved;
  std::vector<std::uint64_t> cleared;
  std::vector<std::uint64_t> unusable;
  std::uint64_t imported_users = 0;
  if (plan.users && source.users) {
    for (const auto& entry : plan.users->not_imported) {
      if (entry.reason == "reserved-name") reserved.push_back(entry.line);
    }
    cleared.assign(plan.users->cleared_leech_lines.begin(), plan.users->cleared_leech_lines.end());
    for (const auto position : plan.users->accepted) {
      if (!source.users->records[position].credential) unusable.push_back(source.users->records[position].line);
    }
    imported_users = plan.users->accepted.size();
  }
  Json details = Json::object();
  details["backupFile"] = backup_file;
  details["bansSha256"] = digest("bans");
  details["clearedLeechActivityLines"] = numbers(cleared);
  details["configSha256"] = digest("config");
  details["deferredConfigKeys"] = Json::array();
  details["discardedUserModeStateBits"] = Json::array();
  details["discardedUserModeTokens"] = Json::array();
  details["enabledTwoByteUsernames"] = false;
  details["importedConfigKeys"] = 0;
  if (plan.settings) {
    const auto& summary = plan.settings->summary;
    details["discardedUserModeStateBits"] = numbers(summary.discarded_state_bits);
    details["discardedUserModeTokens"] = summary.discarded_tokens;
    details["enabledTwoByteUsernames"] = plan.settings->settings.allow_two_byte_username;
    details["importedConfigKeys"] = plan.settings->imported_key_count;
  }
  details["duplicateBanLines"] = source.bans ? numbers(source.bans->duplicate_lines) : Json::array();
  details["expiredBanLines"] = source.bans ? numbers(source.bans->expired_lines) : Json::array();
  details["importedBans"] = plan.bans ? plan.bans->imported - plan.bans->overwritten.size() : 0;
  details["importedLinkedServers"] = source.links ? source.links->size() : 0;
  details["importedUsers"] = imported_users;
  details["motdSha256"] = digest("motd");
  details["rejectedNameLines"] = numbers(rejected);
  details["reservedNameLines"] = numbers(reserved);
  details["serversSha256"] = digest("servers");
  details["skippedLines"] = numbers(skipped);
  details["unusablePasswordLines"] = numbers(unusable);
  const bool has_layout = source.users && source.users->layout;
  details["usersLayout"] = has_layout ? Json(layout_name(*source.users->layout)) : Json(nullptr);
  details["usersSha256"] = digest("users");
  return details.dump();
}

std::expected<void, ImportIssue> run_selected_import_transaction(const persistence::MainDatabase& database,
                                                                 const SelectedSource& source, const ImportPlan& plan,
                                                                 const PreparedPasswords& passwords,
                                                                 std::string_view details_json,
                                                                 std::string_view actor,
                                                                 std::string_view audit_target) {
  // The cipher first: it may create the secret in its own transaction.
  auto cipher = persistence::get_application_cipher(database);
  if (!cipher) return database_failure(cipher.error());
  auto guard = settings::advance_auth_revision_clock(database);
  if (!guard) return database_failure(guard.error());
  std::expected<void, ImportIssue> outcome;
  {
    auto connection = persistence::open_main_database(database);
    if (!connection) {
      outcome = database_failure(connection.error());
    } else {
      auto transaction = persistence::Transaction::begin(*connection, persistence::TransactionMode::Immediate);
      if (!transaction) {
        outcome = database_failure(transaction.error());
      } else {
        if (plan.users && source.users) outcome = write_users(*transaction, *cipher, source, *plan.users, passwords);
        if (outcome && plan.bans && source.bans) outcome = write_bans(*connection, source, *plan.bans);
        if (outcome && plan.links && source.links) outcome = write_links(*connection, *cipher, source, *plan.links);
        if (outcome) {
          auto audit = observability::insert_audit_event(*connection, actor, observability::AuditAction::AdminImportTolvane,
                                                         audit_target, observability::AuditOutcome::Applied,
                                                         details_json);
          if (!audit) outcome = database_failure(audit.error());
        }
        if (outcome) {
          if (auto committed = persistence::commit_transaction(*transaction); !committed) {
            outcome = database_failure(committed.error());
          }
        }
      }
    }
  }
  guard->release();
  return outcome;
}

std::expected<LiveApplyResult, ImportIssue> apply_import_live(const persistence::MainDatabase& database,
                                                              const std::filesystem::path& data_root,
                                                              const SelectedSource& source,
                                                              const Fingerprint& confirmed,
                                                              const PreparedPasswords& passwords,
                                                              std::string_view actor) {
  if (selection_needs_restart(source.targets)) return Issue(ImportIssue::of(ImportIssueKind::RestartRequired));
  auto plan = plan_import_against_target(source, database);
  if (!plan) return std::unexpected(plan.error());
  if (fingerprint_of_plan(*plan) != confirmed) return changed();
  auto backup = persistence::backup_restore::backup_before_import(database, data_root);
  if (!backup) return wrapped(ImportErrorKind::PreImportBackup, std::string(persistence::backup_restore::fmt_backup_error(backup.error())));
  LiveApplyResult result{*backup, import_audit_details(source, *plan, *backup)};
  auto written = run_selected_import_transaction(database, source, *plan, passwords, result.details_json, actor);
  if (!written) return std::unexpected(written.error());
  return result;
}

// ----------------------------------------------------------- staged import

namespace {

namespace fs = std::filesystem;
namespace restore = persistence::backup_restore;

ImportError with_cause(ImportErrorKind kind, std::string cause) {
  ImportError error{kind};
  error.causes.push_back(std::move(cause));
  return error;
}

Issue staged_copy_failure(std::string cause) { return wrapped(ImportErrorKind::StagedCopy, std::move(cause)); }

Issue not_removed(const fs::path& path) {
  return Issue(ImportIssue::of(ImportIssueKind::StagedCopyNotRemoved, path.string()));
}

// A family removed, or the issue naming it.
std::expected<void, ImportIssue> remove_family(const fs::path& path) {
  if (!restore::remove_database_family_and_journal(path)) return not_removed(path);
  return {};
}

std::expected<void, ImportIssue> merge_staged_channels(const persistence::MainDatabase& staged,
                                                       const ImportPlan& plan, bool allow_two_byte_username) {
  const channels::RegisteredChannelStore store{staged, allow_two_byte_username};
  const auto failed = [](const channels::ChannelError& error) {
    return wrapped(ImportErrorKind::TargetChannels, std::string(channels::describe(error)));
  };
  auto stored = channels::load_registered_channel_snapshot(store);
  if (!stored) return failed(stored.error());
  auto merge = merge_registered_channels(stored->channels, plan.channels->imported);
  if (merge.overwritten != plan.channels->overwritten) return changed();
  auto replaced = channels::replace_registered_channels(store, static_cast<std::uint64_t>(stored->revision), merge.merged);
  if (!replaced) return failed(replaced.error());
  for (std::size_t i = 0; i < plan.channels->imported.size(); ++i) {
    auto bans = channels::replace_channel_bans(store, plan.channels->imported[i].name, plan.channels->bans[i]);
    if (!bans) return failed(bans.error());
  }
  return {};
}

}  // namespace

fs::path staged_import_path(const fs::path& data_root) { return data_root / "state" / "tolvane-import.sqlite"; }

std::expected<void, ImportIssue> apply_staged_selection(const SelectedSource& source, const ImportPlan& plan,
                                                        const PreparedPasswords& passwords,
                                                        std::string_view details_json, std::string_view actor,
                                                        const fs::path& staged_path, const fs::path& backup_path,
                                                        const fs::path& data_root, std::string_view audit_target) {
  if (auto removed = restore::remove_database_family_and_journal(staged_path); !removed) {
    return staged_copy_failure(removed.error().message());
  }
  std::error_code copied;
  fs::copy_file(backup_path, staged_path, fs::copy_options::overwrite_existing, copied);
  if (copied) return staged_copy_failure(copied.message());
  auto staged = persistence::open_and_migrate_main_database(staged_path);
  if (!staged) return database_failure(staged.error());
  if (plan.channels) {
    auto stored = settings::read_settings_snapshot(*staged);
    const bool two_byte = stored && *stored && (*stored)->settings.allow_two_byte_username;
    if (auto merged = merge_staged_channels(*staged, plan, two_byte); !merged) return merged;
  }
  if (plan.settings) {
    auto applied = apply_imported_settings_families(*plan.settings, *staged, plan.channels.has_value());
    if (!applied) return applied;
  }
  if (plan.users || plan.bans || plan.links) {
    auto written =
        run_selected_import_transaction(*staged, source, plan, passwords, details_json, actor, audit_target);
    if (!written) return written;
  } else {
    // The audit record travels with the copy even when only channels or
    // settings were imported.
    auto connection = persistence::open_main_database(*staged);
    if (!connection) return database_failure(connection.error());
    auto audit = observability::insert_audit_event(*connection, actor, observability::AuditAction::AdminImportTolvane,
                                                   audit_target, observability::AuditOutcome::Applied, details_json);
    if (!audit) return database_failure(audit.error());
  }
  if (auto standalone = restore::make_standalone_database(*staged); !standalone) {
    return staged_copy_failure(std::string(restore::fmt_backup_error(standalone.error())));
  }
  if (auto clear = check_no_pending_restore(data_root); !clear) return Issue(ImportIssue::wrap(clear.error()));
  std::error_code moved;
  fs::rename(staged_path, restore::pending_restore_path(data_root), moved);
  if (moved) return staged_copy_failure(moved.message());
  return {};
}

namespace {

// The "rejected" row of a request whose target changed since the review.
std::expected<void, ImportIssue> record_rejected(const persistence::MainDatabase& database,
                                                 const RestartRequest& request) {
  nlohmann::json targets = nlohmann::json::array();
  for (const auto target : request.targets) targets.push_back(target_word(target));
  const nlohmann::json details{{"reason", "changed"}, {"targets", std::move(targets)}};
  auto connection = persistence::open_main_database(database);
  if (!connection) return database_failure(connection.error());
  auto audit = observability::insert_audit_event(*connection, request.actor,
                                                 observability::AuditAction::AdminImportTolvane, "tolvane",
                                                 observability::AuditOutcome::Rejected, details.dump());
  if (!audit) return database_failure(audit.error());
  return {};
}

std::expected<void, ImportIssue> swap_in(const fs::path& data_root, const std::string& backup_file,
                                         const restore::RestoreApplyOptions& options) {
  auto swapped = restore::apply_pending_restore(data_root, options);
  if (swapped) {
    if (*swapped) return {};
    return Issue(ImportIssue::wrap(ImportError{ImportErrorKind::StagedCopyDisappeared}));
  }
  if (swapped.error().kind == restore::RestoreApplyErrorKind::Rejected) {
    if (auto removed = remove_family(restore::pending_restore_path(data_root)); !removed) return removed;
    ImportError rolled_back{ImportErrorKind::SwapRolledBack};
    rolled_back.word = swapped.error().message;
    rolled_back.backup_file = backup_file;
    return Issue(ImportIssue::wrap(std::move(rolled_back)));
  }
  ImportError not_undone{ImportErrorKind::SwapNotUndone};
  not_undone.word = swapped.error().message;
  not_undone.backup_file = backup_file;
  const auto kept = [](const fs::path& path) -> std::optional<std::string> {
    std::error_code code;
    const auto status = fs::symlink_status(path, code);
    if (!code && status.type() == fs::file_type::not_found) return std::nullopt;
    if (code && code == std::errc::no_such_file_or_directory) return std::nullopt;
    return path.string();
  };
  not_undone.previous_database = kept(data_root / "state" / "main-before-restore.sqlite");
  not_undone.import_copy = kept(restore::pending_restore_path(data_root));
  return Issue(ImportIssue::wrap(std::move(not_undone)));
}

}  // namespace

std::expected<StagedImportResult, ImportIssue> apply_staged_import_request(
    const fs::path& data_root, std::int64_t now, const restore::RestoreApplyOptions& swap) {
  auto taken = take_restart_request(data_root);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return StagedImportResult{};
  // The target is checked and opened first: its cipher opens the sealed
  // values of the request.
  if (auto clear = check_no_pending_restore(data_root); !clear) return Issue(ImportIssue::wrap(clear.error()));
  if (auto clear = check_no_rollback_copy(data_root); !clear) return Issue(ImportIssue::wrap(clear.error()));
  auto database = persistence::open_and_migrate_main_database(data_root / "main.sqlite");
  if (!database) return database_failure(database.error());
  auto cipher = persistence::get_application_cipher(*database);
  if (!cipher) return database_failure(cipher.error());
  auto request = decode_restart_request((*taken)->file.get(), *cipher);
  if (!request && std::ferror((*taken)->file.get()) != 0) return Issue(ImportIssue::of(ImportIssueKind::RequestIo));
  (*taken)->file.reset();
  if (!request || request->version != kRestartRequestVersion) {
    return Issue(ImportIssue::of(ImportIssueKind::RequestFormat));
  }
  auto source = read_selected_source(request->files, request->targets, request->channels, now);
  if (!source) return std::unexpected(source.error());
  auto plan = plan_import_against_target(*source, *database);
  if (!plan) return std::unexpected(plan.error());
  if (fingerprint_of_plan(*plan) != request->confirmed) {
    if (auto recorded = record_rejected(*database, *request); !recorded) return std::unexpected(recorded.error());
    return StagedImportResult{StagedImportState::Changed, {}};
  }
  for (const auto position : plan->users ? plan->users->accepted : std::vector<std::size_t>{}) {
    if (!request->passwords.contains(source->users->records[position].line)) {
      return Issue(ImportIssue::of(ImportIssueKind::RequestFormat));
    }
  }
  auto backup = restore::backup_before_import(*database, data_root);
  if (!backup) return wrapped(ImportErrorKind::PreImportBackup, std::string(restore::fmt_backup_error(backup.error())));
  const auto details = import_audit_details(*source, *plan, *backup);
  const auto staged_path = staged_import_path(data_root);
  auto staged = apply_staged_selection(*source, *plan, request->passwords, details, request->actor, staged_path,
                                       data_root / "backups" / *backup, data_root);
  if (!staged) {
    if (auto removed = remove_family(staged_path); !removed) return std::unexpected(removed.error());
    return std::unexpected(staged.error());
  }
  if (auto swapped = swap_in(data_root, *backup, swap); !swapped) return std::unexpected(swapped.error());
  return StagedImportResult{StagedImportState::Applied, *backup};
}

namespace {

std::expected<void, ImportError> check_target_is_empty(const persistence::MainDatabase& database) {
  const auto convert = [](const PersistenceError& error) {
    return with_cause(ImportErrorKind::TargetDatabase, persistence::describe(error));
  };
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(convert(connection.error()));
  auto users = persistence::count_users(*connection);
  if (!users) return std::unexpected(convert(users.error()));
  if (*users > 0) {
    ImportError error{ImportErrorKind::TargetHasUsers};
    error.count = static_cast<std::uint64_t>(*users);
    return std::unexpected(std::move(error));
  }
  auto linked = links::count_linked_servers(links::LinkedServerRepository{database, nullptr});
  if (!linked) return std::unexpected(with_cause(ImportErrorKind::TargetLinkSettings, std::string(links::describe(linked.error()))));
  if (*linked > 0) {
    ImportError error{ImportErrorKind::TargetHasLinkedServers};
    error.count = *linked;
    return std::unexpected(std::move(error));
  }
  auto stored = settings::read_settings_snapshot(database);
  if (!stored) return std::unexpected(with_cause(ImportErrorKind::TargetSettings, std::string(settings::describe(stored.error()))));
  if (*stored) return std::unexpected(ImportError{ImportErrorKind::TargetHasSavedSettings});
  return {};
}

}  // namespace

std::expected<void, ImportError> check_source_and_data_root_apart(const fs::path& source, const fs::path& data_root) {
  std::error_code code;
  const auto resolved_source = fs::canonical(source, code);
  if (code) {
    ImportError error = with_cause(ImportErrorKind::PathUnresolvable, code.message());
    error.word = "source";
    return std::unexpected(std::move(error));
  }
  const auto resolved_root = fs::canonical(data_root, code);
  if (code) {
    ImportError error = with_cause(ImportErrorKind::PathUnresolvable, code.message());
    error.word = "data-root";
    return std::unexpected(std::move(error));
  }
  const auto within = [](const fs::path& inner, const fs::path& outer) {
    auto a = inner.begin();
    for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
      if (a == inner.end() || *a != *b) return false;
    }
    return true;
  };
  if (within(resolved_source, resolved_root) || within(resolved_root, resolved_source)) {
    return std::unexpected(ImportError{ImportErrorKind::FolderOverlapsDataRoot});
  }
  return {};
}

std::expected<persistence::MainDatabase, ImportError> open_import_target(const fs::path& data_root) {
  if (auto clear = check_no_pending_restore(data_root); !clear) return std::unexpected(clear.error());
  if (auto clear = check_no_rollback_copy(data_root); !clear) return std::unexpected(clear.error());
  auto database = persistence::open_and_migrate_main_database(data_root / "main.sqlite");
  if (!database) {
    auto converted = database_failure(database.error());
    return std::unexpected(std::move(*converted.error().error));
  }
  if (auto empty = check_target_is_empty(*database); !empty) return std::unexpected(empty.error());
  return std::move(*database);
}

std::expected<FullImportResult, ImportIssue> apply_full_import(const SelectedSource& source, const ImportPlan& plan,
                                                               const persistence::MainDatabase& database,
                                                               const fs::path& data_root) {
  const auto stop = [](ImportError error) { return Issue(ImportIssue::wrap(std::move(error))); };
  if (auto clear = check_no_pending_restore(data_root); !clear) return stop(clear.error());
  if (auto clear = check_no_rollback_copy(data_root); !clear) return stop(clear.error());
  if (auto empty = check_target_is_empty(database); !empty) return stop(empty.error());
  auto passwords = prepare_imported_passwords(source, plan, {});
  if (!passwords) return std::unexpected(passwords.error());
  return write_full_import(source, plan, *passwords, database, data_root);
}

std::expected<FullImportResult, ImportIssue> write_full_import(const SelectedSource& source, const ImportPlan& plan,
                                                               const PreparedPasswords& passwords,
                                                               const persistence::MainDatabase& database,
                                                               const fs::path& data_root) {
  const auto stop = [](ImportError error) { return Issue(ImportIssue::wrap(std::move(error))); };
  auto backup = restore::backup_before_import(database, data_root);
  if (!backup) return wrapped(ImportErrorKind::PreImportBackup, std::string(restore::fmt_backup_error(backup.error())));
  const auto details = full_import_audit_details(source, plan, *backup);
  const auto staged_path = staged_import_path(data_root);
  auto staged = apply_staged_selection(source, plan, passwords, details, "tolvane-import", staged_path,
                                       data_root / "backups" / *backup, data_root, "users");
  if (!staged) {
    if (!restore::remove_database_family_and_journal(staged_path)) {
      ImportError not_removed{ImportErrorKind::StagedFilesNotRemoved};
      if (staged.error().error) not_removed.held.push_back(*staged.error().error);
      not_removed.paths.push_back(staged_path.string());
      return stop(std::move(not_removed));
    }
    return std::unexpected(staged.error());
  }
  if (auto swapped = swap_in(data_root, *backup, {}); !swapped) return std::unexpected(swapped.error());
  FullImportResult result;
  result.backup_file = *backup;
  if (plan.users && source.users) {
    result.imported_users = plan.users->accepted.size();
    result.unusable_password_lines = password_reissue_lines(plan.users->accepted, source.users->records);
  }
  if (plan.bans) result.imported_bans = plan.bans->imported - plan.bans->overwritten.size();
  if (plan.settings) result.enabled_two_byte_usernames = plan.settings->settings.allow_two_byte_username;
  return result;
}

}  // namespace brellix::import
