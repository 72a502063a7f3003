// The life of a guild connection: the four-message handshake in both roles,
// the peer session (reader, writer, keepalive, close commands, the stop
// signal), registration with its tie-break and start-of-session
// synchronisation, the inbound dispatcher, and the connector task that
// dials one peer with back-off.
// Each session is three tasks on one executor; other tasks reach a peer only
// through its send queue. No lock is held across a suspension.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "guild/guild_service.h"
#include "runtime/wakeup.h"

namespace brellix::guild {

using Socket = boost::asio::ip::tcp::socket;

inline constexpr std::chrono::seconds kHandshakeLimit{30};

// Why a handshake failed: a reason word, who refused ("local", "remote" or
// "network"), when, and the wire code; `refusal` is the code sent back for
// a local refusal.
struct HandshakeError {
  std::string description;
  std::string by;
  std::int64_t at = 0;
  std::uint8_t code = 8;
  std::optional<std::uint8_t> refusal;
};

struct HandshakeOutcome {
  std::string peer_key;
  std::string peer_name;
  std::string initiator_key;
  std::string remote_abbreviation;
  std::vector<std::uint8_t> capabilities;
  features::GuildDirection direction = features::GuildDirection::Outbound;
};

runtime::Awaitable<std::expected<HandshakeOutcome, HandshakeError>> accept_guild_handshake(
    std::shared_ptr<GuildService> service,
    // kept alive by: the connection task, which owns the socket and awaits this call
    Socket& socket, protocol::Message first);

struct DialPlan {
  std::string host;
  std::string connect_host;  // empty: the host
  std::uint16_t port = 0;
  registry::SharedSecret key;
};
struct Dialled {
  Socket socket;
  HandshakeOutcome outcome;
};
runtime::Awaitable<std::expected<Dialled, HandshakeError>> initiate_guild_handshake(std::shared_ptr<GuildService> service,
                                                                                   DialPlan plan);

// A 9006 with the code and no description, then the sending side shut
// down; failures are ignored.
// kept alive by: the caller, which owns the socket and awaits this call
runtime::Awaitable<void> send_guild_refusal(Socket& socket, std::uint8_t code);

// One frame as read from the wire; none when the connection fails or ends
// before the frame is whole.
struct RawFrame {
  std::uint16_t type = 0;
  std::string payload;
};
// kept alive by: the caller, which owns the socket and awaits this call
runtime::Awaitable<std::optional<RawFrame>> read_guild_frame(Socket& socket);

// 32 lower-case hex digits of 16 random bytes; none when the source fails.
std::optional<std::string> new_guild_nonce();

runtime::Awaitable<void> run_peer_session(std::shared_ptr<GuildService> service, Socket socket,
                                          HandshakeOutcome outcome);

// The connector's decision.
struct DialDecision {
  enum class Kind : std::uint8_t { Stop, Wait, Dial } kind = Kind::Wait;
  std::uint32_t delay_seconds = 0;
};
DialDecision next_dial_decision(GuildService& service, std::string_view peer_key);
// Records the end of one attempt; `failure` absent when a session ran.
void finish_peer_dial(GuildService& service, std::string_view peer_key, const std::optional<HandshakeError>& failure);
// Back-off after n failures: 30 s doubling up to 600 s.
std::uint32_t backoff_seconds(std::uint32_t failures);

runtime::Awaitable<void> run_peer_connector(std::string peer_key, std::weak_ptr<GuildService> service,
                                            runtime::WatchReceiver<bool> stop, runtime::Wakeup wake);

}  // namespace brellix::guild
