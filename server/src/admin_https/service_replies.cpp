#include "admin_https/service_replies.h"

#include <nlohmann/json.hpp>

#include <set>

#include "support/unicode.h"

namespace brellix::admin_https {
namespace {

using nlohmann::json;
using Failure = CertificateServiceFailure;
using FailureKind = CertificateServiceFailure::Kind;

Failure failure(FailureKind kind) { return Failure{kind, std::nullopt}; }

// The status classes of a reply that is not read as a body. `not_found_read`:
// the download reads its 404 body itself.
std::optional<Failure> classify(const std::optional<reachability::ServiceReply>& reply, bool not_found_read) {
  if (!reply) return failure(FailureKind::Unreachable);
  const auto status = reply->status;
  if (status >= 200 && status < 300) return std::nullopt;
  if (status == 404 && not_found_read) return std::nullopt;
  switch (status) {
    case 429:
      return Failure{FailureKind::RateLimited, reply->retry_after};
    case 401:
      return failure(FailureKind::BadCredentials);
    case 403:
      return failure(FailureKind::Suspended);
    case 400:
    case 404:
    case 409:
    case 422:
      return failure(FailureKind::Rejected);
    case 503:
      return failure(FailureKind::Unavailable);
    default:
      return failure(FailureKind::Unreachable);
  }
}

// One JSON value with white space around it; a key given twice in the
// top-level object fails (nested values are held whole, last key wins).
std::optional<json> parse_body(std::string_view body) {
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (depth == 1 && keys.size() == 1 && !keys.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      default:
        break;
    }
    return true;
  };
  json value = json::parse(body.begin(), body.end(), watch, false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

// The fields of a document in object or array form: the value under each
// key (absent as none); none when the shape does not fit.
std::optional<std::vector<std::optional<json>>> fields_of(const json& value, std::initializer_list<std::string_view> keys,
                                                        std::size_t required) {
  std::vector<std::optional<json>> out(keys.size());
  if (value.is_object()) {
    std::size_t i = 0;
    for (auto key : keys) {
      auto found = value.find(std::string(key));
      if (found != value.end()) out[i] = *found;
      ++i;
    }
  } else if (value.is_array()) {
    if (value.size() > keys.size() || value.size() < required) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = value[i];
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (!out[i]) return std::nullopt;
  }
  return out;
}

// A text member that may be absent or null; false when it is another type.
bool optional_text(const std::optional<json>& value, std::optional<std::string>& out) {
  if (!value || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

std::optional<CertificateRequestState> state_of(std::string_view word) {
  if (word == "pending") return CertificateRequestState::Pending;
  if (word == "issued") return CertificateRequestState::Issued;
  if (word == "failed") return CertificateRequestState::Failed;
  return std::nullopt;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

HostCertificateOutcome read_summary(const json& element) {
  using Kind = HostCertificateOutcome::Kind;
  auto found = element.find("certificate");
  if (found == element.end()) return {Kind::NoCertificate, {}, {}};
  if (found->is_null()) return {Kind::NotRequested, {}, {}};
  auto fields = fields_of(*found, {"status", "fingerprint"}, 1);
  if (!fields || !(*fields)[0]->is_string()) return {Kind::Unexpected, {}, {}};
  std::optional<std::string> fingerprint;
  if (!optional_text((*fields)[1], fingerprint)) return {Kind::Unexpected, {}, {}};
  auto state = state_of((*fields)[0]->get<std::string>());
  if (!state) return {Kind::Unexpected, {}, {}};
  if (fingerprint) {
    for (auto& c : *fingerprint) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return {Kind::Known, *state, std::move(fingerprint)};
}

}  // namespace

std::variant<CertificateRequestState, CertificateServiceFailure> read_certificate_request_reply(
    const std::optional<reachability::ServiceReply>& reply) {
  if (auto failed = classify(reply, false)) return *failed;
  auto body = parse_body(reply->body);
  if (!body) return failure(FailureKind::Unreachable);
  auto fields = fields_of(*body, {"status"}, 1);
  if (!fields || !(*fields)[0]->is_string()) return failure(FailureKind::Unreachable);
  auto state = state_of((*fields)[0]->get<std::string>());
  if (!state) return failure(FailureKind::Unreachable);
  return *state;
}

std::variant<std::vector<HostCertificateOutcome>, CertificateServiceFailure> read_certificate_hosts_reply(
    const std::optional<reachability::ServiceReply>& reply, const std::vector<std::string>& names) {
  if (auto failed = classify(reply, false)) return *failed;
  auto body = parse_body(reply->body);
  if (!body) return failure(FailureKind::Unreachable);
  auto fields = fields_of(*body, {"hosts"}, 1);
  if (!fields || !(*fields)[0]->is_array()) return failure(FailureKind::Unreachable);
  const json& hosts = *(*fields)[0];
  for (const auto& element : hosts) {
    if (!element.is_object()) return failure(FailureKind::Unreachable);
  }
  std::vector<HostCertificateOutcome> outcomes;
  outcomes.reserve(names.size());
  for (const auto& name : names) {
    const json* match = nullptr;
    for (const auto& element : hosts) {
      auto fqdn = element.find("fqdn");
      if (fqdn != element.end() && fqdn->is_string() && ascii_iequal(fqdn->get_ref<const std::string&>(), name)) {
        match = &element;
        break;
      }
    }
    outcomes.push_back(match ? read_summary(*match)
                             : HostCertificateOutcome{HostCertificateOutcome::Kind::NotListed, {}, {}});
  }
  return outcomes;
}

std::variant<CertificateFetch, CertificateServiceFailure> read_certificate_fetch_reply(
    const std::optional<reachability::ServiceReply>& reply) {
  if (auto failed = classify(reply, true)) return *failed;
  auto body = parse_body(reply->body);
  if (reply->status == 404) {
    if (!body) return failure(FailureKind::Rejected);
    auto fields = fields_of(*body, {"error"}, 1);
    if (fields && (*fields)[0]->is_string() && (*fields)[0]->get<std::string>() == "not_requested") {
      return CertificateFetch{CertificateFetch::Kind::NotRequested, {}, {}, {}};
    }
    return failure(FailureKind::Rejected);
  }
  if (!body) return failure(FailureKind::Unreachable);
  auto fields = fields_of(*body, {"status", "certificate", "private_key", "error"}, 1);
  if (!fields || !(*fields)[0]->is_string()) return failure(FailureKind::Unreachable);
  std::optional<std::string> chain;
  std::optional<std::string> key;
  std::optional<std::string> error;
  if (!optional_text((*fields)[1], chain) || !optional_text((*fields)[2], key) ||
      !optional_text((*fields)[3], error)) {
    return failure(FailureKind::Unreachable);
  }
  const auto state = state_of((*fields)[0]->get<std::string>());
  if (!state) return failure(FailureKind::Unreachable);
  switch (*state) {
    case CertificateRequestState::Issued:
      if (!chain || !key) return failure(FailureKind::Unreachable);
      return CertificateFetch{CertificateFetch::Kind::Issued, std::move(*chain), std::move(*key), {}};
    case CertificateRequestState::Failed:
      return CertificateFetch{CertificateFetch::Kind::Failed, {}, {}, truncate_service_error_text(error)};
    case CertificateRequestState::Pending:
      break;
  }
  return CertificateFetch{CertificateFetch::Kind::Pending, {}, {}, {}};
}

std::optional<std::string> truncate_service_error_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string kept;
  std::size_t offset = 0;
  std::size_t count = 0;
  while (offset < text->size() && count < 200) {
    auto code_point = support::next_code_point(*text, offset);
    if (!code_point) break;
    if (*code_point < 32 || (*code_point >= 127 && *code_point <= 159)) continue;
    support::append_utf8(kept, *code_point);
    ++count;
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

}  // namespace brellix::admin_https
