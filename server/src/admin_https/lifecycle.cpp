#include "admin_https/lifecycle.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "admin_https/exchange.h"
#include "admin_https/store.h"
#include "admin_https/tls/certificate_validation.h"
#include "observability/event_line.h"
#include "open_nap_tls/certified_key.h"
#include "persistence/accounts/passwords.h"
#include "pellar_link/updates.h"
#include "reachability/service_transport.h"
#include "support/time_text.h"

namespace brellix::admin_https {
namespace {

using Result = AdminCertificateResult;
using ErrorKind = AdminHttpsError::Kind;

constexpr std::int64_t kCooldown = 60;
constexpr std::int64_t kRequestWindow = 2'592'000;
constexpr std::uint8_t kBadAuthCode = 2;  // "badauth" among the update results

std::unexpected<AdminHttpsError> failure(ErrorKind kind) { return std::unexpected(AdminHttpsError{kind, 0}); }

void usability_changed(const AdminHttps& https) {
  if (https.access().https_usability_changed) https.access().https_usability_changed();
}

std::optional<pellar_link::LinkedNames> linked_names(const pellar_link::StoredLinkState& link) {
  if (!link.account) return std::nullopt;
  return pellar_link::linked_host_names(link);
}

bool record_check_results(AdminHttps& https, const HostResults& pairs, Result overall, std::int64_t now, bool event) {
  {
    auto lock = https.lock_store();
    const auto saved = update_admin_https_state(https.database(), [&](settings::Stored& state) {
      state.last_result = settings::StoredResult{std::string(result_word(overall)), now};
      state.last_check_at = now;
      for (const auto& [host, code] : pairs) {
        host_entry(state, host).last_result = settings::StoredResult{std::string(result_word(code)), now};
      }
    });
    if (!saved) return false;
  }
  for (const auto& [host, code] : pairs) {
    observability::write_event_line("BRELLIX_ADMIN_HTTPS host={} result={}", host, result_word(code));
  }
  if (pairs.empty()) observability::write_event_line("BRELLIX_ADMIN_HTTPS host= result={}", result_word(overall));
  if (!event) return true;
  const auto recorder = https.recorder();
  if (!recorder) return true;
  for (const auto& [host, code] : pairs) {
    bool error = false;
    switch (code) {
      case Result::Received:
      case Result::Applied:
      case Result::ApplyLimited:
        break;
      case Result::InvalidCertificate:
      case Result::StorageFailed:
      case Result::PellarBadCredentials:
      case Result::PellarRejected:
      case Result::PellarRateLimited:
      case Result::PellarUnreachable:
        error = true;
        break;
      default:
        continue;
    }
    observability::OperationEvent recorded;
    recorded.name = "system.admin_certificate";
    recorded.category = observability::OperationCategory::System;
    recorded.with("outcome", std::string(result_word(code))).with("host", host).with("error", error);
    if (observability::record_operation_event(recorder, recorded) != observability::OperationQueueResult::Queued) {
      observability::write_event_line("BRELLIX_OPERATION_LOG_DEGRADED event=system.admin_certificate");
    }
  }
  return true;
}

std::string time_text(std::int64_t at) { return support::format_utc_timestamp(at); }

std::optional<ResultView> result_view(const std::optional<settings::StoredResult>& result) {
  if (!result) return std::nullopt;
  return ResultView{result->code, time_text(result->at)};
}

}  // namespace

std::string_view describe(const AdminHttpsError& error) {
  switch (error.kind) {
    case ErrorKind::NotLinked:
      return "no dynamic-DNS account with a primary host is linked";
    case ErrorKind::Disabled:
      return "administration HTTPS is switched off";
    case ErrorKind::Busy:
      return "another certificate check is running";
    case ErrorKind::TooSoon:
      return "a manual check ran less than 60 seconds ago";
    case ErrorKind::Unavailable:
      break;
  }
  return "the administration certificate state cannot be read";
}

AdminHttps::AdminHttps(persistence::MainDatabase database, std::shared_ptr<pellar_link::PellarLink> link,
                       std::shared_ptr<features::AdminCertificateStore> store,
                       std::shared_ptr<open_nap_tls::AdminCertificateState> client_state, AdminAccessLink access,
                       observability::OperationRecorder recorder)
    : database_(std::move(database)),
      link_(std::move(link)),
      store_(std::move(store)),
      client_state_(std::move(client_state)),
      access_(std::move(access)),
      recorder_(std::move(recorder)) {}

std::shared_ptr<AdminHttps> new_admin_https(persistence::MainDatabase database,
                                            std::shared_ptr<pellar_link::PellarLink> link,
                                            std::shared_ptr<features::AdminCertificateStore> store,
                                            std::shared_ptr<open_nap_tls::AdminCertificateState> client_state,
                                            AdminAccessLink access, std::int64_t now,
                                            observability::OperationRecorder recorder) {
  auto https = std::make_shared<AdminHttps>(std::move(database), std::move(link), std::move(store),
                                            std::move(client_state), std::move(access), std::move(recorder));
  restore_admin_https(*https, now);
  return https;
}

void restore_admin_https(AdminHttps& https, std::int64_t now) {
  auto state = load_admin_https_state(https.database());
  if (!state) {
    https.store().https_refused.store(true);
    observability::write_event_line("BRELLIX_ADMIN_HTTPS_DEGRADED stage=restore result=storage_failed");
    usability_changed(https);
    return;
  }
  https.store().https_wanted.store(state->enabled);
  https.store().https_refused.store(false);
  install_certificates(https, *state, now);
  usability_changed(https);
}

void install_certificates(AdminHttps& https, const settings::Stored& state, std::int64_t now) {
  auto link = pellar_link::read_pellar_link_state(https.link().database());
  if (!link) {
    observability::write_event_line("BRELLIX_ADMIN_HTTPS_DEGRADED stage=install result=link_unreadable");
    return;
  }
  const auto names = linked_names(*link).value_or(pellar_link::LinkedNames{});
  std::vector<const settings::StoredCertificate*> candidates;
  for (const auto& host : names.hosts) {
    for (const auto& entry : state.hosts) {
      if (entry.host == host && entry.certificate) candidates.push_back(&*entry.certificate);
    }
  }
  const auto installed = https.client_state().installed_certificates();
  if (!installed && candidates.empty()) return;
  if (installed && installed->primary_host == names.primary &&
      installed->certificates.size() == candidates.size() &&
      std::equal(candidates.begin(), candidates.end(), installed->certificates.begin(),
                 [](const settings::StoredCertificate* candidate, const open_nap_tls::InstalledCertificate& entry) {
                   return candidate->host == entry.host && candidate->fingerprint == entry.fingerprint;
                 })) {
    return;
  }
  std::vector<features::LoadedAdminCertificate> loaded;
  open_nap_tls::InstalledCertificateSet client_set;
  client_set.primary_host = names.primary;
  // One cipher for every secret of this install.
  const auto cipher = candidates.empty() ? StoreResult<persistence::ApplicationCipher>(
                                               std::unexpect, AdminHttpsStoreError::Secret)
                                         : admin_https_cipher(https.database());
  for (const auto* candidate : candidates) {
    auto chain = cipher ? open_admin_https_secret(*cipher, candidate->chain) : StoreResult<std::string>(std::unexpect, cipher.error());
    auto key = chain ? open_admin_https_secret(*cipher, candidate->key) : StoreResult<std::string>(std::unexpect, chain.error());
    if (!chain || !key) {
      observability::write_event_line("BRELLIX_ADMIN_HTTPS_DEGRADED stage=install host={} result=storage_failed",
                                      candidate->host);
      continue;
    }
    persistence::WipedText key_text(std::move(*key));
    auto valid = tls::validate_admin_certificate(*chain, *key_text, candidate->host, now);
    auto client_key = valid ? open_nap_tls::build_issued_certified_key(*chain, *key_text) : nullptr;
    if (!valid || !client_key) {
      observability::write_event_line("BRELLIX_ADMIN_HTTPS_DEGRADED stage=install host={} result=invalid_certificate",
                                      candidate->host);
      continue;
    }
    loaded.push_back(features::LoadedAdminCertificate{candidate->host, *chain,
                                                     static_cast<std::uint64_t>(std::max<std::int64_t>(0, valid->not_after)),
                                                     valid->certified_key});
    client_set.certificates.push_back(
        open_nap_tls::InstalledCertificate{candidate->host, valid->fingerprint, valid->not_after, std::move(client_key)});
  }
  features::install_admin_certificates(https.store(), std::move(loaded), names.primary);
  https.client_state().install_certificate_set(std::move(client_set));
  // The Origin checks accept the names the administration listener now
  // serves: none when nothing could be installed there.
  std::vector<std::string> host_names;
  if (auto installed_now = features::certificate_store_snapshot(https.store())) {
    for (auto& entry : installed_now->status) host_names.push_back(std::move(entry.host_name));
  }
  if (https.access().replace_https_host_names) https.access().replace_https_host_names(std::move(host_names));
  usability_changed(https);
}

AdminHttpsResult<void> try_claim_manual_check(AdminHttps& https, std::int64_t now) {
  return https.with_cooldown([now](std::optional<std::int64_t>& last) -> AdminHttpsResult<void> {
    if (last) {
      const std::int64_t open_at =
          *last > std::numeric_limits<std::int64_t>::max() - kCooldown ? std::numeric_limits<std::int64_t>::max()
                                                                       : *last + kCooldown;
      if (now < open_at) {
        return std::unexpected(AdminHttpsError{ErrorKind::TooSoon, static_cast<std::uint64_t>(open_at - now)});
      }
    }
    last = now;
    return {};
  });
}

AdminCertificateResult overall_result(const HostResults& pairs) {
  if (pairs.empty()) return Result::NotLinked;
  for (const auto& pair : pairs) {
    if (pair.second == Result::PellarBadCredentials) return Result::PellarBadCredentials;
  }
  constexpr Result kPriority[] = {
      Result::PellarRateLimited, Result::PellarUnreachable, Result::PellarUnavailable, Result::Suspended,
      Result::PellarRejected,    Result::InvalidCertificate, Result::StorageFailed,   Result::ApplyLimited,
      Result::Received,          Result::Applied,           Result::Failed,           Result::Pending,
      Result::NotRequested,      Result::Current,
  };
  for (const auto code : kPriority) {
    for (const auto& pair : pairs) {
      if (pair.second == code) return code;
    }
  }
  return Result::NotLinked;
}

AdminHttpsResult<AdminCertificateResult> run_certificate_check(AdminHttps& https, std::int64_t now,
                                                               bool with_requests) {
  auto check = https.try_lock_check();
  if (!check.owns_lock()) return failure(ErrorKind::Busy);
  auto state = load_admin_https_state(https.database());
  if (!state) return failure(ErrorKind::Unavailable);
  if (!state->enabled) return failure(ErrorKind::Disabled);
  auto link = pellar_link::read_pellar_link_state(https.link().database());
  if (!link) return failure(ErrorKind::Unavailable);
  const auto names = linked_names(*link);
  if (!names) {
    if (!record_check_results(https, {}, Result::NotLinked, now, false)) return failure(ErrorKind::Unavailable);
    return Result::NotLinked;
  }
  auto credentials = pellar_link::open_account_credentials(https.link(), *link->account);
  if (!credentials) return failure(ErrorKind::Unavailable);
  const bool bad_auth = https.link().with_status(
      [](pellar_link::RuntimeStatus& status) { return status.result_code == kBadAuthCode; });
  if (bad_auth) {
    HostResults pairs;
    for (const auto& host : names->hosts) pairs.emplace_back(host, Result::PellarBadCredentials);
    if (!record_check_results(https, pairs, Result::PellarBadCredentials, now, false)) {
      return failure(ErrorKind::Unavailable);
    }
    return Result::PellarBadCredentials;
  }
  {
    auto lock = https.lock_store();
    auto pruned = update_admin_https_state(https.database(), [&](settings::Stored& stored) {
      std::erase_if(stored.hosts, [&](const settings::StoredHost& entry) {
        return std::find(names->hosts.begin(), names->hosts.end(), entry.host) == names->hosts.end();
      });
    });
    if (!pruned) return failure(ErrorKind::Unavailable);
    state = std::move(*pruned);
  }
  const ServiceAccount account{credentials->email, credentials->password};
  const HostResults pairs = with_requests ? request_certificates(https, names->hosts, account, *state, now)
                                          : check_certificate_states(https, names->hosts, account, *state, now);
  Result overall = overall_result(pairs);
  if (overall == Result::PellarBadCredentials) {
    if (!pellar_link::halt_on_bad_credentials(https.link(), credentials->email)) {
      observability::write_event_line("BRELLIX_ADMIN_HTTPS_DEGRADED stage=halt result=storage_failed");
    }
  }
  if (!record_check_results(https, pairs, overall, now, true)) return failure(ErrorKind::Unavailable);
  auto reloaded = load_admin_https_state(https.database());
  if (!reloaded) return failure(ErrorKind::Unavailable);
  install_certificates(https, *reloaded, now);
  return overall;
}

AdminHttpsResult<AdminCertificateResult> check_certificates_now(AdminHttps& https, std::int64_t now) {
  if (auto claimed = try_claim_manual_check(https, now); !claimed) return std::unexpected(claimed.error());
  auto result = run_certificate_check(https, now, false);
  if (result) https.certificate_wakeup().notify();
  return result;
}

AdminHttpsResult<AdminCertificateResult> apply_certificates_now(AdminHttps& https, std::int64_t now) {
  if (auto claimed = try_claim_manual_check(https, now); !claimed) return std::unexpected(claimed.error());
  auto result = run_certificate_check(https, now, true);
  if (result) https.certificate_wakeup().notify();
  return result;
}

AdminHttpsResult<std::optional<AdminCertificateResult>> run_scheduled_check(AdminHttps& https, std::int64_t now) {
  if (https.store().https_refused.load()) restore_admin_https(https, now);
  auto state = load_admin_https_state(https.database());
  if (!state) return failure(ErrorKind::Unavailable);
  bool due = false;
  if (state->enabled) {
    install_certificates(https, *state, now);
    // A certificate may have expired since the last tick.
    usability_changed(https);
    auto link = pellar_link::read_pellar_link_state(https.link().database());
    if (!link) return failure(ErrorKind::Unavailable);
    if (const auto names = linked_names(*link)) {
      for (const auto& host : names->hosts) {
        const bool known = std::any_of(state->hosts.begin(), state->hosts.end(),
                                       [&](const settings::StoredHost& entry) { return entry.host == host; });
        if (!known) due = true;
      }
    }
  }
  if (!due) {
    const auto next = next_check_at(*state);
    if (!next || now < *next) return std::optional<AdminCertificateResult>();
  }
  auto result = run_certificate_check(https, now, false);
  if (!result) {
    if (result.error().kind == ErrorKind::Disabled || result.error().kind == ErrorKind::Busy) {
      return std::optional<AdminCertificateResult>();
    }
    return std::unexpected(result.error());
  }
  return std::optional<AdminCertificateResult>(*result);
}

AdminHttpsResult<AdminHttpsStatus> set_admin_https_enabled(AdminHttps& https, bool enabled, std::int64_t now) {
  if (enabled) {
    auto link = pellar_link::read_pellar_link_state(https.link().database());
    if (!link) return failure(ErrorKind::Unavailable);
    if (!linked_names(*link)) return failure(ErrorKind::NotLinked);
  }
  settings::Stored saved;
  {
    auto lock = https.lock_store();
    auto state = update_admin_https_state(https.database(), [enabled](settings::Stored& stored) { stored.enabled = enabled; });
    if (!state) return failure(ErrorKind::Unavailable);
    saved = std::move(*state);
  }
  https.store().https_wanted.store(enabled);
  https.store().https_refused.store(false);
  observability::write_event_line("BRELLIX_ADMIN_HTTPS enabled={}", enabled ? "true" : "false");
  usability_changed(https);
  if (enabled) {
    install_certificates(https, saved, now);
    if (try_claim_manual_check(https, now)) {
      auto checked = run_certificate_check(https, now, false);
      if (!checked && checked.error().kind != ErrorKind::Busy) return std::unexpected(checked.error());
    }
  }
  https.certificate_wakeup().notify();
  return admin_https_status(https, now);
}

AdminHttpsResult<AdminHttpsStatus> admin_https_status(AdminHttps& https, std::int64_t now) {
  auto state = load_admin_https_state(https.database());
  if (!state) return failure(ErrorKind::Unavailable);
  auto link = pellar_link::read_pellar_link_state(https.link().database());
  if (!link) return failure(ErrorKind::Unavailable);
  const auto names = linked_names(*link);
  AdminHttpsStatus status;
  status.service = reachability::service_endpoints().root;
  status.linked = names.has_value();
  if (names) status.fqdn = names->primary;
  status.enabled = state->enabled;
  if (names) {
    for (const auto& host : names->hosts) {
      HostItem item;
      item.host = host;
      item.primary = host == names->primary;
      for (const auto& entry : state->hosts) {
        if (entry.host != host) continue;
        if (entry.certificate) {
          item.certificate = CertificateView{entry.certificate->host, time_text(entry.certificate->not_after),
                                             time_text(entry.certificate->received_at)};
        }
        if (entry.remote) item.remote = RemoteView{entry.remote->status, entry.remote->error, time_text(entry.remote->at)};
        item.last_result = result_view(entry.last_result);
        break;
      }
      if (needs_certificate_request(*state, host)) ++status.quota.required;
      status.hosts.push_back(std::move(item));
    }
    for (const auto& item : status.hosts) {
      if (!item.primary) continue;
      status.certificate = item.certificate;
      status.remote = item.remote;
      break;
    }
  }
  if (!state->enabled) {
    status.serving = "off";
  } else if (!https.access().exposure || https.access().exposure() != "external") {
    status.serving = "not_external";
  } else {
    switch (features::https_availability(https.store(), now)) {
      case features::HttpsAvailability::NotWanted:
        status.serving = "off";
        break;
      case features::HttpsAvailability::Usable:
        status.serving = "https";
        break;
      case features::HttpsAvailability::Unusable:
        status.serving = "refused";
        break;
    }
  }
  status.last_result = result_view(state->last_result);
  if (names) {
    if (const auto next = next_check_at(*state)) status.next_check_at = time_text(std::max(*next, now));
  }
  if (state->apply_not_before && *state->apply_not_before > now) status.apply_not_before = time_text(*state->apply_not_before);
  status.quota.recent = static_cast<std::uint64_t>(std::count_if(
      state->requests.begin(), state->requests.end(), [now](std::int64_t at) { return now - at < kRequestWindow; }));
  return status;
}

std::string admin_https_status_json(const AdminHttpsStatus& status) {
  using Ordered = nlohmann::ordered_json;
  const auto text = [](const std::optional<std::string>& value) { return value ? Ordered(*value) : Ordered(nullptr); };
  const auto certificate = [](const std::optional<CertificateView>& view) {
    if (!view) return Ordered(nullptr);
    Ordered object = Ordered::object();
    object["host"] = view->host;
    object["notAfter"] = view->not_after;
    object["receivedAt"] = view->received_at;
    return object;
  };
  const auto remote = [&](const std::optional<RemoteView>& view) {
    if (!view) return Ordered(nullptr);
    Ordered object = Ordered::object();
    object["status"] = view->status;
    object["error"] = text(view->error);
    object["at"] = view->at;
    return object;
  };
  const auto result = [](const std::optional<ResultView>& view) {
    if (!view) return Ordered(nullptr);
    Ordered object = Ordered::object();
    object["code"] = view->code;
    object["at"] = view->at;
    return object;
  };
  Ordered document = Ordered::object();
  document["service"] = status.service;
  document["linked"] = status.linked;
  document["fqdn"] = text(status.fqdn);
  document["enabled"] = status.enabled;
  document["serving"] = status.serving;
  document["certificate"] = certificate(status.certificate);
  document["remote"] = remote(status.remote);
  Ordered hosts = Ordered::array();
  for (const auto& item : status.hosts) {
    Ordered host = Ordered::object();
    host["host"] = item.host;
    host["primary"] = item.primary;
    host["certificate"] = certificate(item.certificate);
    host["remote"] = remote(item.remote);
    host["lastResult"] = result(item.last_result);
    hosts.push_back(std::move(host));
  }
  document["hosts"] = std::move(hosts);
  document["lastResult"] = result(status.last_result);
  document["nextCheckAt"] = text(status.next_check_at);
  document["applyNotBefore"] = text(status.apply_not_before);
  Ordered quota = Ordered::object();
  quota["limit"] = status.quota.limit;
  quota["windowDays"] = status.quota.window_days;
  quota["required"] = status.quota.required;
  quota["recent"] = status.quota.recent;
  document["quota"] = std::move(quota);
  return document.dump();
}

}  // namespace brellix::admin_https
