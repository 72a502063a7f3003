#include "admin/serving/listener.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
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

// The open connections from peers outside loopback and from loopback, per
// source address, and the handshakes per peer address; the connections that
// wait for a request head, longest waiting first. Lock: `mutex`, held only
// for the count work (a shutdown through a place's own descriptor included).
struct ConnectionPlace;
struct Caps {
  std::mutex mutex;
  std::size_t remote = 0;
  std::size_t loopback = 0;
  std::map<std::string, std::size_t> sources;
  std::map<std::string, std::size_t> handshakes;
  std::list<ConnectionPlace*> waiting;  // oldest first
  std::uint64_t closed_since_line = 0;
  std::optional<std::chrono::steady_clock::time_point> line_at;
};

// One open connection's place in the counts, left when the last holder
// lets go or when a newer connection takes it. While the connection waits
// for a request head the place is in the caps' waiting list, and a newer
// connection may take it: the connection's socket is then shut down through
// the place's own duplicate of its descriptor (so that no descriptor the
// connection has closed, and the system has handed on, is ever touched), and
// the connection ends at its next read.
struct ConnectionPlace final : http::RequestHeadWatch {
  ConnectionPlace(std::shared_ptr<Caps> counted, bool from_loopback, std::string source_key, int descriptor)
      : caps(std::move(counted)), loopback(from_loopback), source(std::move(source_key)), shutdown_socket(descriptor) {}
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;
  ~ConnectionPlace() override {
    std::lock_guard lock(caps->mutex);
    leave_locked();
  }

  void awaiting_head() override {
    std::lock_guard lock(caps->mutex);
    if (counted && !placed) {
      at = caps->waiting.insert(caps->waiting.end(), this);
      placed = true;
    }
  }
  void head_received() override {
    std::lock_guard lock(caps->mutex);
    unplace_locked();
  }

  // caps->mutex held.
  void unplace_locked() {
    if (placed) caps->waiting.erase(at);
    placed = false;
  }
  // caps->mutex held: out of every count; the connection is shut down when
  // `evict`.
  void leave_locked(bool evict = false) {
    unplace_locked();
    if (counted) {
      --(loopback ? caps->loopback : caps->remote);
      if (auto found = caps->sources.find(source); found != caps->sources.end() && --found->second == 0) {
        caps->sources.erase(found);
      }
      counted = false;
    }
    if (shutdown_socket >= 0) {
      if (evict) ::shutdown(shutdown_socket, SHUT_RDWR);
      ::close(std::exchange(shutdown_socket, -1));
    }
  }

  std::shared_ptr<Caps> caps;
  bool loopback;
  std::string source;
  int shutdown_socket;
  bool counted = true;  // guarded by caps->mutex, as are the two below
  bool placed = false;
  std::list<ConnectionPlace*>::iterator at;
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
      auto hold = std::make_shared<TlsHold>(TlsHold{remote, std::move(context)});
      std::move(*slot).send(http::Connection{nullptr, std::make_unique<http::TlsStream>(std::move(stream)),
                                             http::AdminPeerAddress{peer, true}, std::move(hold), remote});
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
    // process's last descriptors. Each source address has a share of its
    // side's places; a connection over it, or over a full side, takes the
    // place of the connection from the same source, or from the same side,
    // that has waited longest for a request head, and is refused only when
    // none waits.
    auto remote = take_place(socket, peer);
    if (!remote) return std::nullopt;
    if (transport == AdminTransport::Plain) {
      return http::Connection{std::make_unique<http::PlainStream>(std::move(socket)), nullptr,
                              http::AdminPeerAddress{peer, false}, remote, remote};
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

  // The connection's place in the counts, or none when it is refused.
  std::shared_ptr<ConnectionPlace> take_place(listener::Socket& socket, const Endpoint& peer) {
    const bool loopback = is_loopback_peer(peer.address());
    std::string source = persistence::canonical_peer_address_text(unmapped(peer.address()).to_string());
    // A descriptor of the place's own, to shut the connection down through.
    const int duplicate = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return nullptr;
    std::optional<std::uint64_t> report;
    std::shared_ptr<ConnectionPlace> place;
    {
      std::lock_guard lock(caps_->mutex);
      auto& count = loopback ? caps_->loopback : caps_->remote;
      const std::size_t side_limit = loopback ? limits_.loopback_connections : limits_.remote_connections;
      const auto held = caps_->sources.find(source);
      const bool source_full = held != caps_->sources.end() && held->second >= limits_.connections_per_source;
      if (source_full || count >= side_limit) {
        ConnectionPlace* oldest = nullptr;
        for (ConnectionPlace* waiting : caps_->waiting) {
          if (waiting->loopback == loopback && (!source_full || waiting->source == source)) {
            oldest = waiting;
            break;
          }
        }
        if (oldest == nullptr) {
          ::close(duplicate);
          return nullptr;
        }
        oldest->leave_locked(true);
        ++caps_->closed_since_line;
        const auto now = std::chrono::steady_clock::now();
        if (!caps_->line_at || now - *caps_->line_at >= std::chrono::minutes(1)) {
          caps_->line_at = now;
          report = std::exchange(caps_->closed_since_line, 0);
        }
      }
      ++count;
      ++caps_->sources[source];
      place = std::make_shared<ConnectionPlace>(caps_, loopback, std::move(source), duplicate);
      place->at = caps_->waiting.insert(caps_->waiting.end(), place.get());
      place->placed = true;
    }
    if (report) observability::write_event_line("BRELLIX_ADMIN_CONNECTIONS_CLOSED waiting={}", *report);
    return place;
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
