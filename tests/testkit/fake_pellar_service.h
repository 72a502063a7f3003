// A fake dynamic-DNS service for the tests: real HTTPS (Beast over OpenSSL)
// on 127.0.0.1 and ::1, port 0, with a CA and a server certificate for
// "localhost", 127.0.0.1 and ::1 from the tests' certificate maker. Each
// path (without its query) answers as scripted: status, headers, body, a
// delay, or no answer at all; every request is logged. It also seals
// passwords for device registrations the way the service does.
// Thread-safe: scripts and the log may be used while it serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brellix::testing {

struct FakeReply {
  std::uint16_t status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool silent = false;  // read the request, never answer
};

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query
  std::string authorization;
  std::string device_id;
  std::string body;
  bool over_ipv6 = false;
};

class FakePellarService {
 public:
  // Starts serving; `ca_file` is written into `directory`. The server
  // certificate names `certificate_names` (OpenSSL's form).
  explicit FakePellarService(const std::filesystem::path& directory, std::uint16_t port4 = 0, std::uint16_t port6 = 0,
                             const std::vector<std::string>& certificate_names = {"DNS:localhost", "IP:127.0.0.1",
                                                                                  "IP:::1"});
  ~FakePellarService();
  FakePellarService(const FakePellarService&) = delete;
  FakePellarService& operator=(const FakePellarService&) = delete;

  // "https://127.0.0.1:{port}" and "https://[::1]:{port}" (empty when ::1
  // cannot be bound).
  std::string root() const;
  std::string ipv6_root() const;
  const std::filesystem::path& ca_file() const;

  // Replies for a method and path; a list is answered in turn, its last
  // entry repeating. Unscripted paths answer 404.
  void script(std::string method, std::string path, std::vector<FakeReply> replies);
  void script(std::string method, std::string path, FakeReply reply) {
    script(std::move(method), std::move(path), std::vector<FakeReply>{std::move(reply)});
  }

  // A certificate for `host` issued from the fake's own CA (the chain is the
  // leaf then the CA), valid from an hour ago for a day unless the flavour
  // says otherwise; `body` is the download reply that carries it.
  enum class Issued : std::uint8_t { Valid, Expired, NotYetValid, WrongHost, MismatchedKey };
  struct IssuedCertificate {
    std::string chain_pem;
    std::string key_pem;
    std::string fingerprint;
    std::string body;
  };
  IssuedCertificate issue_certificate(std::string_view host, Issued flavour = Issued::Valid) const;
  // The fake's CA certificate (PEM), which the issued certificates chain to.
  const std::string& ca_certificate_pem() const;

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests_to(std::string_view path) const;
  void clear_log();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The sealed password the service hands back for a registration whose
// public key (unpadded base64url) and identifier are given, as the JSON
// object `SealedPassword`.
std::string seal_password_for(std::string_view public_key_b64url, std::string_view password,
                              std::string_view registration_id, std::string_view alg = "X25519-HKDF-SHA256-AES256GCM");

}  // namespace brellix::testing
