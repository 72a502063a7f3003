#include "guild/guild_inbound.h"

#include "guild/guild_session.h"

namespace brellix::guild {

namespace {

struct AcceptedPeer final : listener::GuildService::Accepted {
  explicit AcceptedPeer(HandshakeOutcome o) : outcome(std::move(o)) {}
  HandshakeOutcome outcome;
};

class ListenerGuild final : public listener::GuildService {
 public:
  explicit ListenerGuild(std::shared_ptr<guild::GuildService> service) : service_(std::move(service)) {}

  std::string opening_server_name(const protocol::Message& first) override {
    auto parsed = wire::parse_guild_message(first.message_type, first.payload.view());
    if (auto* message = std::get_if<wire::GuildMessage>(&parsed)) {
      if (auto* hello = std::get_if<wire::InitiatorHello>(message)) return hello->server;
    }
    return {};
  }

  runtime::Awaitable<std::expected<std::unique_ptr<Accepted>, Refusal>> accept_guild_handshake(
      // kept alive by: the connection task, which owns the socket and awaits this call
      Socket& socket, protocol::Message first) override {
    std::expected<std::unique_ptr<Accepted>, Refusal> result(std::unexpect, Refusal{});
    auto outcome = co_await guild::accept_guild_handshake(service_, socket, std::move(first));
    if (outcome) {
      result = std::make_unique<AcceptedPeer>(std::move(*outcome));
    } else {
      const HandshakeError& error = outcome.error();
      std::optional<std::uint16_t> refusal;
      if (error.refusal) refusal = *error.refusal;
      result = std::unexpected(Refusal{error.code, error.by, error.description, refusal});
    }
    co_return result;
  }

  // kept alive by: the connection task, which owns the socket and awaits this call
  runtime::Awaitable<void> send_guild_refusal(Socket& socket, std::uint16_t reason) override {
    co_await guild::send_guild_refusal(socket, static_cast<std::uint8_t>(reason));
  }

  runtime::Awaitable<void> run_guild_peer_session(Socket socket, std::unique_ptr<Accepted> accepted) override {
    auto* peer = dynamic_cast<AcceptedPeer*>(accepted.get());
    if (peer) co_await run_peer_session(service_, std::move(socket), std::move(peer->outcome));
  }

  void record_guild_link_event(observability::GuildLinkEventKind kind, std::string_view peer_server,
                               std::string_view detail) override {
    service_->record_link_event(kind, peer_server, "inbound", detail, detail.empty() ? "" : "local");
  }

 private:
  std::shared_ptr<guild::GuildService> service_;
};

}  // namespace

std::shared_ptr<listener::GuildService> make_listener_guild(std::shared_ptr<GuildService> service) {
  return std::make_shared<ListenerGuild>(std::move(service));
}

}  // namespace brellix::guild
