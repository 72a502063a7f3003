#include "guild/guild_session.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "guild/guild_dispatch.h"
#include "listener/sockets.h"
#include "guild/wire/wire_fields.h"
#include "observability/event_line.h"
#include "registry/online_users.h"
#include "runtime/select.h"
#include "runtime/timer.h"
#include "support/crypto.h"
#include "support/text_codec.h"


namespace brellix::guild {

namespace asio = boost::asio;
using wire::GuildCloseReason;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Every hello offers all five capabilities: "chat,im,browse,search,xfer".
std::string offered_capabilities() { return wire::format_capabilities({0, 1, 2, 3, 4}); }

HandshakeError local_error(GuildService& service, GuildCloseReason reason, std::string word) {
  const std::uint8_t code = wire::close_code(reason);
  return HandshakeError{std::move(word), "local", service.unix_now(), code, code};
}
HandshakeError network_error(GuildService& service, std::string word) {
  return HandshakeError{std::move(word), "network", service.unix_now(), 8, std::nullopt};
}

// kept alive by: the caller, which owns the socket and awaits this call
runtime::Awaitable<bool> write_bytes(Socket& socket, protocol::SharedBytes frame) {
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(frame.data(), frame.size()), kTuple);
  co_return !error && written == frame.size();
}

// Encodes and writes one message; false when it is refused or not written.
// The message is encoded before the coroutine starts: a temporary message
// must not live inside the co_await expression (GCC 12 destroys it twice).
// kept alive by: the caller, which owns the socket and awaits this call
runtime::Awaitable<bool> write_frame(Socket& socket, std::optional<protocol::SharedBytes> frame) {
  bool written = false;
  if (frame) written = co_await write_bytes(socket, std::move(*frame));
  co_return written;
}

// One handshake message of the expected type; a received 9006 becomes a
// remote refusal.
runtime::Awaitable<std::expected<wire::GuildMessage, HandshakeError>> read_handshake_message(
    // kept alive by: the handshake, which holds the service's reference and awaits this call
    GuildService& service,
    // kept alive by: the caller, which owns the socket and awaits this call
    Socket& socket, std::uint16_t expected) {
  std::expected<wire::GuildMessage, HandshakeError> result(std::unexpect, network_error(service, "handshake-read"));
  auto frame = co_await read_guild_frame(socket);
  if (frame) {
    auto parsed = wire::parse_guild_message(frame->type, frame->payload);
    auto* message = std::get_if<wire::GuildMessage>(&parsed);
    if (frame->type == 9006) {
      if (message) {
        const auto& close = std::get<wire::Close>(*message);
        result = std::unexpected(HandshakeError{close.description, "remote", service.unix_now(),
                                                wire::close_code(close.reason), std::nullopt});
      } else {
        result = std::unexpected(local_error(service, GuildCloseReason::ProtocolViolation, "malformed-close"));
      }
    } else if (frame->type != expected) {
      result =
          std::unexpected(local_error(service, GuildCloseReason::ProtocolViolation, "unexpected-handshake-message"));
    } else if (message) {
      result = std::move(*message);
    } else {
      result = std::unexpected(local_error(service, GuildCloseReason::ProtocolViolation, "malformed-handshake"));
    }
  }
  co_return result;
}

std::string own_abbreviation(const features::LocalGuildIdentity& identity) {
  return identity.abbreviation.empty() ? std::string("-") : identity.abbreviation;
}

}  // namespace

// kept alive by: the caller, which owns the socket and awaits this call
runtime::Awaitable<std::optional<RawFrame>> read_guild_frame(Socket& socket) {
  std::array<std::uint8_t, 4> header{};
  std::optional<RawFrame> frame;
  auto [error, got] = co_await asio::async_read(socket, asio::buffer(header), kTuple);
  if (!error && got == header.size()) {
    RawFrame raw;
    raw.type = static_cast<std::uint16_t>(header[2] | (header[3] << 8));
    raw.payload.assign(static_cast<std::size_t>(header[0] | (header[1] << 8)), '\0');
    bool complete = true;
    if (!raw.payload.empty()) {
      auto [payload_error, payload_got] = co_await asio::async_read(socket, asio::buffer(raw.payload), kTuple);
      complete = !payload_error && payload_got == raw.payload.size();
    }
    if (complete) frame.emplace(std::move(raw));
  }
  co_return frame;
}

std::optional<std::string> new_guild_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  if (!support::fill_random(bytes)) return std::nullopt;
  return support::hex_encode(bytes);
}

