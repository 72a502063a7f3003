#include "testkit/fake_pellar_service.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <ctime>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/crypto.h"
#include "support/text_codec.h"
#include "testkit/test_certificates.h"

namespace brellix::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct FakePellarService::Impl {
  std::filesystem::path ca_file;
  TestCertificate ca;
  asio::io_context context;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::optional<tcp::acceptor> acceptor4;
  std::optional<tcp::acceptor> acceptor6;
  std::vector<std::thread> threads;
  mutable std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopped = false;
  std::map<std::pair<std::string, std::string>, std::vector<FakeReply>> scripts;
  std::map<std::pair<std::string, std::string>, std::size_t> served;
  std::vector<LoggedRequest> log;
  std::vector<std::shared_ptr<tcp::socket>> open_sockets;

  FakeReply reply_for(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    auto found = scripts.find({method, path});
    if (found == scripts.end() || found->second.empty()) {
      FakeReply missing;
      missing.status = 404;
      missing.body = R"({"error":"not_found"})";
      return missing;
    }
    std::size_t& index = served[{method, path}];
    const FakeReply reply = found->second[std::min(index, found->second.size() - 1)];
    ++index;
    return reply;
  }

  void serve_connection(std::shared_ptr<tcp::socket> socket, bool over_ipv6) {
    boost::system::error_code error;
    // Header and body leave in separate writes: without this the second
    // waits for the client's delayed acknowledgement.
    socket->set_option(tcp::no_delay(true), error);
    asio::ssl::stream<tcp::socket&> stream(*socket, tls);
    stream.handshake(asio::ssl::stream_base::server, error);
    if (error) return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request, error);
    if (error) return;
    const std::string target(request.target());
    const std::string path = target.substr(0, target.find('?'));
    const std::string method(request.method_string());
    {
      std::lock_guard lock(mutex);
      log.push_back(LoggedRequest{method, target, std::string(request[http::field::authorization]),
                                  std::string(request["X-Device-Id"]), request.body(), over_ipv6});
    }
    const FakeReply reply = reply_for(method, path);
    if (reply.silent || reply.delay.count() > 0) {
      std::unique_lock lock(mutex);
      if (reply.silent) {
        stopped_cv.wait(lock, [&] { return stopped; });
        return;
      }
      if (stopped_cv.wait_for(lock, reply.delay, [&] { return stopped; })) return;
    }
    http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
    response.set(http::field::server, "fake-pellar");
    response.set(http::field::connection, "close");
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.body() = reply.body;
    response.prepare_payload();
    http::write(stream, response, error);
    stream.shutdown(error);
  }

  void accept_loop(tcp::acceptor& acceptor, bool over_ipv6) {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(context);
      boost::system::error_code error;
      acceptor.accept(*socket, error);
      {
        std::lock_guard lock(mutex);
        if (stopped) return;
        if (error) continue;
        open_sockets.push_back(socket);
        threads.emplace_back([this, socket, over_ipv6] { serve_connection(socket, over_ipv6); });
      }
    }
  }
};

FakePellarService::FakePellarService(const std::filesystem::path& directory, std::uint16_t port4, std::uint16_t port6,
                                     const std::vector<std::string>& certificate_names)
    : impl_(std::make_unique<Impl>()) {
  impl_->ca = make_test_ca("Fake Pellar Test CA");
  const TestCertificate& ca = impl_->ca;
  const TestCertificate server = issue_test_certificate(ca, "localhost", certificate_names);
  impl_->ca_file = directory / "fake-pellar-ca.pem";
  std::ofstream(impl_->ca_file) << ca.certificate_pem;
  impl_->tls.use_certificate_chain(asio::buffer(server.certificate_pem));
  impl_->tls.use_private_key(asio::buffer(server.key_pem), asio::ssl::context::pem);
  impl_->acceptor4.emplace(impl_->context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port4));
  try {
    impl_->acceptor6.emplace(impl_->context, tcp::endpoint(asio::ip::make_address("::1"), port6));
  } catch (const std::exception&) {
    impl_->acceptor6.reset();
  }
  std::lock_guard lock(impl_->mutex);
  impl_->threads.emplace_back([this] { impl_->accept_loop(*impl_->acceptor4, false); });
  if (impl_->acceptor6) impl_->threads.emplace_back([this] { impl_->accept_loop(*impl_->acceptor6, true); });
}

