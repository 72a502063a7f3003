// The administration certificate store: loading, the choice by server name,
// the store's answers, real TLS handshakes over loopback against
// certificates made here, and swaps under concurrent readers.
#include "features/administration/admin_certificates.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <thread>

#include "testkit/throwaway_certificate.h"

namespace brellix::features {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

std::int64_t real_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

LoadedAdminCertificate load(std::string host, std::int64_t not_after) {
  auto made = make_certificate(host, not_after);
  auto loaded = load_admin_certificate(host, made.chain, made.key);
  EXPECT_TRUE(loaded) << (loaded ? 0 : static_cast<int>(loaded.error()));
  return std::move(*loaded);
}

// The key the store presents to a handshake that names no host.
AdminCertifiedKeyHandle presented(AdminCertificateStore& store, std::int64_t now) {
  std::shared_lock lock(store.mutex);
  if (!store.content || !store.content->resolver) return nullptr;
  return resolve_admin_certificate(*store.content->resolver, std::nullopt, now);
}

std::string chosen(const AdminCertifiedKeyHandle& key) { return key ? certified_key_common_name(*key) : "(none)"; }

TEST(AdminCertificateLoad, RefusesBadInput) {
  auto a = make_certificate("a.example", kNow + 100);
  auto b = make_certificate("b.example", kNow + 100);
  auto loaded = load_admin_certificate("a.example", a.chain, a.key);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->not_after, static_cast<std::uint64_t>(kNow + 100));
  EXPECT_EQ(loaded->certificate_text, a.chain);
  EXPECT_EQ(load_admin_certificate("a", "garbage", a.key).error(), AdminCertificateError::InvalidChain);
  EXPECT_EQ(load_admin_certificate("a", a.chain, "garbage").error(), AdminCertificateError::InvalidKey);
  EXPECT_EQ(load_admin_certificate("a", a.chain, b.key).error(), AdminCertificateError::KeyMismatch);
}

TEST(SniChoice, ByServerNameDefaultAndExpiry) {
  SniResolver resolver;
  for (auto [host, not_after] : {std::pair{"first.example", kNow + 10}, std::pair{"Admin.Example", kNow + 10},
                                 std::pair{"default.example", kNow + 10}, std::pair{"old.example", kNow}}) {
    auto cert = load(host, not_after);
    resolver.hosts.push_back({cert.host_name, cert.key, cert.not_after});
  }
  resolver.default_host = "default.example";
  struct Case {
    std::optional<std::string_view> server_name;
    std::int64_t now;
    std::string_view expected;
  };
  const Case cases[] = {
      {"admin.example", kNow, "Admin.Example"},      // ASCII case ignored
      {"ADMIN.EXAMPLE", kNow, "Admin.Example"},
      {std::nullopt, kNow, "default.example"},       // no name: the default
      {"unknown.example", kNow, "default.example"},  // not the first entry
      {"old.example", kNow, "default.example"},      // expiring this second: not valid
      {"old.example", kNow - 1, "old.example"},
      {std::nullopt, kNow + 10, "(none)"},           // all expired
      {"first.example", -5, "first.example"},        // a clock before 1970 reads 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chosen(resolve_admin_certificate(resolver, c.server_name, c.now)), c.expected)
        << c.server_name.value_or("(no name)") << " at " << c.now;
  }
  resolver.default_host = "DEFAULT.example";  // the default compares byte for byte
  EXPECT_EQ(chosen(resolve_admin_certificate(resolver, std::nullopt, kNow)), "first.example");
}

TEST(AdminCertificateStore, PickAvailabilityAndSnapshots) {
  AdminCertificateStore store;
  EXPECT_EQ(https_availability(store, kNow), HttpsAvailability::NotWanted);
  store.https_wanted = true;
  EXPECT_EQ(https_availability(store, kNow), HttpsAvailability::Unusable);

  std::vector<LoadedAdminCertificate> certificates;
  certificates.push_back(load("preferred.example", kNow - 1));  // expired
  certificates.push_back(load("other.example", kNow + 50));
  install_admin_certificates(store, std::move(certificates), "preferred.example");

  EXPECT_EQ(chosen(presented(store, kNow)), "other.example");
  EXPECT_EQ(chosen(presented(store, kNow - 10)), "preferred.example");
  EXPECT_EQ(https_availability(store, kNow), HttpsAvailability::Usable);
  EXPECT_EQ(https_availability(store, kNow + 50), HttpsAvailability::Unusable);  // the second it ends
  store.https_refused = true;
  EXPECT_EQ(https_availability(store, kNow), HttpsAvailability::Unusable);
  store.https_refused = false;

  auto snapshot = certificate_store_snapshot(store);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->preferred_host, "preferred.example");
  ASSERT_EQ(snapshot->status.size(), 2u);
  EXPECT_EQ(snapshot->status[1].host_name, "other.example");
  EXPECT_EQ(snapshot->status[1].not_after, static_cast<std::uint64_t>(kNow + 50));
  EXPECT_TRUE(current_admin_tls_config(store));

  install_admin_certificates(store, {}, "preferred.example");
  EXPECT_FALSE(certificate_store_snapshot(store));
  EXPECT_EQ(https_availability(store, kNow), HttpsAvailability::Unusable);
  EXPECT_FALSE(presented(store, kNow));
}

TEST(AdminCertificateStore, ContentWithoutConfigurationLeavesTheStoreAbsent) {
  AdminCertificateStore store;
  CertificateStoreContent content;
  content.status.push_back({"a.example", static_cast<std::uint64_t>(kNow + 5), "text"});
  content.preferred_host = "a.example";
  replace_certificate_store(store, std::move(content));
  EXPECT_FALSE(certificate_store_snapshot(store));
}