// kept alive by: the caller, which owns the socket and awaits this call
runtime::Awaitable<void> send_guild_refusal(Socket& socket, std::uint8_t code) {
  auto frame = wire::encode_guild_frame(wire::Close{static_cast<GuildCloseReason>(code), {}});
  (void)co_await write_frame(socket, std::move(frame));
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
}

runtime::Awaitable<std::expected<HandshakeOutcome, HandshakeError>> accept_guild_handshake(
    std::shared_ptr<GuildService> service,
    // kept alive by: the connection task, which owns the socket and awaits this call
    Socket& socket, protocol::Message first) {
  std::expected<HandshakeOutcome, HandshakeError> result(std::unexpect, HandshakeError{});
  std::optional<HandshakeError> failure;
  std::optional<wire::InitiatorHello> hello;
  features::LocalGuildIdentity identity = service->read_local_guild_identity();
  std::string key;
  std::string peer_name;
  registry::SharedSecret secret;
  bool known = false;
  bool enabled = false;
  bool poisoned = false;

  auto parsed = wire::parse_guild_message(first.message_type, first.payload.view());
  if (auto* message = std::get_if<wire::GuildMessage>(&parsed)) {
    if (auto* h = std::get_if<wire::InitiatorHello>(message)) hello = std::move(*h);
  }
  if (!hello) {
    failure = local_error(*service, GuildCloseReason::ProtocolViolation, "malformed-hello");
  } else if (!wire::is_valid_server_name(identity.server_name)) {
    failure = local_error(*service, GuildCloseReason::HostNameMismatch, "local-server-name-unusable");
  } else {
    key = wire::ascii_lower(hello->server);
    auto table = service->peer_table().lock();
    if (!table) {
      poisoned = true;
    } else if (auto entry = (*table)->find(key); entry != (*table)->end()) {
      known = true;
      peer_name = entry->second.server_name;
      secret = entry->second.key;
      enabled = entry->second.enabled;
    }
  }
  if (!failure && poisoned) failure = local_error(*service, GuildCloseReason::ResourceLimit, "state-unavailable");
  if (!failure && !known) {
    auto lookup = [database = service->database(), name = hello->server] {
      return is_registered_as_link(database, name);
    };
    auto linked = co_await runtime::run_blocking(service->pool(), std::move(lookup));
    const bool as_link = linked && *linked && **linked;
    failure = as_link ? local_error(*service, GuildCloseReason::RegisteredAsLink, "registered-as-link")
                      : local_error(*service, GuildCloseReason::NotRegistered, "not-registered");
  }
  if (!failure && !enabled) failure = local_error(*service, GuildCloseReason::PeerDisabled, "disabled");
  if (!failure && service->cluster_ineligible()) {
    failure = local_error(*service, GuildCloseReason::ClusterIneligible, "cluster-ineligible");
  }
  if (!failure && !(hello->min_version <= 1 && hello->max_version >= 1)) {
    failure = local_error(*service, GuildCloseReason::VersionMismatch, "no-common-version");
  }
  std::optional<std::string> nonce;
  if (!failure) {
    nonce = new_guild_nonce();
    if (!nonce) failure = local_error(*service, GuildCloseReason::ResourceLimit, "random-unavailable");
  }
  wire::HandshakeTranscript transcript;
  if (!failure) {
    wire::AcceptorHello answer{1, identity.server_name, *nonce, offered_capabilities(),
                               own_abbreviation(identity)};
    transcript = wire::HandshakeTranscript{hello->server,       answer.server,       hello->nonce,
                                           answer.nonce,        1,                   hello->capabilities,
                                           answer.capabilities, hello->abbreviation, answer.abbreviation};
    auto frame = wire::encode_guild_frame(answer);
    if (!co_await write_frame(socket, std::move(frame))) failure = network_error(*service, "handshake-write");
  }
  if (!failure) {
    auto proof = co_await read_handshake_message(*service, socket, 9002);
    if (!proof) {
      failure = std::move(proof.error());
    } else {
      const std::string expected = wire::guild_handshake_proof(transcript, wire::HandshakeRole::Initiator,
                                                               secret ? secret->view() : std::string_view());
      if (!wire::proofs_equal(std::get<wire::InitiatorProof>(*proof).proof, expected)) {
        failure = local_error(*service, GuildCloseReason::AuthenticationFailed, "proof-mismatch");
      }
    }
  }
  if (!failure) {
    wire::AcceptorProof own{{wire::guild_handshake_proof(transcript, wire::HandshakeRole::Acceptor, secret->view())}};
    auto frame = wire::encode_guild_frame(own);
    if (!co_await write_frame(socket, std::move(frame))) failure = network_error(*service, "handshake-write");
  }
  if (failure) {
    result = std::unexpected(std::move(*failure));
  } else {
    result = HandshakeOutcome{key,
                              peer_name,
                              key,
                              hello->abbreviation,
                              wire::common_capabilities(offered_capabilities(), hello->capabilities),
                              features::GuildDirection::Inbound};
  }
  co_return result;
}

