// The administration HTTPS certificate store: the certificates obtained for
// remote administrators, the TLS server configuration built over them, the
// choice of certificate by the server name a client asks for, and the
// answers about them (is HTTPS usable now, which certificates are installed).
//
// The store's content is replaced as a whole, by one pointer swap under the
// write lock, after everything new was built; readers copy under the read
// lock, and a handshake that already holds a configuration keeps using it.
// A resolver and a configuration never change once built. Everything here
// is safe from any thread; OpenSSL stays inside the .cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <shared_mutex>

struct ssl_ctx_st;

namespace brellix::features {

// A certificate chain with its private key, ready to be presented.
class AdminCertifiedKey;
using AdminCertifiedKeyHandle = std::shared_ptr<const AdminCertifiedKey>;

enum class AdminCertificateError : std::uint8_t { InvalidChain = 0, InvalidKey = 1, KeyMismatch = 2 };

// One certificate as loaded for installation.
struct LoadedAdminCertificate {
  std::string host_name;
  std::string certificate_text;  // the stored PEM chain, leaf first
  std::uint64_t not_after = 0;   // Unix seconds, from the leaf
  AdminCertifiedKeyHandle key;
};

// Reads a PEM chain (leaf first) and a PEM private key.
std::expected<LoadedAdminCertificate, AdminCertificateError> load_admin_certificate(std::string host_name,
                                                                                    std::string_view chain_pem,
                                                                                    std::string_view key_pem);

// The DER bytes of every certificate section of a PEM text, in order;
// sections of other kinds are skipped. None when a certificate section is
// malformed or there is no certificate at all. `load_admin_certificate`
// reads its chain with the same reader.
std::optional<std::vector<std::vector<std::uint8_t>>> read_pem_certificates(std::string_view chain_pem);

// The certificate choice of every handshake; immutable once built.
struct SniResolver {
  struct Entry {
    std::string host_name;
    AdminCertifiedKeyHandle key;
    std::uint64_t not_after = 0;
  };
  std::vector<Entry> hosts;
  std::string default_host;
};

// The key to present for the server name the client sent (none when it sent
// none), at `now` (Unix seconds): the first valid entry of that name
// (ASCII case ignored), else the valid default host, else the first valid
// entry; none when every certificate has expired. Valid: not_after > now.
AdminCertifiedKeyHandle resolve_admin_certificate(const SniResolver& resolver,
                                                  std::optional<std::string_view> server_name, std::int64_t now);

// The TLS server configuration over a resolver: TLS 1.2 and 1.3, the
// certificate chosen in the client-hello callback, ALPN exactly "http/1.1".
class AdminTlsConfig {
 public:
  ~AdminTlsConfig();
  AdminTlsConfig(const AdminTlsConfig&) = delete;
  AdminTlsConfig& operator=(const AdminTlsConfig&) = delete;

  // The OpenSSL context for the administration listener's TLS streams.
  ssl_ctx_st* native_handle() const { return context_; }
  const std::shared_ptr<const SniResolver>& resolver() const { return resolver_; }

  static std::shared_ptr<const AdminTlsConfig> build(std::shared_ptr<const SniResolver> resolver);

 private:
  AdminTlsConfig(ssl_ctx_st* context, std::shared_ptr<const SniResolver> resolver)
      : context_(context), resolver_(std::move(resolver)) {}
  ssl_ctx_st* context_;
  std::shared_ptr<const SniResolver> resolver_;
};

struct CertificateStatus {
  std::string host_name;
  std::uint64_t not_after = 0;
  std::string certificate_text;
  friend bool operator==(const CertificateStatus&, const CertificateStatus&) = default;
};

struct CertificateStoreContent {
  std::vector<CertificateStatus> status;
  std::string preferred_host;
  std::shared_ptr<const AdminTlsConfig> config;  // absent when it could not be built
  std::shared_ptr<const SniResolver> resolver;
};

struct CertificateStoreSnapshot {
  std::vector<CertificateStatus> status;
  std::string preferred_host;
};

// Shared by the certificate lifecycle (writer), the administration listener
// and the status routes (readers). Lock: `mutex`, a read-write lock held only
// to copy or to swap; nothing done under it can fail half-way, so it carries
// no poison mark. The two flags are read without it.
struct AdminCertificateStore {
  std::shared_mutex mutex;
  std::optional<CertificateStoreContent> content;  // guarded by mutex
  std::atomic<bool> https_wanted{false};
  std::atomic<bool> https_refused{false};
};

// The one write of the store: a content without a TLS configuration makes
// the store absent. The previous content is released after the lock.
void replace_certificate_store(AdminCertificateStore& store, std::optional<CertificateStoreContent> content);

// Builds the status list, the resolver and the configuration, then swaps.
void install_admin_certificates(AdminCertificateStore& store, std::vector<LoadedAdminCertificate> certificates,
                                std::string preferred_host);

enum class HttpsAvailability : std::uint8_t { NotWanted = 0, Usable = 1, Unusable = 2 };
HttpsAvailability https_availability(AdminCertificateStore& store, std::int64_t now);

std::optional<CertificateStoreSnapshot> certificate_store_snapshot(AdminCertificateStore& store);

// The configuration to accept a connection with; none while absent.
std::shared_ptr<const AdminTlsConfig> current_admin_tls_config(AdminCertificateStore& store);

// The leaf's subject common name. Only tests read it; it stays here because
// the key type is complete only in admin_certificates.cpp.
std::string certified_key_common_name(const AdminCertifiedKey& key);

}  // namespace brellix::features
