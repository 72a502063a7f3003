#include "admin/links/guild_peers.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "admin/errors.h"
#include "features/peering/guild_peers.h"
#include "guild/store/guild_peers.h"
#include "persistence/accounts/passwords.h"
#include "support/text_codec.h"
#include "support/unicode.h"

namespace brellix::admin {

namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;

constexpr std::array<FieldSpec, 7> kGuildPeerRequestFields = {{
    {"hostname", FieldKind::Text, Presence::Required},
    {"port", FieldKind::U16, Presence::Required},
    {"connectHost", FieldKind::Text, Presence::DefaultedOrNull},
    {"enabled", FieldKind::Boolean, Presence::Required},
    {"key", FieldKind::Text, Presence::DefaultedOrNull},
    {"autoReconnect", FieldKind::Boolean, Presence::Required},
    {"comment", FieldKind::Text, Presence::Defaulted},
}};
constexpr std::array<FieldSpec, 1> kHostnameRequestFields = {{{"hostname", FieldKind::Text, Presence::Required}}};

constexpr std::size_t kShortestKeyText = 32;

}  // namespace

const documents::DocumentSpec kGuildPeerRequestSpec{"GuildPeerRequest", kGuildPeerRequestFields, true};
const documents::DocumentSpec kHostnameRequestSpec{"HostnameRequest", kHostnameRequestFields, true};

