#include "guild/guild_service.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "features/channels/guild_channel_members.h"
#include "guild/guild_channels.h"
#include "guild/guild_requests.h"
#include "guild/guild_session.h"
#include "guild/wire/wire_fields.h"
#include "observability/event_line.h"
#include "registry/online_users.h"
#include "registry/remote_users.h"
#include "registry/session_key.h"
#include "runtime/select.h"
#include "runtime/timer.h"
#include "support/unicode.h"


namespace brellix::guild {

namespace {

std::string ascii_lower(std::string_view text) { return wire::ascii_lower(text); }

std::string clean_client(std::string_view text) {
  std::string out;
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    auto code_point = support::next_code_point(text, offset);
    if (!code_point) break;
    const char32_t c = *code_point;
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == '"') continue;
    out.append(text.substr(start, offset - start));
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> allocate_request_id(GuildRequestTable::State& table, std::uint8_t kind,
                                                 runtime::UnboundedSender<features::GuildQueryEvent> sink) {
  if (table.outbound.size() >= kMaxOpenRequests) return std::nullopt;
  std::uint32_t candidate = table.last_id == UINT32_MAX ? 1 : table.last_id + 1;
  while (table.outbound.contains(candidate)) candidate = candidate == UINT32_MAX ? 1 : candidate + 1;
  table.last_id = candidate;
  table.outbound.emplace(candidate, GuildRequestTable::Outbound{std::move(sink), kind});
  return candidate;
}

bool release_request_id(GuildRequestTable::State& table, std::uint32_t id) { return table.outbound.erase(id) > 0; }

bool queue_frame(const GuildPeerSender& sender, const protocol::SharedBytes& frame, std::uint64_t limit) {
  const std::uint64_t length = frame.size();
  const std::uint64_t total = sender.queued_bytes->fetch_add(length, std::memory_order_acq_rel) + length;
  if (total > limit) {
    sender.queued_bytes->fetch_sub(length, std::memory_order_acq_rel);
    return false;
  }
  auto outbound = sender.outbound;
  if (!outbound.send(protocol::SharedBytes(frame))) {
    sender.queued_bytes->fetch_sub(length, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

features::LocalGuildIdentity local_guild_identity_of(std::string server_name, std::string_view display_name) {
  return {std::move(server_name), is_valid_abbreviation(display_name) ? std::string(display_name) : std::string()};
}

std::shared_ptr<GuildService> GuildService::create(GuildServiceConfig config) {
  auto service = std::shared_ptr<GuildService>(new GuildService(std::move(config)));
  service->refresh_reserved_guild_names();
  return service;
}

GuildService::GuildService(GuildServiceConfig config)
    : config_(std::move(config)),
      identity_(features::LocalGuildIdentity{config_.server_name, config_.abbreviation}),
      stop_(runtime::make_watch(false).first) {
  tasks_ = std::make_unique<runtime::TaskSet>(config_.executor);
}

GuildService::~GuildService() = default;

std::int64_t GuildService::unix_now() const {
  if (config_.unix_now) return config_.unix_now();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

void GuildService::spawn(runtime::Awaitable<void> task) {
  std::lock_guard lock(tasks_mutex_);
  if (tasks_) tasks_->spawn(std::move(task));
}

void GuildService::record_link_event(observability::GuildLinkEventKind kind, std::string_view peer,
                                     std::string_view direction, std::string_view description, std::string_view by,
                                     std::uint8_t code) {
  std::vector<std::pair<std::string, observability::OperationValue>> details;
  if (!by.empty()) {
    details.emplace_back("description", std::string(description));
    details.emplace_back("by", std::string(by));
    details.emplace_back("code", static_cast<std::int64_t>(code));
  }
  observability::record_guild_link_event(config_.recorder, true, kind, read_local_guild_identity().server_name, peer,
                                         direction, std::move(details));
}

std::pair<std::uint64_t, std::uint64_t> GuildService::next_session_numbers() {
  return {++session_token_, ++session_generation_};
}

bool GuildService::cluster_ineligible() {
  auto cluster = cluster_.read();
  return !cluster || !(*cluster)->ineligible.empty();
}

bool GuildService::local_name_taken(std::string_view lower_name) {
  if (!config_.registry) return false;
  auto found = registry::snapshot_online_user(*config_.registry, lower_name);
  return !found || found->has_value();
}

bool GuildService::linked_name_taken(std::string_view lower_name) {
  if (!config_.remote_users) return false;
  auto found = config_.remote_users->lookup_remote_user(lower_name);
  return !found || found->has_value();
}

std::expected<std::optional<GuildService::OwnershipGuard>, registry::Poisoned> GuildService::lock_user_ownership() {
  std::optional<OwnershipGuard> held;
  auto lock = config_.registry ? config_.registry->admission_lock() : nullptr;
  if (!lock) return held;
  auto guard = lock->lock();
  if (!guard) return std::unexpected(registry::Poisoned{});
  held.emplace(std::move(*guard));
  return held;
}

std::shared_ptr<const GuildCommandParts> GuildService::command_parts() const {
  return config_.command_side->parts();
}

std::shared_ptr<const features::BrokeringContext> GuildService::brokering_context() const {
  auto parts = command_parts();
  return parts ? parts->brokering.shared() : nullptr;
}

std::shared_ptr<GuildLinkHub> GuildService::link_hub() const {
  auto parts = command_parts();
  return parts ? parts->link_hub.shared() : nullptr;
}

std::shared_ptr<GuildOfflineStore> GuildService::offline_store() const {
  auto parts = command_parts();
  return parts ? parts->offline_store.shared() : nullptr;
}

bool GuildService::start_link_relay() {
  auto parts = command_parts();
  if (!parts) return false;
  std::optional<LinkRelayReceiver> events;
  {
    std::lock_guard lock(link_mutex_);
    if (link_events_) return false;
    auto [sender, receiver] = runtime::make_unbounded_queue<LinkRelayEvent>();
    link_events_.emplace(std::move(sender));
    events.emplace(std::move(receiver));
  }
  // Unbounded: a peer session must never wait for the links, and each event
  // is handed on at once; what a peer can make us queue is bounded by what
  // its session reads.
  spawn(run_guild_link_relay(std::move(*events), parts->link_hub.shared(), config_.remote_users, stop_signal()));
  return true;
}

bool GuildService::queue_link_event(LinkRelayEvent event) {
  std::lock_guard lock(link_mutex_);
  return link_events_ && link_events_->send(std::move(event)).has_value();
}

// --- identity and reserved names

features::LocalGuildIdentity GuildService::read_local_guild_identity() {
  auto guard = identity_.read();
  if (guard) return **guard;
  return features::LocalGuildIdentity{};
}

void GuildService::set_local_guild_identity(std::string server_name, std::string abbreviation) {
  {
    auto guard = identity_.write();
    if (guard) {
      if ((*guard)->server_name == server_name && (*guard)->abbreviation == abbreviation) return;
      **guard = features::LocalGuildIdentity{std::move(server_name), std::move(abbreviation)};
    }
  }
  refresh_reserved_guild_names();
}

void GuildService::refresh_reserved_guild_names() {
  const features::LocalGuildIdentity identity = read_local_guild_identity();
  std::vector<std::string> texts{identity.server_name, identity.abbreviation};
  {
    auto table = peers_.lock();
    if (!table) return;
    for (const auto& [key, peer] : **table) {
      texts.push_back(peer.server_name);
      texts.push_back(peer.abbreviation);
    }
  }
  std::vector<std::string> names;
  for (const auto& text : texts) {
    if (text.empty() || text == "-") continue;
    std::string lower = registry::name_key(text);
    if (std::find(names.begin(), names.end(), lower) == names.end()) names.push_back(std::move(lower));
  }
  auto guard = reserved_.write();
  if (guard) **guard = std::move(names);
}

std::optional<std::vector<std::string>> GuildService::reserved_names() {
  auto guard = reserved_.read();
  if (!guard) return std::nullopt;
  return **guard;
}

std::optional<bool> GuildService::reserved_names_match(
    const std::function<bool(const std::vector<std::string>&)>& match) {
  auto guard = reserved_.read();
  if (!guard) return std::nullopt;
  return match(**guard);
}

// --- presence as the effects see it

features::RemoteUserLookup GuildService::find_remote_user(std::string_view nick) {
  auto found = presence_.resolve(nick);
  if (!found) return std::unexpected(features::GuildLookupPoisoned{});
  if (!*found) return std::optional<features::RemoteGuildUser>();
  return std::optional<features::RemoteGuildUser>(to_effects_user(**found));
}

features::PresenceAnswer GuildService::presence_contains(std::string_view lower_nick) {
  return presence_.label_contains(lower_nick);
}

std::optional<features::RemoteGuildUser> GuildService::resolve_remote_user(std::string_view nick) {
  auto found = presence_.resolve(nick);
  if (!found || !*found) return std::nullopt;
  return to_effects_user(**found);
}

std::optional<features::RemoteGuildUser> GuildService::present_remote_user(const features::RemoteGuildUser& user) {
  auto found = presence_.peer_users(user.peer);
  if (!found) return std::nullopt;
  for (const auto& remote : *found) {
    if (registry::name_key(remote.nick) != registry::name_key(user.nick)) continue;
    if (!remote.visible_name) return std::nullopt;
    features::RemoteGuildUser shown = to_effects_user(remote);
    shown.nick = *remote.visible_name;
    return shown;
  }
  return std::nullopt;
}

std::optional<std::vector<features::RemoteGuildUser>> GuildService::peer_users(std::string_view lower_server) {
  auto found = presence_.peer_users(lower_server);
  if (!found) return std::nullopt;
  std::vector<features::RemoteGuildUser> out;
  for (const auto& user : *found) out.push_back(to_effects_user(user));
  return out;
}

features::PresenceFigures GuildService::presence_figures(std::string_view lower_server) {
  auto found = presence_.peer_users(lower_server);
  if (!found) return {};
  features::PresenceFigures figures;
  figures.users = found->size();
  std::uint64_t total = 0;
  for (const auto& user : *found) total += user.shared;
  figures.total = total;
  return figures;
}

std::vector<GuildService::PeerFigures> GuildService::connected_peer_figures() {
  std::vector<std::pair<std::string, std::string>> live;  // (key, host name)
  {
    auto table = peers_.lock();
    if (!table) return {};
    for (const auto& [key, entry] : **table)
      if (entry.session) live.emplace_back(key, entry.server_name);
  }
  std::vector<PeerFigures> figures;
  figures.reserve(live.size());
  for (auto& [key, name] : live) {
    PeerFigures peer{std::move(name), std::nullopt, std::nullopt};
    if (auto users = presence_.peer_users(key)) {
      std::uint64_t files = 0;
      for (const auto& user : *users) files += user.shared;
      peer.users = users->size();
      peer.files = files;
    }
    figures.push_back(std::move(peer));
  }
  return figures;
}

std::optional<std::pair<std::string, std::string>> GuildService::find_shared_channel(std::string_view channel) {
  return features::shared_guild_channel(*this, channel);
}

std::vector<features::GuildChannelMember> GuildService::guild_channel_members(std::string_view channel) {
  return get_guild_channel_members(*this, channel);
}

bool GuildService::channel_relay_available() { return shared_channel_context() != nullptr; }

void GuildService::relay_channel_text_to_guild(bool emote, std::string_view sender, std::string_view payload) {
  features::relay_channel_text_to_guild_peers(*this, emote, sender, payload);
}

std::vector<features::GuildRequest> GuildService::open_peer_requests(
    const features::GuildAsk& ask, runtime::UnboundedSender<features::GuildQueryEvent> events) {
  return open_guild_requests(*this, ask, std::move(events));
}

void GuildService::close_peer_requests(const std::vector<features::GuildRequest>& requests) {
  end_guild_requests(*this, requests);
}

bool GuildService::queue_served_result(const features::GuildServedRequest& request, std::string_view server,
                                       const features::GuildServedResult& result) {
  return guild::queue_served_result(request, server, result);
}

void GuildService::finish_served_request(const features::GuildServedRequest& request,
                                         const features::GuildServedEnd& end) {
  guild::finish_served_request(*this, request, end);
}

std::shared_ptr<features::LinkedShareQueryService> GuildService::share_queries() {
  auto parts = command_parts();
  return parts ? parts->queries.lock() : nullptr;
}

std::shared_ptr<const channels::ChannelContext> GuildService::shared_channel_context() {
  auto parts = command_parts();
  return parts ? parts->channels.shared() : nullptr;
}

std::shared_ptr<registry::SessionRegistry> GuildService::local_sessions() { return config_.registry; }

void GuildService::send_to_chat_peers(const features::GuildChannelOutbound& message) {
  const std::string server = read_local_guild_identity().server_name;
  wire::GuildMessage wire_message = std::visit(
      [&](const auto& m) -> wire::GuildMessage {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, features::GuildMemberPresence>) {
          wire::ChannelMembership membership{server, m.channel, m.nick, m.shared, m.link_speed};
          if (m.joined) return wire::ChannelJoin{std::move(membership)};
          return wire::ChannelPart{std::move(membership)};
        } else if constexpr (std::is_same_v<T, features::GuildMemberSpeech>) {
          wire::ChannelSpeech speech{server, m.channel, m.nick, m.text};
          if (m.emote) return wire::ChannelEmote{std::move(speech)};
          return wire::ChannelText{std::move(speech)};
        } else {
          return wire::ChannelTopic{server, m.channel, m.topic};
        }
      },
      message);
  send_to_peers(collect_peer_senders(static_cast<std::uint8_t>(features::GuildCapability::Chat)), wire_message);
}

std::optional<features::GuildClusterState> GuildService::read_cluster_state() {
  auto guard = cluster_.read();
  if (!guard) return std::nullopt;
  return **guard;
}

// --- sending

std::optional<protocol::SharedBytes> GuildService::encode_guild_message(const features::GuildOutbound& message) {
  const std::string server = read_local_guild_identity().server_name;
  wire::GuildMessage wire_message = std::visit(
      [&](const auto& m) -> wire::GuildMessage {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, features::GuildPrivateMessage>) {
          return wire::PrivateMessage{m.server.empty() ? server : m.server, m.target, m.sender, m.text};
        } else if constexpr (std::is_same_v<T, features::GuildUserRelay>) {
          // The effects write the body in the client's form, the target's
          // nick first; on the wire the target is the `to` field and the
          // body starts with the sender's nick, as the target will see it.
          const std::string_view body = m.body;
          const auto space = body.find(' ');
          const std::string_view target = body.substr(0, space);
          std::string wire_body = m.sender;
          if (space != std::string_view::npos) wire_body += body.substr(space);
          return wire::UserRelay{m.server.empty() ? server : m.server, m.relayed_type, std::string(target), m.address,
                                 m.port, std::move(wire_body)};
        } else {
          if (m.code) {
            return wire::TransferFailure{m.server.empty() ? server : m.server, m.target, *m.code, m.nick, m.filename};
          }
          return wire::TransferRefused{{m.server.empty() ? server : m.server, m.target, m.nick, m.filename}};
        }
      },
      message);
  return wire::encode_guild_frame(wire_message);
}

std::vector<GuildPeerSender> GuildService::collect_peer_senders(std::uint8_t capability,
                                                                std::optional<std::string_view> peer_key) {
  std::vector<GuildPeerSender> out;
  auto table = peers_.lock();
  if (!table) return out;
  for (const auto& [key, entry] : **table) {
    if (peer_key && key != *peer_key) continue;
    if (!entry.session) continue;
    const auto& session = *entry.session;
    if (capability != 255 && std::find(session.capabilities.begin(), session.capabilities.end(), capability) ==
                                 session.capabilities.end()) {
      continue;
    }
    out.push_back(GuildPeerSender{key, session.outbound, session.queued_bytes, session.byte_limit, session.generation,
                                  session.requests});
  }
  return out;
}

void GuildService::send_to_peers(const std::vector<GuildPeerSender>& senders, const wire::GuildMessage& message) {
  if (senders.empty()) return;
  auto frame = wire::encode_guild_frame(message);
  if (!frame) return;
  for (const auto& sender : senders) {
    if (!queue_frame(sender, *frame, sender.byte_limit)) drop_peer_on_queue_overflow(sender.peer_key);
  }
}

bool GuildService::try_send_to_peer(const GuildPeerSender& sender, const wire::GuildMessage& message) {
  auto frame = wire::encode_guild_frame(message);
  return frame && queue_frame(sender, *frame, sender.byte_limit);
}

void GuildService::close_peer_session(std::string_view peer_key, std::uint8_t code, std::string detail) {
  auto table = peers_.lock();
  if (!table) return;
  auto entry = (*table)->find(peer_key);
  if (entry == (*table)->end() || !entry->second.session || !entry->second.session->close) return;
  entry->second.session->close->send(features::GuildCloseCommand{code, std::move(detail)});
}

void GuildService::drop_peer_on_queue_overflow(std::string_view peer_key) {
  close_peer_session(peer_key, wire::close_code(wire::GuildCloseReason::ResourceLimit), "send-queue-overflow");
}

void GuildService::wake_peer(std::string_view peer_key) {
  auto table = peers_.lock();
  if (!table) return;
  auto entry = (*table)->find(peer_key);
  if (entry != (*table)->end()) entry->second.wake.notify();
}

// --- announcements of local users

namespace {

// The 9010 building rules: a nick the guild can carry, a level up to Elite
// (a console entry is never announced), clamped figures, the client text
// without control characters or double quotes.
std::optional<wire::UserOnline> user_online(std::string server, std::string_view nick, std::int64_t login_time,
                                            std::uint64_t level, std::uint64_t shared, std::uint8_t speed,
                                            std::string_view client, bool hidden) {
  if (!wire::is_valid_guild_token(nick) || level > 4) return std::nullopt;
  wire::UserOnline message;
  message.server = std::move(server);
  message.nick = std::string(nick);
  message.login_time = login_time;
  message.level = static_cast<std::uint8_t>(level);
  message.shared = static_cast<std::uint32_t>(std::min<std::uint64_t>(shared, UINT32_MAX));
  message.speed = std::min<std::uint8_t>(speed, 10);
  message.client = clean_client(client);
  message.hidden = hidden ? 1 : 0;
  return message;
}

}  // namespace

std::optional<wire::UserOnline> GuildService::local_user_online(const registry::OnlineUserRecord& user) {
  return user_online(read_local_guild_identity().server_name, user.nick,
                     static_cast<std::int64_t>(std::min<std::uint64_t>(user.login_time, INT64_MAX)), user.level,
                     user.share_count, user.link_speed, user.client_info, user.cloaked);
}

std::optional<wire::UserOnline> GuildService::linked_user_online(const registry::RemoteUserRecord& user,
                                                                 std::int64_t login_time) {
  // Bit 1 of a linked user's flags is its cloak, as the local user's.
  return user_online(read_local_guild_identity().server_name, user.nick, login_time, user.level, user.status_figure_3,
                     user.link_speed, user.client_info, (user.flags & 2) != 0);
}

std::int64_t GuildService::linked_login_time(std::string_view nick, bool fresh) {
  const std::int64_t now = unix_now();
  std::lock_guard lock(linked_logins_mutex_);
  auto [entry, added] = linked_logins_.try_emplace(registry::name_key(nick), now);
  if (fresh) entry->second = now;
  return entry->second;
}

void GuildService::forget_linked_login(std::string_view nick) {
  std::lock_guard lock(linked_logins_mutex_);
  linked_logins_.erase(registry::name_key(nick));
}

void GuildService::refresh_user_on_peers(std::string_view nick) {
  if (!config_.registry) return;
  // Without a connected peer there is nobody to tell: the user is not
  // looked up in the registry (every login passes here).
  auto senders = collect_peer_senders(255);
  if (senders.empty()) return;
  auto user = registry::snapshot_online_user(*config_.registry, nick);
  if (!user || !*user) return;
  auto message = local_user_online(**user);
  if (!message) return;
  send_to_peers(senders, *message);
}

void GuildService::withdraw_user_from_peers(std::string_view nick) {
  withdraw_user_from_peers(nick, registry::name_key(nick));
}

void GuildService::withdraw_user_from_peers(std::string_view nick, std::string_view name_key) {
  if (!wire::is_valid_guild_token(nick)) return;
  {
    auto announced = announced_.lock();
    if (announced) {
      // The pairs are ordered by name first: the user's are one range.
      const std::string lower(name_key);
      auto& pairs = **announced;
      auto first = pairs.lower_bound(std::make_pair(lower, std::string()));
      auto last = first;
      while (last != pairs.end() && last->first == lower) ++last;
      pairs.erase(first, last);
    }
  }
  // Without a connected peer nobody is told, and the 9011 is not built.
  auto senders = collect_peer_senders(255);
  if (senders.empty()) return;
  send_to_peers(senders, wire::UserOffline{read_local_guild_identity().server_name, std::string(nick)});
}

// --- reconciliation

bool GuildService::apply_stored_guild_peers(std::vector<GuildPeerWithKey> peers) { return reconcile(std::move(peers)); }

bool GuildService::reconcile(std::vector<GuildPeerWithKey> rows) {
  std::map<std::string, GuildPeerWithKey> loaded;
  for (auto& row : rows) {
    std::string key = ascii_lower(row.hostname);
    loaded.insert_or_assign(std::move(key), std::move(row));
  }
  std::vector<std::pair<std::string, runtime::Wakeup>> fresh;
  {
    auto table = peers_.lock();
    if (!table) return false;
    for (auto entry = (*table)->begin(); entry != (*table)->end();) {
      if (loaded.contains(entry->first)) {
        ++entry;
        continue;
      }
      if (entry->second.session && entry->second.session->close) {
        entry->second.session->close->send(
            features::GuildCloseCommand{wire::close_code(wire::GuildCloseReason::NotRegistered), "peer-removed"});
      }
      entry->second.wake.notify();
      entry = (*table)->erase(entry);
    }
    for (auto& [key, row] : loaded) {
      const std::string connect_host = row.connect_host.value_or(std::string());
      auto found = (*table)->find(key);
      if (found == (*table)->end()) {
        features::GuildPeerEntry entry;
        entry.server_name = row.hostname;
        entry.abbreviation = row.remote_abbreviation;
        entry.connect_host = connect_host;
        entry.key = registry::make_secret(row.key.view());
        entry.port = row.port;
        entry.enabled = row.enabled;
        entry.auto_reconnect = row.auto_reconnect;
        fresh.emplace_back(key, entry.wake);
        (*table)->emplace(key, std::move(entry));
        continue;
      }
      features::GuildPeerEntry& entry = found->second;
      const bool endpoint_changed = entry.port != row.port || entry.connect_host != connect_host ||
                                    !entry.key || entry.key->view() != row.key.view();
      if (entry.session && entry.session->close) {
        if (entry.enabled && !row.enabled) {
          entry.session->close->send(
              features::GuildCloseCommand{wire::close_code(wire::GuildCloseReason::PeerDisabled), "peer-disabled"});
        } else if (endpoint_changed) {
          entry.session->close->send(
              features::GuildCloseCommand{wire::close_code(wire::GuildCloseReason::Restart), "peer-changed"});
        }
      }
      if ((!entry.enabled && row.enabled) || entry.auto_reconnect != row.auto_reconnect || endpoint_changed) {
        entry.failure_count = 0;
        entry.last_error.reset();
        entry.attempted = false;
      }
      entry.server_name = row.hostname;
      entry.abbreviation = row.remote_abbreviation;
      entry.connect_host = connect_host;
      entry.key = registry::make_secret(row.key.view());  // the old secret is wiped with its last holder
      entry.port = row.port;
      entry.enabled = row.enabled;
      entry.auto_reconnect = row.auto_reconnect;
      entry.wake.notify();
    }
  }
  refresh_reserved_guild_names();
  std::weak_ptr<GuildService> weak = weak_from_this();
  for (auto& [key, wake] : fresh) spawn(run_peer_connector(key, weak, stop_.subscribe(), wake));
  return true;
}

runtime::Awaitable<bool> GuildService::reload_peers() {
  auto load = [database = config_.database] { return list_guild_peers_with_keys(database); };
  auto loaded = co_await runtime::run_blocking(*config_.pool, std::move(load));
  bool applied = false;
  if (!loaded) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=peers-load error={}",
                                    runtime::describe(loaded.error()));
  } else if (!*loaded) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=peers-load error={}", describe(loaded->error()));
  } else {
    applied = reconcile(std::move(**loaded));
  }
  co_return applied;
}

runtime::Awaitable<void> GuildService::start() { (void)co_await reload_peers(); }

runtime::Awaitable<bool> GuildService::stop(std::chrono::milliseconds limit) {
  stop_.send(true);
  std::unique_ptr<runtime::TaskSet> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks = std::move(tasks_);
  }
  bool joined = true;
  if (tasks) {
    auto join = tasks->join();
    auto limited = runtime::with_deadline(*config_.clock, config_.clock->now() + limit, std::move(join));
    auto outcome = co_await std::move(limited);
    joined = outcome.has_value();
  }
  // What the command side reaches holds the command runtime, which holds
  // this service: it is let go with the stop, or the two would keep each
  // other alive.
  config_.command_side->let_go();
  co_return joined;
}

}  // namespace brellix::guild
