#include "admin/pellar/responses.h"


#include <nlohmann/json.hpp>

#include "admin/errors.h"
#include "settings/store/settings_setters.h"
#include "settings/store/snapshot_load.h"
#include "settings/store/snapshot_save.h"

namespace brellix::admin {
namespace {

using pellar_link::PellarLinkErrorKind;
using Ordered = nlohmann::ordered_json;

template <class T>
Ordered text_or_null(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

Ordered result_or_null(const std::optional<pellar_link::ResultView>& result) {
  if (!result) return nullptr;
  Ordered object = Ordered::object();
  object["code"] = result->code;
  object["at"] = result->at;
  return object;
}

Ordered status_value(const pellar_link::LinkStatus& status) {
  Ordered document = Ordered::object();
  document["service"] = status.service;
  if (status.account) {
    Ordered account = Ordered::object();
    account["email"] = *status.account;
    document["account"] = std::move(account);
  } else {
    document["account"] = nullptr;
  }
  document["fqdn"] = text_or_null(status.fqdn);
  document["primary"] = text_or_null(status.primary);
  Ordered hosts = Ordered::array();
  for (const auto& host : status.hosts) {
    Ordered item = Ordered::object();
    item["fqdn"] = host.fqdn;
    item["primary"] = host.primary;
    item["lastResult"] = result_or_null(host.last_result);
    item["halted"] = text_or_null(host.halted);
    hosts.push_back(std::move(item));
  }
  document["hosts"] = std::move(hosts);
  document["maxHosts"] = status.max_hosts;
  if (status.last_success) {
    Ordered success = Ordered::object();
    success["ip"] = status.last_success->code;
    success["at"] = status.last_success->at;
    document["lastSuccess"] = std::move(success);
  } else {
    document["lastSuccess"] = nullptr;
  }
  document["lastResult"] = result_or_null(status.last_result);
  document["halted"] = text_or_null(status.halted);
  if (status.registration) {
    Ordered registration = Ordered::object();
    registration["email"] = status.registration->code;
    registration["expiresAt"] = status.registration->at;
    document["registration"] = std::move(registration);
  } else {
    document["registration"] = nullptr;
  }
  document["registrationOutcome"] = text_or_null(status.registration_outcome);
  const auto& v6 = status.ipv6;
  Ordered ipv6 = Ordered::object();
  ipv6["register"] = v6.register_ipv6;
  ipv6["lastSent"] = text_or_null(v6.last_sent);
  ipv6["lastSentAt"] = text_or_null(v6.last_sent_at);
  ipv6["current"] = text_or_null(v6.current);
  ipv6["currentState"] = v6.current_state;
  ipv6["observed"] = text_or_null(v6.observed);
  ipv6["observedState"] = v6.observed_state;
  ipv6["mismatch"] = v6.mismatch;
  ipv6["reachability"] = text_or_null(v6.reachability);
  ipv6["withheld"] = text_or_null(v6.withheld);
  ipv6["deletePending"] = v6.delete_pending;
  ipv6["pendingHosts"] = v6.pending_hosts;
  ipv6["lastDelete"] = result_or_null(v6.last_delete);
  document["ipv6"] = std::move(ipv6);
  return document;
}

}  // namespace

http::Response pellar_error_response(const pellar_link::PellarLinkError& error) {
  // A generic object: its keys come out in ascending order.
  nlohmann::json body = nlohmann::json::object();
  const auto delay = [&] { return error.retry_after ? nlohmann::json(*error.retry_after) : nlohmann::json(nullptr); };
  unsigned status = 502;
  switch (error.kind) {
    case PellarLinkErrorKind::Invalid:
      status = 422;
      body["error"] = "invalid_input";
      break;
    case PellarLinkErrorKind::NotLinked:
      status = 409;
      body["error"] = "not_linked";
      break;
    case PellarLinkErrorKind::BadCredentials:
      status = 422;
      body["error"] = "bad_credentials";
      break;
    case PellarLinkErrorKind::Rejected:
      status = 422;
      body["error"] = "rejected";
      body["code"] = error.code;
      break;
    case PellarLinkErrorKind::RateLimited:
      status = 429;
      body["error"] = "rate_limited";
      body["retryAfter"] = delay();
      break;
    case PellarLinkErrorKind::Unavailable:
      status = 503;
      body["error"] = "pellar_unavailable";
      body["code"] = error.code;
      body["retryAfter"] = delay();
      break;
    case PellarLinkErrorKind::Unreachable:
      body["error"] = "pellar_unreachable";
      break;
    case PellarLinkErrorKind::Unexpected:
      body["error"] = "pellar_unexpected";
      break;
    case PellarLinkErrorKind::Storage:
      status = 503;
      body["error"] = "pellar_link_unavailable";
      break;
  }
  return json_response(status, body.dump());
}

std::string link_status_direct_json(const pellar_link::LinkStatus& status) { return status_value(status).dump(); }

std::string link_status_object_json(const pellar_link::LinkStatus& status,
                                    const std::vector<std::pair<std::string, bool>>& added) {
  // Through the text: a generic object sorts the keys at every level.
  nlohmann::json object = nlohmann::json::parse(status_value(status).dump());
  for (const auto& [key, value] : added) object[key] = value;
  return object.dump();
}

bool save_primary_as_server_name(const ServerNameTie& tie, std::string_view host_name, std::string_view actor,
                                 const std::function<void()>& before_save) {
  if (!tie.control) return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto loaded = settings::load_settings_snapshot(tie.database);
    if (!loaded) return false;
    if (loaded->settings.server_fqdn == host_name) return true;
    auto named = settings::apply_checked_settings_text(settings::clone_settings_snapshot(loaded->settings), host_name);
    if (!named) return false;
    if (before_save) before_save();
    auto saved = settings::save_settings_snapshot(*tie.control, tie.database, loaded->revision, *named, actor);
    if (saved) return true;
    if (saved.error().kind != settings::OpenNapSettingsErrorKind::RevisionConflict) return false;
  }
  return false;
}

// kept alive by: the server's blocking pool, which outlives every request task
runtime::Awaitable<http::Response> respond_with_link_status(runtime::BlockingPool& pool,
                                                            std::shared_ptr<pellar_link::PellarLink> link) {
  auto job = [link] { return pellar_link::link_status(*link); };
  auto status = co_await runtime::run_blocking(pool, std::move(job));
  http::Response answer;
  if (!status) {
    answer = pellar_error_response(pellar_link::PellarLinkError::of(PellarLinkErrorKind::Storage));
  } else if (!*status) {
    answer = pellar_error_response(status->error());
  } else {
    answer = json_response(200, link_status_direct_json(**status));
  }
  co_return answer;
}

runtime::Awaitable<http::Response> respond_with_link_status_and_server_name(
    // kept alive by: the server's blocking pool, which outlives every request task
    runtime::BlockingPool& pool, ServerNameTie tie, std::string actor, std::shared_ptr<pellar_link::PellarLink> link) {
  auto job = [link] { return pellar_link::link_status(*link); };
  auto status = co_await runtime::run_blocking(pool, std::move(job));
  http::Response answer;
  std::optional<pellar_link::LinkStatus> read;
  if (!status) {
    answer = pellar_error_response(pellar_link::PellarLinkError::of(PellarLinkErrorKind::Storage));
  } else if (!*status) {
    answer = pellar_error_response(status->error());
  } else {
    read.emplace(std::move(**status));
  }
  if (read) {
    std::vector<std::pair<std::string, bool>> added;
    if (read->primary) {
      auto tie_job = [tie, host = *read->primary, actor] { return save_primary_as_server_name(tie, host, actor); };
      auto saved = co_await runtime::run_blocking(pool, std::move(tie_job));
      added.emplace_back("serverNameSaved", saved && *saved);
    }
    answer = json_response(200, link_status_object_json(*read, added));
  }
  co_return answer;
}

}  // namespace brellix::admin
