#include "features/administration/admin_certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>

namespace brellix::features {

class AdminCertifiedKey {
 public:
  AdminCertifiedKey(X509* leaf, STACK_OF(X509) * chain, EVP_PKEY* key) : leaf_(leaf), chain_(chain), key_(key) {}
  AdminCertifiedKey(const AdminCertifiedKey&) = delete;
  AdminCertifiedKey& operator=(const AdminCertifiedKey&) = delete;
  ~AdminCertifiedKey() {
    X509_free(leaf_);
    sk_X509_pop_free(chain_, X509_free);
    EVP_PKEY_free(key_);
  }

  X509* leaf() const { return leaf_; }
  STACK_OF(X509) * chain() const { return chain_; }
  EVP_PKEY* key() const { return key_; }

 private:
  X509* leaf_;
  STACK_OF(X509) * chain_;
  EVP_PKEY* key_;
};

namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr memory_bio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The next certificate section of a PEM text; none at its end (no further
// section: PEM_R_NO_START_LINE) and none with `malformed` set when a
// certificate section cannot be read.
X509* read_next_certificate(BIO* bio, bool& malformed) {
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (certificate == nullptr) {
    const unsigned long error = ERR_peek_last_error();
    malformed = !(ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE);
    ERR_clear_error();
  }
  return certificate;
}

std::optional<std::uint64_t> not_after_seconds(const X509* certificate) {
  const ASN1_TIME* not_after = X509_get0_notAfter(certificate);
  if (not_after == nullptr) return std::nullopt;
  std::tm parts{};
  if (ASN1_TIME_to_tm(not_after, &parts) != 1) return std::nullopt;
  auto seconds = timegm(&parts);
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Valid while the not-after second lies ahead; a clock before 1970 reads 0.
bool valid_at(std::uint64_t not_after, std::int64_t now) {
  return not_after > static_cast<std::uint64_t>(now < 0 ? 0 : now);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::int64_t unix_now() {
  using namespace std::chrono;
  auto seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// The host name of a server_name extension (RFC 6066): a two-byte list
// length, then entries of a type byte and a two-byte length; only host_name
// (type 0) counts.
std::optional<std::string_view> read_server_name(const unsigned char* data, std::size_t size) {
  if (size < 2) return std::nullopt;
  std::size_t list = (std::size_t{data[0]} << 8) | data[1];
  if (list + 2 > size) return std::nullopt;
  std::size_t at = 2;
  const std::size_t end = 2 + list;
  while (at + 3 <= end) {
    const unsigned char type = data[at];
    const std::size_t length = (std::size_t{data[at + 1]} << 8) | data[at + 2];
    at += 3;
    if (at + length > end) return std::nullopt;
    if (type == 0) return std::string_view(reinterpret_cast<const char*>(data + at), length);
    at += length;
  }
  return std::nullopt;
}

// The resolver travels with the OpenSSL context itself (a context outlives
// its configuration object while a connection still holds it).
int resolver_index() {
  static const int index = CRYPTO_get_ex_new_index(
      CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr,
      [](void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<const SniResolver>*>(pointer);
      });
  return index;
}

int choose_certificate(SSL* ssl, int* alert, void*) {
  auto* holder = static_cast<std::shared_ptr<const SniResolver>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), resolver_index()));
  if (holder == nullptr || !*holder) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  std::optional<std::string_view> server_name;
  const unsigned char* extension = nullptr;
  std::size_t length = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &extension, &length) == 1) {
    server_name = read_server_name(extension, length);
  }
  auto key = resolve_admin_certificate(**holder, server_name, unix_now());
  if (!key || SSL_use_cert_and_key(ssl, key->leaf(), key->key(), key->chain(), 1) != 1) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The server speaks HTTP/1.1 only; a client that offers ALPN without it is
// refused with no_application_protocol (RFC 7301).
int select_http11(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                  unsigned int in_length, void*) {
  static const unsigned char kProtocols[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, kProtocols, sizeof kProtocols, in, in_length) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::expected<LoadedAdminCertificate, AdminCertificateError> load_admin_certificate(std::string host_name,
                                                                                    std::string_view chain_pem,
                                                                                    std::string_view key_pem) {
  auto chain_bio = memory_bio(chain_pem);
  bool malformed = false;
  X509* leaf = chain_bio ? read_next_certificate(chain_bio.get(), malformed) : nullptr;
  auto not_after = leaf != nullptr ? not_after_seconds(leaf) : std::nullopt;
  if (!not_after) {
    X509_free(leaf);
    ERR_clear_error();
    return std::unexpected(AdminCertificateError::InvalidChain);
  }
  STACK_OF(X509)* chain = sk_X509_new_null();
  while (X509* next = read_next_certificate(chain_bio.get(), malformed)) sk_X509_push(chain, next);

  auto key_bio = memory_bio(key_pem);
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr;
  auto owned = std::make_shared<const AdminCertifiedKey>(leaf, chain, key);
  if (key == nullptr) {
    ERR_clear_error();
    return std::unexpected(AdminCertificateError::InvalidKey);
  }
  if (X509_check_private_key(leaf, key) != 1) {
    ERR_clear_error();
    return std::unexpected(AdminCertificateError::KeyMismatch);
  }
  return LoadedAdminCertificate{std::move(host_name), std::string(chain_pem), *not_after, std::move(owned)};
}

std::optional<std::vector<std::vector<std::uint8_t>>> read_pem_certificates(std::string_view chain_pem) {
  auto bio = memory_bio(chain_pem);
  if (!bio) return std::nullopt;
  std::vector<std::vector<std::uint8_t>> out;
  bool malformed = false;
  while (X509* certificate = read_next_certificate(bio.get(), malformed)) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    X509_free(certificate);
    if (length <= 0) {
      ERR_clear_error();
      return std::nullopt;
    }
    out.emplace_back(der, der + length);
    OPENSSL_free(der);
  }
  if (malformed || out.empty()) return std::nullopt;
  return out;
}

AdminCertifiedKeyHandle resolve_admin_certificate(const SniResolver& resolver,
                                                  std::optional<std::string_view> server_name, std::int64_t now) {
  if (server_name) {
    for (const auto& entry : resolver.hosts) {
      if (valid_at(entry.not_after, now) && equals_ignoring_ascii_case(entry.host_name, *server_name)) {
        return entry.key;
      }
    }
  }
  for (const auto& entry : resolver.hosts) {
    if (valid_at(entry.not_after, now) && entry.host_name == resolver.default_host) return entry.key;
  }
  for (const auto& entry : resolver.hosts) {
    if (valid_at(entry.not_after, now)) return entry.key;
  }
  return nullptr;
}

AdminTlsConfig::~AdminTlsConfig() { SSL_CTX_free(context_); }

std::shared_ptr<const AdminTlsConfig> AdminTlsConfig::build(std::shared_ptr<const SniResolver> resolver) {
  if (!resolver) return nullptr;
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  auto* holder = new std::shared_ptr<const SniResolver>(resolver);
  if (SSL_CTX_set_ex_data(context, resolver_index(), holder) != 1 ||
      SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
    delete holder;
    SSL_CTX_free(context);
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX_set_client_hello_cb(context, choose_certificate, nullptr);
  SSL_CTX_set_alpn_select_cb(context, select_http11, nullptr);
  return std::shared_ptr<const AdminTlsConfig>(new AdminTlsConfig(context, std::move(resolver)));
}

void replace_certificate_store(AdminCertificateStore& store, std::optional<CertificateStoreContent> content) {
  if (content && !content->config) content.reset();
  {
    std::unique_lock lock(store.mutex);
    store.content.swap(content);
  }
  // `content` now holds the previous value, released outside the lock.
}

void install_admin_certificates(AdminCertificateStore& store, std::vector<LoadedAdminCertificate> certificates,
                                std::string preferred_host) {
  if (certificates.empty()) {
    replace_certificate_store(store, std::nullopt);
    return;
  }
  CertificateStoreContent content;
  auto resolver = std::make_shared<SniResolver>();
  resolver->default_host = preferred_host;
  content.status.reserve(certificates.size());
  resolver->hosts.reserve(certificates.size());
  for (auto& certificate : certificates) {
    content.status.push_back({certificate.host_name, certificate.not_after, std::move(certificate.certificate_text)});
    resolver->hosts.push_back({std::move(certificate.host_name), std::move(certificate.key), certificate.not_after});
  }
  content.preferred_host = std::move(preferred_host);
  content.resolver = resolver;
  content.config = AdminTlsConfig::build(std::move(resolver));
  replace_certificate_store(store, std::move(content));
}

HttpsAvailability https_availability(AdminCertificateStore& store, std::int64_t now) {
  std::shared_lock lock(store.mutex);
  if (store.https_refused.load()) return HttpsAvailability::Unusable;
  if (!store.https_wanted.load()) return HttpsAvailability::NotWanted;
  if (store.content) {
    for (const auto& entry : store.content->status) {
      if (valid_at(entry.not_after, now)) return HttpsAvailability::Usable;
    }
  }
  return HttpsAvailability::Unusable;
}

std::optional<CertificateStoreSnapshot> certificate_store_snapshot(AdminCertificateStore& store) {
  std::shared_lock lock(store.mutex);
  if (!store.content) return std::nullopt;
  return CertificateStoreSnapshot{store.content->status, store.content->preferred_host};
}

std::shared_ptr<const AdminTlsConfig> current_admin_tls_config(AdminCertificateStore& store) {
  std::shared_lock lock(store.mutex);
  if (!store.content) return nullptr;
  return store.content->config;
}

std::string certified_key_common_name(const AdminCertifiedKey& key) {
  char buffer[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(key.leaf()), NID_commonName, buffer, sizeof buffer);
  return buffer;
}

}  // namespace brellix::features
