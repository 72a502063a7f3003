// The exchange with the dynamic-DNS service about the linked hosts'
// certificates, inside one certificate check: requests ("apply"), the host
// list's certificate states, downloads, validation, sealing and the remote
// state of each host. Each operation gives one (host, result) pair per host
// it handled. A downloaded certificate is validated before it is stored and
// is never run; its key is stored sealed.
// Runs with the check lock held; takes the store lock only around each
// load-modify-save and sends requests without it. Blocking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin_https/lifecycle.h"
#include "reachability/service_transport.h"

namespace brellix::admin_https {

using HostResults = std::vector<std::pair<std::string, AdminCertificateResult>>;

struct ServiceAccount {
  std::string_view email;
  std::string_view password;
};

// A host needs a request without an entry, without a remote state, or
// while its remote status is "not_requested".
bool needs_certificate_request(const settings::Stored& state, std::string_view host);

// POST or GET of root + "/api/v1/hosts/{name}/certificate", IPv4 only,
// User-Agent then the account's Basic authorization. The caller wipes it.
reachability::ServiceRequest build_certificate_service_request(reachability::HttpMethod method, std::string_view host,
                                                               const ServiceAccount& account);

HostResults request_certificates(AdminHttps& https, const std::vector<std::string>& hosts,
                                 const ServiceAccount& account, const settings::Stored& state, std::int64_t now);
HostResults check_certificate_states(AdminHttps& https, const std::vector<std::string>& hosts,
                                     const ServiceAccount& account, const settings::Stored& state, std::int64_t now);
AdminCertificateResult download_certificate(AdminHttps& https, std::string_view host,
                                            const std::optional<settings::StoredCertificate>& stored,
                                            const ServiceAccount& account, std::int64_t now);
// Prints "BRELLIX_ADMIN_HTTPS_DEGRADED stage=record result=storage_failed"
// when it cannot be stored.
void record_remote_state(AdminHttps& https, std::string_view host, std::string_view status,
                         const std::optional<std::string>& reason, std::int64_t now);

}  // namespace brellix::admin_https
