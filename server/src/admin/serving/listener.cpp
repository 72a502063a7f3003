#include "admin/serving/listener.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "features/administration/admin_certificates.h"
#include "observability/event_line.h"
#include "persistence/accounts/account_names.h"
#include "runtime/queue.h"
#include "runtime/semaphore.h"
#include "runtime/task_set.h"

namespace brellix::admin {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::int64_t unix_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : seconds;
}

// The open connections from peers outside loopback and from loopback, and
// the handshakes per peer address. Lock: `mutex`, held only for the count
// work.
struct Caps {
  std::mutex mutex;
  std::size_t remote = 0;
  std::size_t loopback = 0;
  std::map<std::string, std::size_t> handshakes;
};

// Leaves its place in a count when the last holder lets go.
struct ConnectionPlace {
  ConnectionPlace(std::shared_ptr<Caps> counted, bool from_loopback) : caps(std::move(counted)), loopback(from_loopback) {}
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;
  std::shared_ptr<Caps> caps;
  bool loopback;
  ~ConnectionPlace() {
    std::lock_guard lock(caps->mutex);
    --(loopback ? caps->loopback : caps->remote);
  }
};
struct HandshakePlace {
  HandshakePlace(std::shared_ptr<Caps> counted, std::string address) : caps(std::move(counted)), key(std::move(address)) {}
  HandshakePlace(const HandshakePlace&) = delete;
  HandshakePlace& operator=(const HandshakePlace&) = delete;
  std::shared_ptr<Caps> caps;
  std::string key;
  ~HandshakePlace() {
    std::lock_guard lock(caps->mutex);
    if (auto found = caps->handshakes.find(key); found != caps->handshakes.end() && --found->second == 0) {
      caps->handshakes.erase(found);
    }
  }
};

// What a TLS connection keeps alive: its place among the remote connections
// and the context its stream was made with.
struct TlsHold {
  std::shared_ptr<ConnectionPlace> place;
  std::shared_ptr<asio::ssl::context> context;
};

// One TLS handshake within its time limit, holding its permit and its place
// among the peer address's handshakes; a finished connection waits for a
// slot in the accept operation's queue, a failed one is dropped unanswered.
runtime::Awaitable<void> complete_admin_tls_handshake(listener::Socket socket, Endpoint peer,
                                        std::shared_ptr<const features::AdminTlsConfig> config,
                                        runtime::SemaphorePermit permit, std::shared_ptr<HandshakePlace> place,
                                        std::shared_ptr<ConnectionPlace> remote,
                                        runtime::BoundedSender<http::Connection> finished,
                                        std::chrono::seconds timeout) {
  SSL_CTX_up_ref(config->native_handle());
  auto context = std::make_shared<asio::ssl::context>(config->native_handle());
  http::TlsStream stream(boost::beast::tcp_stream(std::move(socket)), *context);
  stream.next_layer().expires_after(timeout);
  auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  place.reset();
  if (!error) {
    stream.next_layer().expires_never();
    auto slot = co_await finished.reserve();
    if (slot) {
      auto hold = std::make_shared<TlsHold>(TlsHold{std::move(remote), std::move(context)});
      std::move(*slot).send(http::Connection{nullptr, std::make_unique<http::TlsStream>(std::move(stream)),
                                             http::AdminPeerAddress{peer, true}, std::move(hold)});
    }
  }
  permit.release();
}

class AdminListener final : public http::ConnectionSource {
 public:
  AdminListener(listener::Acceptor acceptor, std::shared_ptr<AdminAccessState> access,
                std::shared_ptr<features::AdminCertificateStore> https, PeerAddressOverride peer_override,
                AdminListenerLimits limits)
      : acceptor_(std::move(acceptor)),
        access_(std::move(access)),
        https_(std::move(https)),
        peer_override_(std::move(peer_override)),
        limits_(limits),
        permits_(*runtime::Semaphore::create(limits.handshake_permits)),
        queue_(runtime::make_bounded_queue<http::Connection>(32)),
        handshakes_(acceptor_.get_executor()) {}