namespace {

struct GuildPeerState {
  persistence::MainDatabase database;
  runtime::BlockingPool* pool = nullptr;
  GuildRuntimeHandle guild;
};
using SharedState = std::shared_ptr<const GuildPeerState>;

// A GuildPeerRequest as the store job owns it.
struct PeerRequest {
  std::string hostname;
  std::uint16_t port = 0;
  std::optional<std::string> connect_host;
  bool enabled = true;
  std::optional<links::WipedBytes> key;
  bool auto_reconnect = true;
  std::string comment;
};

enum class ChangeKind : std::uint8_t { Add, Update };

http::Response invalid_request() { return error_response(400, "invalid_request"); }
http::Response invalid_guild_peer() { return error_response(400, "invalid_guild_peer"); }
http::Response guild_peers_unavailable() { return error_response(503, "guild_peers_unavailable"); }

http::Response store_error_response(const guild::GuildPeerStoreError& error) {
  using Kind = guild::GuildPeerStoreErrorKind;
  switch (error.kind) {
    case Kind::InvalidInput:
      return invalid_guild_peer();
    case Kind::AlreadyExists:
      return error_response(409, "guild_peer_exists");
    case Kind::RegisteredAsLink:
      return error_response(409, "registered_as_link");
    case Kind::NotFound:
      return error_response(404, "guild_peer_not_found");
    case Kind::Storage:
    case Kind::InvalidStored:
      break;
  }
  return guild_peers_unavailable();
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::optional<std::string> text_field(const documents::FieldValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

std::optional<std::string> read_hostname(const http::Request& request) {
  auto read = documents::read_json_document(request.headers, request.body, kHostnameRequestSpec);
  if (!read) return std::nullopt;
  return std::get<std::string>((*read)[0]);
}

// The body as a peer request with its key decoded, or the refusal: 400
// "invalid_request" for a body that is not the document, the same-cluster
// refusal while the service runs, 400 "invalid_guild_peer" for a key that
// is missing on an add or does not decode.
std::expected<PeerRequest, http::Response> prepare_peer_request(const GuildPeerState& state,
                                                                const http::Request& request, ChangeKind kind) {
  auto read = documents::read_json_document(request.headers, request.body, kGuildPeerRequestSpec);
  if (!read) return std::unexpected(invalid_request());
  auto& values = *read;
  PeerRequest peer;
  peer.hostname = std::get<std::string>(values[0]);
  peer.port = static_cast<std::uint16_t>(std::get<std::uint64_t>(values[1]));
  peer.connect_host = text_field(values[2]);
  peer.enabled = std::get<bool>(values[3]);
  peer.auto_reconnect = std::get<bool>(values[5]);
  peer.comment = text_field(values[6]).value_or(std::string());
  std::optional<std::string> key_text;
  if (auto* text = std::get_if<std::string>(&values[4])) {
    key_text = std::move(*text);
    persistence::wipe_secret(*text);
  }

  if (auto service = state.guild.service) {
    if (auto refusal = check_guild_same_cluster(*service, peer.hostname)) return std::unexpected(std::move(*refusal));
  }
  const bool keeps_stored_key = !key_text || support::trim_white_space(*key_text).empty();
  if (kind == ChangeKind::Update && keeps_stored_key) {
    if (key_text) persistence::wipe_secret(*key_text);
    return peer;
  }
  std::optional<std::vector<std::uint8_t>> key;
  if (key_text) {
    key = decode_guild_peer_key(*key_text);
    persistence::wipe_secret(*key_text);
  }
  if (!key) return std::unexpected(invalid_guild_peer());
  peer.key.emplace(std::move(*key));
  return peer;
}

guild::GuildPeerResult<void> store_peer(const persistence::MainDatabase& database, const PeerRequest& peer,
                                        ChangeKind kind) {
  guild::GuildPeerInput input;
  input.hostname = peer.hostname;
  input.port = peer.port;
  if (peer.connect_host) input.connect_host = *peer.connect_host;
  input.enabled = peer.enabled;
  if (peer.key) input.key = peer.key->bytes();
  input.auto_reconnect = peer.auto_reconnect;
  input.comment = peer.comment;
  return kind == ChangeKind::Add ? guild::add_guild_peer(database, input) : guild::update_guild_peer(database, input);
}

using StoreOutcome = std::expected<guild::GuildPeerResult<void>, runtime::BlockingError>;

// Hands a stored change to the guild service: a failed job answers 503, a
// store error its code; a stored change answers {"restartRequired": …}
// with the route's success status, true unless the running service took
// the reloaded peers.
runtime::Awaitable<http::Response> apply_guild_peer_change(StoreOutcome stored, SharedState state, unsigned status) {
  http::Response answer;
  auto service = state->guild.service;
  if (!stored) {
    answer = guild_peers_unavailable();
  } else if (!*stored) {
    answer = store_error_response(stored->error());
  } else {
    bool restart_required = true;
    if (service) {
      auto job = [database = state->database] { return guild::list_guild_peers_with_keys(database); };
      auto reloaded = co_await runtime::run_blocking(*state->pool, std::move(job));
      if (reloaded && *reloaded) restart_required = !service->apply_stored_guild_peers(std::move(**reloaded));
    }
    answer = json_response(status, nlohmann::json{{"restartRequired", restart_required}}.dump());
  }
  co_return answer;
}

runtime::Awaitable<http::Response> change_peer(SharedState state, http::Request request, ChangeKind kind) {
  auto prepared = prepare_peer_request(*state, request, kind);
  persistence::wipe_secret(request.body);  // it carried the key in clear
  http::Response answer;
  if (!prepared) {
    answer = std::move(prepared.error());
  } else {
    auto job = [database = state->database, peer = std::move(*prepared), kind] {
      return store_peer(database, peer, kind);
    };
    auto stored = co_await runtime::run_blocking(*state->pool, std::move(job));
    answer = co_await apply_guild_peer_change(std::move(stored), state, kind == ChangeKind::Add ? 201 : 200);
  }
  co_return answer;
}

runtime::Awaitable<http::Response> delete_peer(SharedState state, http::Request request) {
  auto hostname = read_hostname(request);
  http::Response answer;
  if (!hostname) {
    answer = invalid_request();
  } else {
    auto job = [database = state->database, name = std::move(*hostname)] {
      return guild::delete_guild_peer(database, name);
    };
    auto stored = co_await runtime::run_blocking(*state->pool, std::move(job));
    answer = co_await apply_guild_peer_change(std::move(stored), state, 200);
  }
  co_return answer;
}

http::Response connect_peer(const GuildPeerState& state, const http::Request& request) {
  auto hostname = read_hostname(request);
  if (!hostname) return invalid_request();
  auto service = state.guild.service;
  if (!service) return guild_peers_unavailable();
  auto cluster = service->read_cluster_state();
  if (!cluster || !cluster->ineligible.empty()) return error_response(409, "guild_cluster_unavailable");
  if (!features::request_peer_connect(*service, *hostname)) return error_response(404, "guild_peer_not_found");
  http::Response answer;
  answer.status = 204;
  return answer;
}

nlohmann::json optional_json(const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); }

nlohmann::json status_document(const features::GuildPeerStatus& status) {
  const bool connected = status.connected_since.has_value();
  nlohmann::json last_close = nullptr;
  if (status.last_close) {
    last_close = nlohmann::json{{"at", optional_json(status.last_close->at)},
                                {"by", status.last_close->by},
                                {"description", status.last_close->description},
                                {"reason", status.last_close->code}};
  }
  nlohmann::json direction = nullptr;
  if (status.direction) direction = *status.direction == features::GuildDirection::Inbound ? "inbound" : "outbound";
  return nlohmann::json{{"state", status.state},
                        {"direction", direction},
                        {"connectedSince", optional_json(status.connected_since)},
                        {"connectedSeconds", connected ? nlohmann::json(status.connected_seconds) : nlohmann::json()},
                        {"capabilities", status.capabilities},
                        {"users", status.users},
                        {"files", optional_json(status.presence_total)},
                        {"lastClose", last_close},
                        {"lastError", optional_json(status.last_error)},
                        {"nextRetryAt", optional_json(status.next_retry)}};
}

http::Response list_answer(const GuildPeerState& state, std::vector<guild::GuildPeer> peers) {
  auto service = state.guild.service;
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& peer : peers) {
    nlohmann::json status = nullptr;
    if (service) status = status_document(features::peer_status(*service, peer.hostname));
    rows.push_back(nlohmann::json{{"hostname", peer.hostname},
                                  {"port", peer.port},
                                  {"connectHost", optional_json(peer.connect_host)},
                                  {"enabled", peer.enabled},
                                  {"autoReconnect", peer.auto_reconnect},
                                  {"remoteAbbreviation", peer.remote_abbreviation},
                                  {"comment", peer.comment},
                                  {"hasKey", true},
                                  {"status", std::move(status)}});
  }
  std::vector<std::string> ineligible;
  if (service) {
    if (auto cluster = service->read_cluster_state()) ineligible = std::move(cluster->ineligible);
  }
  const nlohmann::json document{{"rows", std::move(rows)},
                                {"running", service != nullptr},
                                {"availability", nlohmann::json{{"ineligibleServers", ineligible}}}};
  return json_response(200, document.dump());
}

runtime::Awaitable<http::Response> list_peers(SharedState state, http::Request) {
  auto job = [database = state->database] { return guild::list_guild_peers(database); };
  auto listed = co_await runtime::run_blocking(*state->pool, std::move(job));
  http::Response answer = (listed && *listed) ? list_answer(*state, std::move(**listed)) : guild_peers_unavailable();
  co_return answer;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_guild_peer_key(std::string_view text) {
  text = support::trim_white_space(text);
  if (text.size() < kShortestKeyText || text.size() % 2 != 0) return std::nullopt;
  auto decoded = support::hex_decode(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::optional<http::Response> check_guild_same_cluster(features::GuildService& service, std::string_view hostname) {
  auto cluster = service.read_cluster_state();
  if (!cluster || !cluster->ineligible.empty()) return error_response(409, "guild_cluster_unavailable");
  const std::string wanted = ascii_lower(hostname);
  auto same_cluster = [](nlohmann::json peer) {
    const nlohmann::json document{{"error", "guild_peer_same_cluster"}, {"peer", std::move(peer)}};
    return json_response(409, document.dump());
  };
  const auto identity = service.read_local_guild_identity();
  if (ascii_lower(identity.server_name) == wanted) return same_cluster(nullptr);
  for (const auto& member : cluster->members) {
    if (ascii_lower(member) == wanted) return same_cluster(nullptr);
  }
  std::optional<std::string> matched;
  {
    auto table = service.peer_table().lock();
    if (!table) return std::nullopt;  // an unreadable peer table does not refuse
    std::vector<std::pair<std::string, const features::GuildPeerEntry*>> ordered;
    for (const auto& [name, peer] : **table) ordered.emplace_back(ascii_lower(peer.server_name), &peer);
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [lowered, peer] : ordered) {
      if (!peer->remote_cluster || lowered == wanted) continue;
      bool found = false;
      for (const auto& server : *peer->remote_cluster) found = found || ascii_lower(server) == wanted;
      if (found) {
        matched = peer->server_name;
        break;
      }
    }
  }
  if (matched) return same_cluster(*matched);
  return std::nullopt;
}

http::Router guild_peer_routes(persistence::MainDatabase database, runtime::BlockingPool& pool,
                               GuildRuntimeHandle guild) {
  auto state = std::make_shared<const GuildPeerState>(GuildPeerState{std::move(database), &pool, std::move(guild)});
  http::Router router;
  router.route(kGuildPeersPath, "GET", http::bind_state<list_peers>(state));
  router.route(kGuildPeersPath, "POST", [state](http::Request request) {
    return change_peer(state, std::move(request), ChangeKind::Add);
  });
  router.route(kGuildPeersPath, "PUT", [state](http::Request request) {
    return change_peer(state, std::move(request), ChangeKind::Update);
  });
  router.route(kGuildPeersPath, "DELETE", http::bind_state<delete_peer>(state));
  router.route(kGuildPeerConnectPath, "POST", [state](http::Request request) -> runtime::Awaitable<http::Response> {
    co_return connect_peer(*state, request);
  });
  return router;
}

}  // namespace brellix::admin