TEST(AdminCertificateStore, ReplacingReleasesThePreviousContent) {
  AdminCertificateStore store;
  std::vector<LoadedAdminCertificate> first;
  first.push_back(load("one.example", kNow + 50));
  std::weak_ptr<const AdminCertifiedKey> old_key = first[0].key;
  install_admin_certificates(store, std::move(first), "one.example");
  std::weak_ptr<const AdminTlsConfig> old_config = current_admin_tls_config(store);
  EXPECT_FALSE(old_key.expired());

  std::vector<LoadedAdminCertificate> second;
  second.push_back(load("two.example", kNow + 50));
  install_admin_certificates(store, std::move(second), "two.example");
  EXPECT_TRUE(old_key.expired());
  EXPECT_TRUE(old_config.expired());
  EXPECT_EQ(chosen(presented(store, kNow)), "two.example");
}

// A TLS client over loopback: the server's certificate name and the
// negotiated protocol, or nothing when the handshake fails.
struct HandshakeResult {
  std::string common_name;
  std::string alpn;
};

std::optional<HandshakeResult> handshake(const AdminTlsConfig& config, std::optional<std::string> server_name,
                                         std::string_view alpn_offer) {
  // A peer that closes first must not end the test through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  std::thread server([&] {
    int connection = accept(listener, nullptr, nullptr);
    SSL* ssl = SSL_new(config.native_handle());
    SSL_set_fd(ssl, connection);
    if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
    SSL_free(ssl);
    close(connection);
  });

  int client_socket = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(client_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  SSL_CTX* client_context = SSL_CTX_new(TLS_client_method());
  SSL* client = SSL_new(client_context);
  SSL_set_fd(client, client_socket);
  if (server_name) SSL_set_tlsext_host_name(client, server_name->c_str());
  if (!alpn_offer.empty()) {
    SSL_set_alpn_protos(client, reinterpret_cast<const unsigned char*>(alpn_offer.data()),
                        static_cast<unsigned>(alpn_offer.size()));
  }
  std::optional<HandshakeResult> result;
  if (SSL_connect(client) == 1) {
    result.emplace();
    X509* peer = SSL_get1_peer_certificate(client);
    char buffer[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buffer, sizeof buffer);
    result->common_name = buffer;
    X509_free(peer);
    const unsigned char* protocol = nullptr;
    unsigned protocol_length = 0;
    SSL_get0_alpn_selected(client, &protocol, &protocol_length);
    result->alpn.assign(reinterpret_cast<const char*>(protocol), protocol_length);
    SSL_shutdown(client);
  }
  ERR_clear_error();
  SSL_free(client);
  SSL_CTX_free(client_context);
  close(client_socket);
  server.join();
  close(listener);
  return result;
}

const std::string kHttp11Offer = std::string("\x02h2\x08http/1.1", 12);

TEST(AdminTls, HandshakePresentsTheCertificateForTheServerName) {
  const auto now = real_now();
  AdminCertificateStore store;
  std::vector<LoadedAdminCertificate> certificates;
  certificates.push_back(load("expired.example", now - 60));
  certificates.push_back(load("admin.example", now + 3600));
  certificates.push_back(load("home.example", now + 3600));
  install_admin_certificates(store, std::move(certificates), "home.example");
  auto config = current_admin_tls_config(store);
  ASSERT_TRUE(config);

  auto named = handshake(*config, "ADMIN.example", kHttp11Offer);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->common_name, "admin.example");
  EXPECT_EQ(named->alpn, "http/1.1");

  auto unnamed = handshake(*config, std::nullopt, "");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->common_name, "home.example");
  EXPECT_EQ(unnamed->alpn, "");

  auto expired = handshake(*config, "expired.example", kHttp11Offer);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->common_name, "home.example");

  // Only HTTP/1.1 is spoken.
  EXPECT_FALSE(handshake(*config, "admin.example", std::string("\x02h2", 3)));
}

TEST(AdminTls, EveryCertificateExpiredFailsTheHandshake) {
  AdminCertificateStore store;
  std::vector<LoadedAdminCertificate> certificates;
  certificates.push_back(load("gone.example", real_now() - 60));
  install_admin_certificates(store, std::move(certificates), "gone.example");
  auto config = current_admin_tls_config(store);
  ASSERT_TRUE(config);
  EXPECT_FALSE(handshake(*config, "gone.example", kHttp11Offer));
}

// Readers never see a mixture: each snapshot's preferred host names its own
// single status entry, whatever the writer is doing.
TEST(AdminCertificateStore, SwapsUnderConcurrentReaders) {
  AdminCertificateStore store;
  std::vector<LoadedAdminCertificate> pool;
  for (int i = 0; i < 4; ++i) pool.push_back(load("host" + std::to_string(i) + ".example", kNow + 100));
  std::atomic<bool> done{false};
  std::atomic<int> mixtures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        if (auto snapshot = certificate_store_snapshot(store)) {
          if (snapshot->status.size() != 1 || snapshot->status[0].host_name != snapshot->preferred_host) ++mixtures;
        }
        auto key = presented(store, kNow);
        if (key && certified_key_common_name(*key).empty()) ++mixtures;
        (void)current_admin_tls_config(store);
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    const auto& source = pool[round % pool.size()];
    std::vector<LoadedAdminCertificate> one{source};
    install_admin_certificates(store, std::move(one), source.host_name);
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(mixtures.load(), 0);
}

}  // namespace
}  // namespace brellix::features
