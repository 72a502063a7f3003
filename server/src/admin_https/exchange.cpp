#include "admin_https/exchange.h"

#include <limits>

#include "admin_https/service_replies.h"
#include "admin_https/store.h"
#include "admin_https/tls/certificate_validation.h"
#include "observability/event_line.h"
#include "persistence/accounts/passwords.h"

namespace brellix::admin_https {
namespace {

using Result = AdminCertificateResult;
using FailureKind = CertificateServiceFailure::Kind;

constexpr std::uint64_t kLongRateLimit = 601;
constexpr std::int64_t kRequestWindow = 2'592'000;  // 30 days

Result code_of(const CertificateServiceFailure& failure) {
  switch (failure.kind) {
    case FailureKind::RateLimited:
      return Result::PellarRateLimited;
    case FailureKind::BadCredentials:
      return Result::PellarBadCredentials;
    case FailureKind::Suspended:
      return Result::Suspended;
    case FailureKind::Rejected:
      return Result::PellarRejected;
    case FailureKind::Unavailable:
      return Result::PellarUnavailable;
    case FailureKind::Unreachable:
      break;
  }
  return Result::PellarUnreachable;
}

std::string_view failure_name(tls::AdminCertificateError error) {
  switch (error) {
    case tls::AdminCertificateError::Invalid:
      return "Unreadable";
    case tls::AdminCertificateError::KeyMismatch:
      return "Rejected";
    case tls::AdminCertificateError::Expired:
      return "Expired";
    case tls::AdminCertificateError::NotYetValid:
      return "NotYetValid";
    case tls::AdminCertificateError::HostMismatch:
      return "WrongHost";
  }
  return "Unreadable";
}

std::int64_t saturating_add(std::int64_t base, std::uint64_t delta) {
  const auto max = std::numeric_limits<std::int64_t>::max();
  if (delta > static_cast<std::uint64_t>(max) || base > max - static_cast<std::int64_t>(delta)) return max;
  return base + static_cast<std::int64_t>(delta);
}

const settings::StoredHost* find_entry(const settings::Stored& state, std::string_view host) {
  for (const auto& entry : state.hosts) {
    if (entry.host == host) return &entry;
  }
  return nullptr;
}

std::optional<reachability::ServiceReply> send(AdminHttps& https, reachability::HttpMethod method,
                                               std::string_view host, const ServiceAccount& account) {
  auto request = build_certificate_service_request(method, host, account);
  auto reply = https.link().transport().send(request);
  for (auto& [name, value] : request.headers) persistence::wipe_secret(value);
  return reply;
}

void count_accepted_request(AdminHttps& https, std::int64_t now) {
  auto lock = https.lock_store();
  const bool saved = update_admin_https_state(https.database(), [now](settings::Stored& state) {
                       state.requests.push_back(now);
                       std::erase_if(state.requests, [now](std::int64_t at) { return now - at > kRequestWindow - 1; });
                     }).has_value();
  if (!saved) observability::write_event_line("BRELLIX_ADMIN_HTTPS_DEGRADED stage=request_count result=storage_failed");
}

Result apply_remote_status(AdminHttps& https, std::string_view host, const HostCertificateOutcome& outcome,
                           const settings::Stored& state, const ServiceAccount& account, std::int64_t now) {
  using Kind = HostCertificateOutcome::Kind;
  const auto* entry = find_entry(state, host);
  const std::optional<settings::StoredCertificate> stored =
      entry != nullptr ? entry->certificate : std::optional<settings::StoredCertificate>();
  switch (outcome.kind) {
    case Kind::NotListed:
      return Result::PellarRejected;
    case Kind::NoCertificate:
      return Result::PellarUnavailable;
    case Kind::Unexpected:
      return Result::PellarUnreachable;
    case Kind::NotRequested:
      record_remote_state(https, host, "not_requested", std::nullopt, now);
      return Result::NotRequested;
    case Kind::Known:
      break;
  }
  switch (outcome.state) {
    case CertificateRequestState::Pending:
      record_remote_state(https, host, "pending", std::nullopt, now);
      return Result::Pending;
    case CertificateRequestState::Issued:
      if (stored && outcome.fingerprint && *outcome.fingerprint == stored->fingerprint &&
          https.client_state().installed_fingerprint(host) == stored->fingerprint) {
        record_remote_state(https, host, "issued", std::nullopt, now);
        return Result::Current;
      }
      return download_certificate(https, host, stored, account, now);
    case CertificateRequestState::Failed:
      if (entry != nullptr && entry->remote && entry->remote->status == "failed") {
        record_remote_state(https, host, "failed", entry->remote->error, now);
        return Result::Failed;
      }
      return download_certificate(https, host, stored, account, now);
  }
  return Result::PellarUnreachable;
}

}  // namespace

bool needs_certificate_request(const settings::Stored& state, std::string_view host) {
  const auto* entry = find_entry(state, host);
  return entry == nullptr || !entry->remote || entry->remote->status == "not_requested";
}

reachability::ServiceRequest build_certificate_service_request(reachability::HttpMethod method, std::string_view host,
                                                               const ServiceAccount& account) {
  auto request = reachability::build_get_request(
      reachability::service_endpoints().root + "/api/v1/hosts/" + reachability::percent_encode_component(host) +
          "/certificate",
      {{"Authorization", reachability::basic_authorization_value(account.email, account.password)}});
  request.method = method;
  return request;
}

void record_remote_state(AdminHttps& https, std::string_view host, std::string_view status,
                         const std::optional<std::string>& reason, std::int64_t now) {
  auto lock = https.lock_store();
  const bool saved = update_admin_https_state(https.database(), [&](settings::Stored& state) {
                       host_entry(state, host).remote = settings::StoredRemoteState{std::string(status), reason, now};
                     }).has_value();
  if (!saved) observability::write_event_line("BRELLIX_ADMIN_HTTPS_DEGRADED stage=record result=storage_failed");
}

AdminCertificateResult download_certificate(AdminHttps& https, std::string_view host,
                                            const std::optional<settings::StoredCertificate>& stored,
                                            const ServiceAccount& account, std::int64_t now) {
  auto read = read_certificate_fetch_reply(send(https, reachability::HttpMethod::Get, host, account));
  if (const auto* failure = std::get_if<CertificateServiceFailure>(&read)) return code_of(*failure);
  auto& fetched = std::get<CertificateFetch>(read);
  persistence::WipedText key(std::move(fetched.key));
  switch (fetched.kind) {
    case CertificateFetch::Kind::NotRequested:
      record_remote_state(https, host, "not_requested", std::nullopt, now);
      return Result::NotRequested;
    case CertificateFetch::Kind::Pending:
      record_remote_state(https, host, "pending", std::nullopt, now);
      return Result::Pending;
    case CertificateFetch::Kind::Failed:
      record_remote_state(https, host, "failed", fetched.reason, now);
      return Result::Failed;
    case CertificateFetch::Kind::Issued:
      break;
  }
  record_remote_state(https, host, "issued", std::nullopt, now);
  auto valid = tls::validate_admin_certificate(fetched.chain, *key, host, now);
  if (!valid) {
    observability::write_event_line("BRELLIX_ADMIN_HTTPS_INVALID_CERTIFICATE host={} reason={}", host,
                                    failure_name(valid.error()));
    return Result::InvalidCertificate;
  }
  if (stored && stored->fingerprint == valid->fingerprint &&
      https.client_state().installed_fingerprint(host) == valid->fingerprint) {
    return Result::Current;
  }
  auto cipher = admin_https_cipher(https.database());
  if (!cipher) return Result::StorageFailed;
  auto sealed_chain = seal_admin_https_secret(*cipher, fetched.chain);
  if (!sealed_chain) return Result::StorageFailed;
  auto sealed_key = seal_admin_https_secret(*cipher, *key);
  if (!sealed_key) return Result::StorageFailed;
  auto lock = https.lock_store();
  const bool saved = update_admin_https_state(https.database(), [&](settings::Stored& state) {
                       host_entry(state, host).certificate =
                           settings::StoredCertificate{std::string(host), valid->fingerprint, valid->not_after, now,
                                                       std::move(*sealed_chain), std::move(*sealed_key)};
                     }).has_value();
  return saved ? Result::Received : Result::StorageFailed;
}

HostResults request_certificates(AdminHttps& https, const std::vector<std::string>& hosts,
                                 const ServiceAccount& account, const settings::Stored& state, std::int64_t now) {
  std::vector<std::string> needing;
  for (const auto& host : hosts) {
    if (needs_certificate_request(state, host)) needing.push_back(host);
  }
  if (needing.empty()) return check_certificate_states(https, hosts, account, state, now);
  HostResults pairs;
  std::optional<std::int64_t> apply_not_before;
  for (const auto& host : needing) {
    if (apply_not_before) {
      pairs.emplace_back(host, Result::ApplyLimited);
      continue;
    }
    auto reply = send(https, reachability::HttpMethod::Post, host, account);
    const auto status = reply ? reply->status : 0;
    auto read = read_certificate_request_reply(reply);
    if (const auto* requested = std::get_if<CertificateRequestState>(&read)) {
      if (*requested == CertificateRequestState::Issued) {
        const auto* entry = find_entry(state, host);
        pairs.emplace_back(host, download_certificate(https, host,
                                                      entry != nullptr ? entry->certificate : std::nullopt, account,
                                                      now));
        continue;
      }
      if (status == 202) count_accepted_request(https, now);
      record_remote_state(https, host, *requested == CertificateRequestState::Pending ? "pending" : "failed",
                          std::nullopt, now);
      pairs.emplace_back(host, Result::Applied);
      continue;
    }
    const auto& failure = std::get<CertificateServiceFailure>(read);
    if (failure.kind == FailureKind::RateLimited) {
      if (failure.retry_after && *failure.retry_after >= kLongRateLimit) {
        apply_not_before = saturating_add(now, *failure.retry_after);
        pairs.emplace_back(host, Result::ApplyLimited);
        continue;
      }
      pairs.emplace_back(host, Result::PellarRateLimited);
      break;
    }
    pairs.emplace_back(host, code_of(failure));
    if (failure.kind == FailureKind::BadCredentials) break;
  }
  bool saved = false;
  {
    auto lock = https.lock_store();
    saved = update_admin_https_state(https.database(), [&](settings::Stored& stored) {
              stored.apply_not_before = apply_not_before;
            }).has_value();
  }
  if (!saved) {
    for (auto& pair : pairs) pair.second = Result::StorageFailed;
  }
  return pairs;
}

HostResults check_certificate_states(AdminHttps& https, const std::vector<std::string>& hosts,
                                     const ServiceAccount& account, const settings::Stored& state, std::int64_t now) {
  HostResults pairs;
  if (hosts.size() == 1) {
    const auto* entry = find_entry(state, hosts.front());
    if (entry != nullptr && entry->remote && (entry->remote->status == "pending" || entry->remote->status == "failed")) {
      pairs.emplace_back(hosts.front(), download_certificate(https, hosts.front(), entry->certificate, account, now));
      return pairs;
    }
  }
  auto request = reachability::build_get_request(
      reachability::service_endpoints().root + "/api/v1/hosts",
      {{"Authorization", reachability::basic_authorization_value(account.email, account.password)}});
  auto reply = https.link().transport().send(request);
  for (auto& [name, value] : request.headers) persistence::wipe_secret(value);
  auto read = read_certificate_hosts_reply(reply, hosts);
  if (const auto* failure = std::get_if<CertificateServiceFailure>(&read)) {
    for (const auto& host : hosts) pairs.emplace_back(host, code_of(*failure));
    return pairs;
  }
  const auto& outcomes = std::get<std::vector<HostCertificateOutcome>>(read);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    pairs.emplace_back(hosts[i], apply_remote_status(https, hosts[i], outcomes[i], state, account, now));
  }
  return pairs;
}

}  // namespace brellix::admin_https