FakePellarService::~FakePellarService() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
  }
  impl_->stopped_cv.notify_all();
  boost::system::error_code ignored;
  // Wake the accept loops with a connection each, then close everything.
  for (auto* acceptor : {impl_->acceptor4 ? &*impl_->acceptor4 : nullptr, impl_->acceptor6 ? &*impl_->acceptor6 : nullptr}) {
    if (acceptor == nullptr) continue;
    tcp::socket poke(impl_->context);
    poke.connect(acceptor->local_endpoint(), ignored);
  }
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& socket : impl_->open_sockets) socket->shutdown(tcp::socket::shutdown_both, ignored);
  }
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(impl_->mutex);
      threads.swap(impl_->threads);
    }
    if (threads.empty()) break;
    for (auto& thread : threads) thread.join();
  }
}

std::string FakePellarService::root() const {
  return "https://127.0.0.1:" + std::to_string(impl_->acceptor4->local_endpoint().port());
}

std::string FakePellarService::ipv6_root() const {
  if (!impl_->acceptor6) return {};
  return "https://[::1]:" + std::to_string(impl_->acceptor6->local_endpoint().port());
}

const std::filesystem::path& FakePellarService::ca_file() const { return impl_->ca_file; }

void FakePellarService::script(std::string method, std::string path, std::vector<FakeReply> replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->served.erase({method, path});
  impl_->scripts[{std::move(method), std::move(path)}] = std::move(replies);
}

FakePellarService::IssuedCertificate FakePellarService::issue_certificate(std::string_view host, Issued flavour) const {
  const std::int64_t now = std::time(nullptr);
  std::int64_t from = now - 3600;
  std::int64_t until = now + 86'400;
  std::string name(host);
  if (flavour == Issued::Expired) {
    from = now - 7200;
    until = now - 3600;
  } else if (flavour == Issued::NotYetValid) {
    from = now + 3600;
    until = now + 7200;
  } else if (flavour == Issued::WrongHost) {
    name = "other-" + name;
  }
  const TestCertificate leaf = issue_test_certificate_between(impl_->ca, name, {"DNS:" + name}, from, until);
  IssuedCertificate issued;
  issued.chain_pem = leaf.certificate_pem + impl_->ca.certificate_pem;
  issued.key_pem = flavour == Issued::MismatchedKey ? issue_test_certificate(impl_->ca, name, {}).key_pem : leaf.key_pem;
  issued.fingerprint = certificate_fingerprint(leaf.certificate_pem);
  const auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '\n') {
        out += "\\n";
      } else {
        out.push_back(c);
      }
    }
    return out + "\"";
  };
  issued.body = R"({"status":"issued","certificate":)" + quoted(issued.chain_pem) + R"(,"private_key":)" +
                quoted(issued.key_pem) + "}";
  return issued;
}

const std::string& FakePellarService::ca_certificate_pem() const { return impl_->ca.certificate_pem; }

std::vector<LoggedRequest> FakePellarService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<LoggedRequest> FakePellarService::requests_to(std::string_view path) const {
  std::vector<LoggedRequest> out;
  for (auto& request : requests()) {
    if (std::string_view(request.target).substr(0, request.target.find('?')) == path) out.push_back(request);
  }
  return out;
}

void FakePellarService::clear_log() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

std::string seal_password_for(std::string_view public_key_b64url, std::string_view password,
                              std::string_view registration_id, std::string_view alg) {
  auto device_public = support::base64url_decode(public_key_b64url);
  auto ephemeral = support::x25519_generate();
  if (!device_public || !ephemeral) return {};
  auto shared = support::x25519_shared_secret(ephemeral->private_key, *device_public);
  if (!shared) return {};
  std::string info = "pellar.brellix/v1.0";
  info.append(ephemeral->public_key.begin(), ephemeral->public_key.end());
  info.append(device_public->begin(), device_public->end());
  const auto prk = support::hkdf_sha256_extract({}, *shared);
  auto key = support::hkdf_sha256_expand(prk, support::as_bytes(info), 32);
  auto nonce = support::random_bytes(12);
  if (!key || !nonce) return {};
  auto sealed = support::aes256gcm_seal(*key, *nonce, support::as_bytes(password), support::as_bytes(registration_id));
  if (!sealed) return {};
  return "{\"alg\":\"" + std::string(alg) + "\",\"ephemeral_public_key\":\"" +
         support::base64url_encode(ephemeral->public_key) + "\",\"nonce\":\"" + support::base64url_encode(*nonce) +
         "\",\"ciphertext\":\"" + support::base64url_encode(*sealed) + "\"}";
}

}  // namespace brellix::testing