runtime::Awaitable<std::expected<Dialled, HandshakeError>> initiate_guild_handshake(std::shared_ptr<GuildService> service,
                                                                                   DialPlan plan) {
  std::expected<Dialled, HandshakeError> result(std::unexpect, HandshakeError{});
  std::optional<HandshakeError> failure;
  const std::string host = plan.connect_host.empty() ? plan.host : plan.connect_host;
  auto dialled = co_await listener::dial_outbound(host, plan.port);
  if (!dialled) {
    result = std::unexpected(network_error(*service, "connect-failed"));
    co_return result;
  }
  Socket socket = std::move(*dialled);
  const features::LocalGuildIdentity identity = service->read_local_guild_identity();
  std::optional<std::string> nonce;
  if (!wire::is_valid_server_name(identity.server_name)) {
    failure = local_error(*service, GuildCloseReason::HostNameMismatch, "local-server-name-unusable");
  } else if (!(nonce = new_guild_nonce())) {
    failure = local_error(*service, GuildCloseReason::ResourceLimit, "random-unavailable");
  }
  wire::InitiatorHello hello{1, 1, identity.server_name, nonce.value_or(""), offered_capabilities(),
                             own_abbreviation(identity)};
  if (!failure) {
    auto frame = wire::encode_guild_frame(hello);
    if (!co_await write_frame(socket, std::move(frame))) failure = network_error(*service, "handshake-write");
  }
  std::optional<wire::AcceptorHello> answer;
  if (!failure) {
    auto read = co_await read_handshake_message(*service, socket, 9001);
    if (!read) {
      failure = std::move(read.error());
    } else {
      answer = std::get<wire::AcceptorHello>(std::move(*read));
      if (wire::ascii_lower(answer->server) != wire::ascii_lower(plan.host)) {
        failure = local_error(*service, GuildCloseReason::HostNameMismatch, "acceptor-name-mismatch");
      } else if (answer->version != 1) {
        failure = local_error(*service, GuildCloseReason::VersionMismatch, "chosen-version-out-of-range");
      }
    }
  }
  wire::HandshakeTranscript transcript;
  const std::string_view key = plan.key ? plan.key->view() : std::string_view();
  if (!failure) {
    transcript = wire::HandshakeTranscript{hello.server,         answer->server,       hello.nonce,
                                           answer->nonce,        1,                    hello.capabilities,
                                           answer->capabilities, hello.abbreviation,   answer->abbreviation};
    wire::InitiatorProof proof{{wire::guild_handshake_proof(transcript, wire::HandshakeRole::Initiator, key)}};
    auto frame = wire::encode_guild_frame(proof);
    if (!co_await write_frame(socket, std::move(frame))) failure = network_error(*service, "handshake-write");
  }
  if (!failure) {
    auto read = co_await read_handshake_message(*service, socket, 9003);
    if (!read) {
      failure = std::move(read.error());
    } else if (!wire::proofs_equal(std::get<wire::AcceptorProof>(*read).proof,
                                   wire::guild_handshake_proof(transcript, wire::HandshakeRole::Acceptor, key))) {
      failure = local_error(*service, GuildCloseReason::AuthenticationFailed, "proof-mismatch");
    }
  }
  if (failure) {
    if (failure->refusal) co_await send_guild_refusal(socket, *failure->refusal);
    result = std::unexpected(std::move(*failure));
  } else {
    HandshakeOutcome outcome{wire::ascii_lower(plan.host),
                             plan.host,
                             wire::ascii_lower(identity.server_name),
                             answer->abbreviation,
                             wire::common_capabilities(offered_capabilities(), answer->capabilities),
                             features::GuildDirection::Outbound};
    result = Dialled{std::move(socket), std::move(outcome)};
  }
  co_return result;
}

}  // namespace brellix::guild
