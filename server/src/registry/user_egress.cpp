#include "registry/user_egress.h"

#include <algorithm>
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
                       std::uint64_t max_payload, UserEgressOptions options)
    : registry_(std::move(registry)),
      remote_users_(std::move(remote_users)),
      max_payload_(max_payload),
      return_routes_(std::make_unique<ReturnRouteTable>(options.return_route_window)),
      server_name_(std::move(options.server_name)),
      server_speed_(std::move(options.server_speed)) {}

std::shared_ptr<UserEgress> UserEgress::create(std::shared_ptr<SessionRegistry> registry,
                                               std::shared_ptr<RemoteUserTable> remote_users, std::uint64_t max_payload,
                                               UserEgressOptions options) {
  return std::shared_ptr<UserEgress>(
      new UserEgress(std::move(registry), std::move(remote_users), max_payload, std::move(options)));
}

// ---- resolvers ----

Resolution<LocalUserRoute, RemoteUserRoute> UserEgress::resolve_user_route(std::string_view name) const {
  std::string key = name_key(name);
  auto local = registry_->snapshot_session_by_name(key);
  if (!local) return std::unexpected(RouteFailed{});
  if (*local) {
    auto& snapshot = **local;
    LocalUserRoute route{snapshot.identity().level, snapshot.identity().nick.str(), {}, snapshot.identity().encoding};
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

// Under the registry lock: what a delivery needs of one committed terminal.
Recipient recipient_of(const SessionSnapshot& terminal) {
  return Recipient{terminal.identity().user_mode, terminal.identity().encoding, terminal.egress, terminal.key_copy};
}

// Under the registry lock: every committed entry of one name's `list`.
void collect_recipients(const TerminalList& list, boost::container::small_vector<Recipient, 1>& into) {
  into.reserve(list.size());
  for (const auto& entry : list) {
    if (entry.committed()) into.push_back(recipient_of(*entry.state));
  }
}

// Under the registry lock: of the name's entries `list` (its name key
// `key`), the preferred terminal's identity, whether every open terminal has
// messages switched off and, for a named sender (its name key), whether one
// ignores it; none without a committed terminal. The caller searches the
// name index once for all of these: every session's look-ups wait on the
// lock this pass holds.
std::optional<LocalMessageTarget> local_message_target(TerminalList& list, const std::string& key,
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
    // The sender's name key is its node's key: it needs no folding here.
    std::string_view sender_key;
    bool listed = false;
    route.sender = brief_of_terminal(state, sender, &sender_key, &listed);
    // A withdrawn sender's terminal is ending: what it still sends reaches
    // nobody.
    if (!listed) route.sender.reset();
    if (!route.sender) return route;
    if (auto* list = terminals_of_name(state, key)) {
      if (auto local = local_message_target(*list, key, sender_key)) {
        route.target = std::move(*local);
        collect_recipients(*list, route.recipients.terminals);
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
  if (server_name_) server_name = server_name_->borrow();
  if (server_speed_) server_speed = server_speed_->borrow();
  std::string key = name_key(name);
  if (server_name && name_key(*server_name) == key) {
    return NickAndSpeed{*server_name, static_cast<std::uint8_t>(server_speed & 0xFF)};
  }
  auto local = registry_->snapshot_session_by_name(key);
  if (!local) return std::unexpected(RouteFailed{});
  if (*local) return NickAndSpeed{(*local)->identity().nick.str(), (*local)->identity().link_speed};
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

Recipients UserEgress::recipients_of_user(std::string_view name_key) const {
  Recipients to;
  auto locked = registry_->impl().state.lock();
  if (!locked) {
    to.when_none = DeliveryOutcome::Refused;
    return to;
  }
  if (const auto* list = terminals_of_name(**locked, name_key)) collect_recipients(*list, to.terminals);
  return to;
}

Recipients UserEgress::recipient_terminal(const TerminalTarget& target) const {
  Recipients to;
  if (target.remote || !target.snapshot) {
    to.when_none = DeliveryOutcome::Refused;
    return to;
  }
  auto locked = registry_->impl().state.lock();
  if (!locked) return to;
  if (const auto* list = terminals_of_name(**locked, target.name_key)) {
    for (const auto& entry : *list) {
      if (entry.key() == target.key && entry.committed()) {
        to.terminals.push_back(recipient_of(*entry.state));
        break;
      }
    }
  }
  return to;
}

namespace {

// The frames of a payload in one form: as they are (or CP932 text), or
// UTF-8 text. EncodingFailed when a text cannot take the form or a frame
// exceeds the maximum payload.
std::expected<EncodedFrames, DeliveryOutcome> build_frames(const DeliveryPayload& payload, bool utf8,
                                                           std::uint64_t max_payload) {
  EncodedFrames frames;
  frames.reserve(payload.messages.size());
  for (const auto& message : payload.messages) {
    std::expected<protocol::SharedBytes, protocol::FrameError> frame;
    if (payload.text && !utf8 && !protocol::is_ascii(message.payload.view())) {
      auto encoded = protocol::encode_text(message.payload.view(), protocol::Encoding::Cp932);
      if (!encoded) return std::unexpected(DeliveryOutcome::EncodingFailed);
      frame = protocol::encode_typed_frame(message.message_type, encoded->view(), max_payload);
    } else {
      frame = protocol::encode_frame(message, max_payload);
    }
    if (!frame) return std::unexpected(DeliveryOutcome::EncodingFailed);
    frames.push_back(std::move(*frame));
  }
  return frames;
}

}  // namespace

void UserEgress::close_refusing_terminal(const SessionKey& key) const {
  std::optional<CloseSignal> close_signal;
  {
    auto locked = registry_->impl().state.lock();
    if (!locked) return;
    const auto* entry = find_terminal_by_key(**locked, key);
    if (entry == nullptr || !entry->committed()) return;
    close_signal = entry->state->close_signal();
  }
  signal_close(*close_signal);
}

DeliveryOutcome UserEgress::deliver(const Recipients& to, const DeliveryPayload& payload) const {
  if (to.terminals.empty()) return to.when_none;
  // Each form's frames, built when a recipient first needs them.
  std::array<std::optional<std::expected<EncodedFrames, DeliveryOutcome>>, 2> forms;
  bool ascii_checked = false;
  bool ascii = false;
  DeliveryOutcome running = DeliveryOutcome::NoLiveTerminal;
  const std::size_t last = to.terminals.size() - 1;
  for (std::size_t i = 0; i <= last; ++i) {
    const auto& recipient = to.terminals[i];
    if (payload.honour_msg_off && (recipient.user_mode & kModeMsg) != 0) {
      if (running == DeliveryOutcome::NoLiveTerminal) running = DeliveryOutcome::Delivered;
      continue;
    }
    const bool utf8 = payload.text && recipient.encoding == protocol::Encoding::Utf8;
    // ASCII texts read the same in both forms: one frame serves both.
    if (utf8 && !ascii_checked) {
      ascii_checked = true;
      ascii = std::ranges::all_of(payload.messages, [](const protocol::Message& m) { return protocol::is_ascii(m.payload.view()); });
    }
    auto& form = forms[utf8 && !ascii ? 1 : 0];
    if (!form) form.emplace(build_frames(payload, utf8, max_payload_));
    if (!*form) {
      fold(running, form->error());
      continue;
    }
    // The last recipient takes the frames themselves; the others a copy.
    FramesItem item{i == last ? std::move(**form) : **form};
    if (push_outbound(recipient.egress, std::move(item), payload.item_class) == PushOutcome::Queued) {
      fold(running, DeliveryOutcome::Delivered);
    } else {
      close_refusing_terminal(recipient.key);
      fold(running, DeliveryOutcome::Refused);
    }
  }
  return running;
}

}  // namespace brellix::registry
