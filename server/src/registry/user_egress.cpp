#include "registry/user_egress.h"

#include <array>

#include "protocol/text_payload.h"
#include "registry/event_lines.h"
#include "registry/registry_impl.h"

namespace brellix::registry {
namespace {

constexpr std::uint16_t kPrivateMessageType = 205;

// The outcome fold of the per-terminal deliveries: a delivery anywhere wins;
// otherwise the first failure after "no live terminal" is kept.
void fold(DeliveryOutcome& running, DeliveryOutcome next) {
  if (running == DeliveryOutcome::Delivered) return;
  if (next == DeliveryOutcome::Delivered || running == DeliveryOutcome::NoLiveTerminal) running = next;
}

TerminalTarget local_target(SessionSnapshot snapshot, std::string name_key) {
  SessionKey key = snapshot.key_copy;
  return TerminalTarget{std::move(snapshot), std::move(name_key), key, false, {}};
}

}  // namespace

UserEgress::UserEgress(std::shared_ptr<SessionRegistry> registry, std::shared_ptr<RemoteUserTable> remote_users,
                       std::uint64_t max_payload)
    : registry_(std::move(registry)),
      remote_users_(std::move(remote_users)),
      max_payload_(max_payload) {}

std::shared_ptr<UserEgress> UserEgress::create(std::shared_ptr<SessionRegistry> registry,
                                               std::shared_ptr<RemoteUserTable> remote_users,
                                               std::uint64_t max_payload) {
  return std::shared_ptr<UserEgress>(new UserEgress(std::move(registry), std::move(remote_users), max_payload));
}

void UserEgress::attach_server_identity(runtime::WatchReceiver<std::string> server_name,
                                        runtime::WatchReceiver<std::uint64_t> server_speed) {
  std::lock_guard lock(slots_mutex_);
  server_name_ = std::move(server_name);
  server_speed_ = std::move(server_speed);
}

// ---- resolvers ----

Resolution<LocalUserRoute, RemoteUserRoute> UserEgress::resolve_user_route(std::string_view name) const {
  std::string key = name_key(name);
  auto local = registry_->snapshot_session_by_name(key);
  if (!local) return std::unexpected(RouteFailed{});
  if (*local) {
    auto& snapshot = **local;
    LocalUserRoute route{snapshot.identity().level, snapshot.identity().nick, {}, snapshot.identity().encoding};
    route.target = local_target(std::move(snapshot), key);
    return route;
  }
  auto remote = remote_users_->lookup_remote_user(name);
  if (!remote) return std::unexpected(RouteFailed{});
  if (!*remote) return std::monostate{};
  auto owner = remote_users_->lookup_link_owner((*remote)->route_id);
  if (!owner) return std::unexpected(RouteFailed{});
  if (!*owner) return std::monostate{};
  const auto& r = **remote;
  return RemoteUserRoute{r.level, r.nick, r.nick, r.owning_link(), (*owner)->owner_flag};
}

Resolution<LocalNamedTarget, RemoteNamedTarget> UserEgress::resolve_named_target(std::string_view name) const {
  std::string key = name_key(name);
  auto local = registry_->snapshot_session_by_name(key);
  if (!local) return std::unexpected(RouteFailed{});
  if (*local) {
    UserLevel level = (*local)->identity().level;
    std::uint8_t speed = (*local)->identity().link_speed;
    return LocalNamedTarget{local_target(std::move(**local), key), level, speed};
  }
  auto remote = remote_users_->lookup_remote_user(name);
  if (!remote) return std::unexpected(RouteFailed{});
  if (!*remote) return std::monostate{};
  const auto& r = **remote;
  return RemoteNamedTarget{r.nick, r.nick, r.level, r.owning_link(), r.link_speed};
}

namespace {

// Under the registry lock: what a private message needs of each committed
// entry of one name's `list`.
void collect_deliveries(const std::vector<TerminalEntry>& list, std::vector<MessageDelivery>& into) {
  into.reserve(list.size());
  for (const auto& entry : list) {
    if (!entry.committed()) continue;
    const auto& terminal = *entry.state;
    into.push_back(MessageDelivery{terminal.identity().user_mode, terminal.identity().encoding, terminal.egress,
                                   terminal.close_signal});
  }
}

// Under the registry lock: of the name's entries `list` (its name key
// `key`), the preferred terminal's identity, whether every open terminal has
// messages switched off and, for a named sender (its name key), whether one
// ignores it; none without a committed terminal. The caller searches the
// name index once for all of these: every session's look-ups wait on the
// lock this pass holds.
std::optional<LocalMessageTarget> local_message_target(std::vector<TerminalEntry>& list, const std::string& key,
                                                       std::string_view sender_key) {
  const auto* entry = preferred_terminal(list);
  if (!entry || !entry->committed()) return std::nullopt;
  const auto& id = entry->state->identity();
  LocalMessageTarget target;
  target.target = TerminalTarget{std::nullopt, key, entry->state->key_copy, false, {}};
  target.nick = id.nick;
  target.level = id.level;
  target.cloaked = id.cloaked;
  target.encoding = id.encoding;
  target.messages_off = all_open_terminals_flagged(list, kModeMsg);
  if (!sender_key.empty()) target.ignores_sender = any_terminal_ignores(list, sender_key);
  return target;
}

// A user of a linked server as a message target, read after the registry
// found no local one.
Resolution<LocalMessageTarget, RemoteMessageTarget> remote_message_target(RemoteUserTable& remote_users,
                                                                          std::string_view name) {
  auto remote = remote_users.lookup_remote_user(name);
  if (!remote) return std::unexpected(RouteFailed{});
  if (!*remote) return std::monostate{};
  auto owner = remote_users.lookup_link_owner((*remote)->route_id);
  if (!owner) return std::unexpected(RouteFailed{});
  if (!*owner) return std::monostate{};
  const auto& r = **remote;
  return RemoteMessageTarget{r.nick,        r.owning_link(), r.level, (r.flags & 2) != 0, (r.user_mode & kModeMsg) != 0,
                             (*owner)->owner_flag};
}

}  // namespace

Resolution<LocalMessageTarget, RemoteMessageTarget> UserEgress::resolve_private_message_target(
    std::string_view name, std::string_view sender) const {
  std::string key = name_key(name);
  const std::string sender_key = sender.empty() ? std::string() : name_key(sender);
  {
    auto locked = registry_->impl().state.lock();
    if (!locked) return std::unexpected(RouteFailed{});
    if (auto* list = terminals_of_name(**locked, key)) {
      if (auto local = local_message_target(*list, key, sender_key)) return std::move(*local);
    }
  }
  return remote_message_target(*remote_users_, name);
}

std::expected<PrivateMessageRoute, RouteFailed> UserEgress::resolve_private_message(const SessionKey& sender,
                                                                                    std::string_view name) const {
  std::string key = name_key(name);
  PrivateMessageRoute route;
  {
    // One pass under the registry lock: the sender's brief, then the local
    // target as resolve_private_message_target reads it.
    auto locked = registry_->impl().state.lock();
    if (!locked) return std::unexpected(RouteFailed{});
    auto& state = **locked;
    route.sender = brief_of_terminal(state, sender);
    if (!route.sender) return route;
    if (auto* list = terminals_of_name(state, key)) {
      if (auto local = local_message_target(*list, key, name_key(route.sender->nick))) {
        route.target = std::move(*local);
        collect_deliveries(*list, route.deliveries);
        return route;
      }
    }
  }
  route.target = remote_message_target(*remote_users_, name);
  return route;
}

Resolution<LocalCommandTarget, RemoteCommandTarget> UserEgress::resolve_command_target(std::string_view name) const {
  std::string key = name_key(name);
  auto local = registry_->snapshot_session_by_name(key);
  if (!local) return std::unexpected(RouteFailed{});
  if (*local) {
    bool same_nick_off = ((*local)->identity().user_mode & kModeSameNick) != 0;
    protocol::Encoding encoding = (*local)->identity().encoding;
    return LocalCommandTarget{std::move(**local), key, same_nick_off, encoding};
  }
  auto remote = remote_users_->lookup_remote_user(name);
  if (!remote) return std::unexpected(RouteFailed{});
  if (!*remote) return std::monostate{};
  auto owner = remote_users_->lookup_link_owner((*remote)->route_id);
  if (!owner) return std::unexpected(RouteFailed{});
  const auto& r = **remote;
  return RemoteCommandTarget{r.nick, r.level, r.owning_link(), (r.user_mode & kModeSameNick) != 0,
                             *owner ? (*owner)->owner_flag : std::uint8_t{2}};
}

std::expected<std::optional<NickAndSpeed>, RouteFailed> UserEgress::resolve_nick_and_speed(
    std::string_view name) const {
  std::optional<std::string> server_name;
  std::uint64_t server_speed = 0;
  {
    std::lock_guard lock(slots_mutex_);
    if (server_name_) server_name = server_name_->borrow();
    if (server_speed_) server_speed = server_speed_->borrow();
  }
  std::string key = name_key(name);
  if (server_name && name_key(*server_name) == key) {
    return NickAndSpeed{*server_name, static_cast<std::uint8_t>(server_speed & 0xFF)};
  }
  auto local = registry_->snapshot_session_by_name(key);
  if (!local) return std::unexpected(RouteFailed{});
  if (*local) return NickAndSpeed{(*local)->identity().nick, (*local)->identity().link_speed};
  auto remote = remote_users_->lookup_remote_user(name);
  if (!remote) return std::unexpected(RouteFailed{});
  if (!*remote) return std::optional<NickAndSpeed>();
  return NickAndSpeed{(*remote)->nick, (*remote)->link_speed};
}

std::optional<TerminalTarget> UserEgress::revalidate_terminal(std::string_view name, const SessionKey& key) const {
  std::string user_key = name_key(name);
  auto snapshot = registry_->snapshot_user_terminal(user_key, key);
  if (!snapshot || !*snapshot) return std::nullopt;
  return local_target(std::move(**snapshot), user_key);
}

std::vector<TerminalTarget> UserEgress::expand_user_terminals(const TerminalTarget& target) const {
  if (target.remote) return {target};
  auto snapshots = registry_->snapshot_user_terminals(target.name_key);
  if (!snapshots) {
    write_event_line_formatted("BRELLIX_USER_EGRESS_DEGRADED error_id=terminal-lookup error={}",
                               describe(snapshots.error()));
    return {target};
  }
  std::vector<TerminalTarget> out;
  out.reserve(snapshots->size());
  for (auto& snapshot : *snapshots) out.push_back(local_target(std::move(snapshot), target.name_key));
  return out;
}

// ---- deliveries ----

DeliveryOutcome UserEgress::deliver_frames_to_terminal(const TerminalTarget& target,
                                                       const std::vector<protocol::Message>& messages) const {
  if (target.remote || !target.snapshot) return DeliveryOutcome::Refused;
  auto fresh = registry_->snapshot_user_terminal(target.name_key, target.key);
  if (!fresh || !*fresh) return DeliveryOutcome::NoLiveTerminal;
  EncodedFrames frames;
  frames.reserve(messages.size());
  for (const auto& message : messages) {
    auto frame = protocol::encode_frame(message, max_payload_);
    if (!frame) return DeliveryOutcome::EncodingFailed;
    frames.push_back(std::move(*frame));
  }
  const auto& terminal = *target.snapshot;
  if (push_outbound(terminal.egress, FramesItem{std::move(frames)}) == PushOutcome::Queued) {
    return DeliveryOutcome::Delivered;
  }
  signal_close(terminal.close_signal);
  return DeliveryOutcome::Refused;
}

DeliveryOutcome UserEgress::deliver_frames_to_user(std::string_view name_key, std::string_view sender,
                                                   std::string_view text, bool honour_msg_off,
                                                   std::optional<protocol::Encoding> expected_encoding) const {
  // The terminals are read in one pass under the registry lock; the pushes
  // come after it, so that the lock is not held across the queues' own
  // locks and allocations.
  std::vector<MessageDelivery> deliveries;
  {
    auto locked = registry_->impl().state.lock();
    if (!locked) return DeliveryOutcome::Refused;
    if (const auto* list = terminals_of_name(**locked, name_key)) collect_deliveries(*list, deliveries);
  }
  return deliver_frames_to(std::move(deliveries), sender, text, honour_msg_off, expected_encoding);
}

DeliveryOutcome UserEgress::deliver_frames_to(std::vector<MessageDelivery> deliveries, std::string_view sender,
                                              std::string_view text, bool honour_msg_off,
                                              std::optional<protocol::Encoding> expected_encoding) const {
  std::string payload;
  payload.reserve(sender.size() + 1 + text.size());
  payload.append(sender).append(" ").append(text);
  // The frame of each raw-text form: unset until built, then the frame or
  // nothing (the text cannot be encoded so).
  std::array<std::optional<std::optional<protocol::SharedBytes>>, 2> frames;
  std::array<bool, 2> encodable{true, true};
  auto frame_for = [&](protocol::Encoding encoding) -> const std::optional<protocol::SharedBytes>& {
    auto& slot = frames[encoding == protocol::Encoding::Utf8 ? 1 : 0];
    if (!slot) {
      slot.emplace();
      // Raw text goes into the frame as it is; CP932 is encoded first.
      protocol::SharedBytes encoded;
      if (encoding == protocol::Encoding::Cp932) {
        auto cp932 = protocol::encode_text(payload, protocol::Encoding::Cp932);
        if (!cp932) {
          encodable[0] = false;
          return *slot;
        }
        encoded = std::move(*cp932);
      }
      if (auto frame = protocol::encode_typed_frame(kPrivateMessageType,
                                                    encoding == protocol::Encoding::Utf8 ? std::string_view(payload) : encoded.view(), max_payload_)) {
        *slot = std::move(*frame);
      }
    }
    return *slot;
  };
  if (expected_encoding) (void)frame_for(*expected_encoding);

  DeliveryOutcome running = DeliveryOutcome::NoLiveTerminal;
  for (auto& route : deliveries) {
    if (honour_msg_off && (route.user_mode & kModeMsg) != 0) {
      if (running == DeliveryOutcome::NoLiveTerminal) running = DeliveryOutcome::Delivered;
      continue;
    }
    const auto& frame = frame_for(route.encoding);
    if (!encodable[route.encoding == protocol::Encoding::Utf8 ? 1 : 0]) {
      if (running == DeliveryOutcome::NoLiveTerminal) running = DeliveryOutcome::Refused;
      continue;
    }
    if (!frame) {
      fold(running, DeliveryOutcome::EncodingFailed);
      continue;
    }
    if (push_outbound(route.egress, FramesItem{{*frame}}, OutboundClass::Message) == PushOutcome::Queued) {
      fold(running, DeliveryOutcome::Delivered);
    } else {
      signal_close(route.close_signal);
      fold(running, DeliveryOutcome::Refused);
    }
  }
  return running;
}

DeliveryOutcome UserEgress::deliver_message_to_user(std::string_view name_key,
                                                    const protocol::Message& message) const {
  auto terminals = registry_->snapshot_user_terminals(name_key);
  if (!terminals) return DeliveryOutcome::Refused;
  if (terminals->empty()) return DeliveryOutcome::NoLiveTerminal;
  auto frame = protocol::encode_frame(message, max_payload_);
  if (!frame) return DeliveryOutcome::EncodingFailed;
  DeliveryOutcome running = DeliveryOutcome::NoLiveTerminal;
  for (const auto& terminal : *terminals) {
    if (push_outbound(terminal.egress, FramesItem{{*frame}}) == PushOutcome::Queued) {
      running = DeliveryOutcome::Delivered;
    } else {
      signal_close(terminal.close_signal);
      if (running == DeliveryOutcome::NoLiveTerminal) running = DeliveryOutcome::Refused;
    }
  }
  return running;
}

DeliveryOutcome UserEgress::deliver_text_to_user(std::string_view name_key, std::uint16_t message_type,
                                                 std::string_view text) const {
  auto terminals = registry_->snapshot_user_terminals(name_key);
  if (!terminals) return DeliveryOutcome::Refused;
  DeliveryOutcome running = DeliveryOutcome::NoLiveTerminal;
  auto take = [&running](DeliveryOutcome next) {
    if (running == DeliveryOutcome::Delivered) return;
    if (running == DeliveryOutcome::NoLiveTerminal) running = next;
  };
  for (const auto& terminal : *terminals) {
    if (!terminal.is_open()) continue;
    auto encoded = protocol::encode_text(text, terminal.identity().encoding);
    if (!encoded) {
      take(DeliveryOutcome::EncodingFailed);
      continue;
    }
    auto frame = protocol::encode_frame({message_type, std::move(*encoded)}, max_payload_);
    if (!frame) {
      take(DeliveryOutcome::EncodingFailed);
      continue;
    }
    bool queued = push_outbound(terminal.egress, FramesItem{{std::move(*frame)}}) == PushOutcome::Queued;
    take(queued ? DeliveryOutcome::Delivered : DeliveryOutcome::Refused);
  }
  return running;
}

}  // namespace brellix::registry
