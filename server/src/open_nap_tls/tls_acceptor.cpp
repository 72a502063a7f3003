#include "open_nap_tls/tls_acceptor.h"

#include <openssl/ssl.h>

#include <ctime>
#include <limits>

#include "open_nap_tls/certified_key_impl.h"
#include "open_nap_tls/tls_config_impl.h"

namespace brellix::open_nap_tls {

namespace {

// The certificate callback: the resolver's choice at the handshake's time.
int choose_certificate(SSL* ssl, void* argument) {
  auto* resolver = static_cast<OpenNapResolver*>(argument);
  auto now = unix_now_seconds(std::chrono::system_clock::now());
  auto [choice, key] = resolver->select_current_certificate(now);
  if (choice == CertificateChoice::None || !key) return 0;
  if (SSL_use_certificate(ssl, key->certificate()) != 1) return 0;
  if (SSL_use_PrivateKey(ssl, key->key()) != 1) return 0;
  if (key->chain() != nullptr && SSL_set1_chain(ssl, key->chain()) != 1) return 0;
  return 1;
}

}  // namespace

std::int64_t unix_now_seconds(std::chrono::system_clock::time_point now) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds < 0) return 0;
  return static_cast<std::int64_t>(seconds);
}

std::shared_ptr<TlsAcceptorSource> build_client_tls_config(std::shared_ptr<OpenNapResolver> resolver, bool loaded) {
  if (!resolver) return nullptr;
  try {
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
    SSL_CTX* native = context.native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
      return nullptr;
    }
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_cert_cb(native, &choose_certificate, resolver.get());
    auto source = std::make_shared<TlsAcceptorSource>();
    source->resolver = resolver;
    source->configuration = std::make_shared<TlsServerConfig>(std::move(context), std::move(resolver));
    source->loaded = loaded;
    return source;
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<TlsServerConfig> tls_acceptor_at(const TlsAcceptorSource* source, std::int64_t now) {
  if (source == nullptr || !source->loaded || !source->resolver || !source->configuration) return nullptr;
  if (source->resolver->select_current_certificate(now).first == CertificateChoice::None) return nullptr;
  return source->configuration;
}

}  // namespace brellix::open_nap_tls