  runtime::Awaitable<http::Connection> accept() override {
    std::optional<http::Connection> result;
    while (!result) {
      auto accepting = acceptor_.async_accept(kTuple);
      auto race = std::move(accepting) || queue_.second.receive();
      auto outcome = co_await std::move(race);
      if (outcome.index() == 1) {
        if (auto& finished = std::get<1>(outcome)) result.emplace(std::move(*finished));
        continue;
      }
      auto [error, socket] = std::move(std::get<0>(outcome));
      if (error == asio::error::operation_aborted) {
        // The wait was cancelled (the serve stops): this call ends here.
        throw boost::system::system_error(error);
      }
      if (error) {
        if (error == asio::error::connection_refused || error == asio::error::connection_reset ||
            error == asio::error::connection_aborted) {
          continue;
        }
        observability::write_event_line("BRELLIX_ADMIN_ACCEPT_DEGRADED error={}", error.message());
        asio::steady_timer pause(acceptor_.get_executor(), std::chrono::seconds(1));
        (void)co_await pause.async_wait(kTuple);
        continue;
      }
      result = admit(std::move(socket));
    }
    co_return std::move(*result);
  }

 private:
  std::optional<http::Connection> admit(listener::Socket socket) {
    boost::system::error_code ignored;
    Endpoint peer = socket.remote_endpoint(ignored);
    if (ignored) return std::nullopt;
    if (peer_override_) peer = peer_override_(peer);
    const bool usable = https_ && features::https_availability(*https_, unix_now()) == features::HttpsAvailability::Usable;
    const AdminTransport transport = choose_admin_transport(access_->read().exposure, peer.address(), usable);
    if (transport == AdminTransport::Refuse) return std::nullopt;
    // Every open connection holds a descriptor: loopback peers are capped
    // as well, apart from the others, so that neither side can take the
    // process's last descriptors.
    std::shared_ptr<ConnectionPlace> remote;
    {
      const bool loopback = is_loopback_peer(peer.address());
      std::lock_guard lock(caps_->mutex);
      auto& count = loopback ? caps_->loopback : caps_->remote;
      if (count >= (loopback ? limits_.loopback_connections : limits_.remote_connections)) return std::nullopt;
      ++count;
      remote = std::make_shared<ConnectionPlace>(caps_, loopback);
    }
    if (transport == AdminTransport::Plain) {
      return http::Connection{std::make_unique<http::PlainStream>(std::move(socket)), nullptr,
                              http::AdminPeerAddress{peer, false}, std::move(remote)};
    }
    auto config = features::current_admin_tls_config(*https_);
    if (!config) return std::nullopt;
    auto permit = permits_.try_acquire();
    if (!permit) return std::nullopt;
    std::shared_ptr<HandshakePlace> place;
    {
      const std::string key = persistence::canonical_peer_address_text(unmapped(peer.address()).to_string());
      std::lock_guard lock(caps_->mutex);
      auto& count = caps_->handshakes[key];
      if (count >= limits_.handshakes_per_address) {
        if (count == 0) caps_->handshakes.erase(key);
        return std::nullopt;
      }
      ++count;
      place = std::make_shared<HandshakePlace>(caps_, key);
    }
    handshakes_.spawn(complete_admin_tls_handshake(std::move(socket), peer, std::move(config), std::move(*permit), std::move(place),
                                     std::move(remote), queue_.first, limits_.handshake_timeout));
    return std::nullopt;
  }

  listener::Acceptor acceptor_;
  std::shared_ptr<AdminAccessState> access_;
  std::shared_ptr<features::AdminCertificateStore> https_;
  PeerAddressOverride peer_override_;
  AdminListenerLimits limits_;
  runtime::Semaphore permits_;
  std::pair<runtime::BoundedSender<http::Connection>, runtime::QueueReceiver<http::Connection>> queue_;
  std::shared_ptr<Caps> caps_ = std::make_shared<Caps>();
  runtime::TaskSet handshakes_;  // last: its tasks end before the rest goes
};

}  // namespace

AdminTransport choose_admin_transport(AdminExposure exposure, const boost::asio::ip::address& peer,
                                      bool https_usable) {
  if (exposure == AdminExposure::Loopback || is_loopback_peer(peer)) return AdminTransport::Plain;
  return https_usable ? AdminTransport::Tls : AdminTransport::Refuse;
}

std::shared_ptr<http::ConnectionSource> new_admin_listener(listener::Acceptor acceptor,
                                                           std::shared_ptr<AdminAccessState> access,
                                                           std::shared_ptr<features::AdminCertificateStore> https,
                                                           PeerAddressOverride peer_override, AdminListenerLimits limits) {
  return std::make_shared<AdminListener>(std::move(acceptor), std::move(access), std::move(https), std::move(peer_override),
                                         limits);
}

}  // namespace brellix::admin
