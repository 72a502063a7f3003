// How the certificate service's replies are read: one classification of
// failed replies shared by the three calls (request, host list, download),
// and one reader per call for the 2xx bodies (the download also reads its
// 404 body). Every reply, malformed ones included, maps to one outcome.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "reachability/service_transport.h"

namespace brellix::admin_https {

struct CertificateServiceFailure {
  enum class Kind : std::uint8_t { RateLimited, BadCredentials, Suspended, Rejected, Unavailable, Unreachable };
  Kind kind = Kind::Unreachable;
  std::optional<std::uint64_t> retry_after;  // RateLimited only
  bool operator==(const CertificateServiceFailure&) const = default;
};

enum class CertificateRequestState : std::uint8_t { Pending, Issued, Failed };

// A 2xx certificate request reply: its state; or the failure.
std::variant<CertificateRequestState, CertificateServiceFailure> read_certificate_request_reply(
    const std::optional<reachability::ServiceReply>& reply);

// One requested host in the host list.
struct HostCertificateOutcome {
  enum class Kind : std::uint8_t {
    NotListed,     // no element with that fqdn (ASCII case ignored)
    NoCertificate, // the element has no `certificate` key at all
    NotRequested,  // `certificate` is null
    Unexpected,    // a summary that does not read or names an unknown state
    Known,
  };
  Kind kind = Kind::Unexpected;
  CertificateRequestState state = CertificateRequestState::Pending;  // Known
  std::optional<std::string> fingerprint;                            // Known, lower case
  bool operator==(const HostCertificateOutcome&) const = default;
};
// One outcome per requested name, in that order; or the failure of the
// whole reply.
std::variant<std::vector<HostCertificateOutcome>, CertificateServiceFailure> read_certificate_hosts_reply(
    const std::optional<reachability::ServiceReply>& reply, const std::vector<std::string>& names);

struct CertificateFetch {
  enum class Kind : std::uint8_t { Issued, Failed, Pending, NotRequested };
  Kind kind = Kind::Pending;
  std::string chain;  // Issued: the PEM chain
  std::string key;    // Issued: the PEM private key
  std::optional<std::string> reason;  // Failed
};
std::variant<CertificateFetch, CertificateServiceFailure> read_certificate_fetch_reply(
    const std::optional<reachability::ServiceReply>& reply);

// Control characters (U+0000 to U+001F, U+007F to U+009F) dropped, at most
// 200 characters kept; none for an absent or then empty text.
std::optional<std::string> truncate_service_error_text(const std::optional<std::string>& text);

}  // namespace brellix::admin_https
