#include "features/transfer/p2p_transfer.h"

#include <iterator>
#include <limits>
#include <utility>

#include "channels/wire_texts.h"
#include "features/search/search.h"
#include "observability/event_line.h"
#include "observability/operation_event.h"
#include "protocol/text_payload.h"
#include "registry/registry_error.h"
#include "registry/return_routes.h"
#include "registry/share_counts.h"
#include "registry/terminal_preferences.h"
#include "session_command/extension_frames.h"
#include "texts/protocol_text.h"
#include "texts/protocol_text_key.h"

namespace brellix::features {

namespace {

constexpr std::uint64_t kLevelModerator = 2;
constexpr std::string_view kZeroHash = "00000000000000000000000000000000";

bool is_download(TransferKind kind) { return kind == TransferKind::Download || kind == TransferKind::DownloadFirewall; }

std::uint16_t guild_type_of(TransferKind kind) {
  switch (kind) {
    case TransferKind::Download:
      return 9060;
    case TransferKind::DownloadFirewall:
      return 9064;
    case TransferKind::UploadAccepted:
      return 9061;
    case TransferKind::UploadFailed:
      return 9062;
  }
  return 9060;
}

std::optional<std::string> transcode(std::string_view bytes, protocol::Encoding from_encoding, protocol::Encoding to_encoding) {
  auto text = protocol::decode_text(bytes, from_encoding);
  if (!text) return std::nullopt;
  auto encoded = protocol::encode_text(*text, to_encoding);
  if (!encoded) return std::nullopt;
  return encoded->to_string();
}

// Not a coroutine: the gate's awaitable is made before this returns, from
// copies of what it needs.
runtime::Awaitable<std::pair<bool, std::int64_t>> check_transfer_points(
    const TransferGates& gates,    // kept alive by: this call only (no suspension here)
    const TransferOrigin& origin,  // kept alive by: this call only (no suspension here)
    TransferKind kind) {
  if (origin.kind != TransferOrigin::Kind::Local || !is_download(kind) || origin.level >= kLevelModerator ||
      origin.exempt || !gates.points) {
    return runtime::ready(std::pair<bool, std::int64_t>{});
  }
  return gates.points(origin.nick);
}

// Not blocked without a consent gate. Not a coroutine either.
runtime::Awaitable<bool> blocked_by_consent(
    const TransferGates& gates,  // kept alive by: this call only (no suspension here)
    std::string_view nick) {
  if (!gates.user_blocked_by_consent) return runtime::ready(false);
  return gates.user_blocked_by_consent(std::string(nick));
}

void remember_pending_download(const BrokeringContext& context, const TransferOrigin& origin,
                               std::string_view target_nick, std::string_view file_name) {
  if (!origin.return_route) return;
  registry::record_return_route(*context.egress, origin.nick, *origin.return_route, target_nick,
                                std::string(file_name));
}

bool actor_is_quiet(const BrokeringContext& context, const TransferOrigin& origin) {
  const std::string key = registry::name_key(origin.nick);
  auto snapshot = origin.return_route ? context.registry->snapshot_user_terminal(key, *origin.return_route)
                                      : context.registry->snapshot_session_by_name(key);
  if (!snapshot) {
    observability::write_event_line("BRELLIX_P2P_DELIVERY_DEGRADED error_id=actor-lookup error={}",
                                    registry::describe(snapshot.error()));
    return false;
  }
  return *snapshot && (*snapshot)->identity().mode_error;
}

std::optional<std::string> failure_text(TransferFailure failure, const BrokeringContext& context,
                                        const TransferGates& gates, const TransferOrigin& origin, TransferKind kind,
                                        std::int64_t credit, std::string_view target_nick) {
  const protocol::Encoding encoding = origin.encoding;
  channels::WireText text;
  switch (failure) {
    case TransferFailure::NotOnline:
    case TransferFailure::Ignored: {
      auto nick = protocol::encode_text(target_nick, encoding);
      if (!nick) return std::nullopt;
      channels::TextTemplate parts{
          std::string(texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_PREFIX, context.locale)),
          std::string(texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_SUFFIX, context.locale))};
      text = channels::fit_encoded_text_in_template(parts, nick->view(), encoding, context.max_payload);
      break;
    }
    case TransferFailure::Firewalled:
      text = channels::render_both_firewalled_text(context.locale, encoding);
      break;
    case TransferFailure::Leech:
      text = channels::render_role_download_refusal(
          context.locale, gates.leech_display_name ? gates.leech_display_name() : std::string("Leech"), encoding);
      break;
    case TransferFailure::Membership: {
      auto encoded = protocol::encode_text(
          texts::lookup_protocol_text(texts::Key::MEMBERSHIP_GATE_REQUIRED, context.locale), encoding);
      if (encoded) text = std::move(*encoded);
      break;
    }
    case TransferFailure::Consent:
      break;
    case TransferFailure::Points:
      text = channels::render_points_shortage_text(context.locale, credit, kind == TransferKind::DownloadFirewall, encoding);
      break;
    case TransferFailure::OwnShares:
      text = channels::render_own_share_refusal(context.locale, encoding);
      break;
  }
  if (!text) return std::nullopt;
  return text->to_string();
}

registry::DeliveryOutcome combine(std::optional<registry::DeliveryOutcome> so_far, registry::DeliveryOutcome next) {
  if (!so_far) return next;
  if (*so_far == registry::DeliveryOutcome::Delivered || next == registry::DeliveryOutcome::Delivered) {
    return registry::DeliveryOutcome::Delivered;
  }
  return *so_far;
}

}  // namespace

std::string_view transfer_kind_name(TransferKind kind) {
  switch (kind) {
    case TransferKind::Download:
      return "Download";
    case TransferKind::DownloadFirewall:
      return "DownloadFirewall";
    case TransferKind::UploadAccepted:
      return "UploadAccepted";
    case TransferKind::UploadFailed:
      return "UploadFailed";
  }
  return "Download";
}

TransferKind transfer_kind_of(protocol::TransferKind kind) {
  switch (kind) {
    case protocol::TransferKind::Download:
      return TransferKind::Download;
    case protocol::TransferKind::AlternateDownload:
      return TransferKind::DownloadFirewall;
    case protocol::TransferKind::AcceptUpload:
      return TransferKind::UploadAccepted;
    case protocol::TransferKind::AcceptFailed:
      return TransferKind::UploadFailed;
  }
  return TransferKind::Download;
}

std::string_view transfer_route_name(TransferRoute route) {
  switch (route) {
    case TransferRoute::LocalLocal:
      return "local_local";
    case TransferRoute::LinkedLocal:
      return "linked_local";
    case TransferRoute::LocalLinked:
      return "local_linked";
    case TransferRoute::LocalGuild:
      return "local_guild";
    case TransferRoute::GuildLocal:
      return "guild_local";
  }
  return "local_local";
}

std::string transfer_base_name(std::string_view file_name) {
  const auto slash = file_name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  if (base.size() > 256) {
    std::size_t cut = 256;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base = base.substr(0, cut);
  }
  return std::string(base);
}

void record_transfer_accepted(const TransferGates& gates, std::string_view sender, std::string_view target,
                              std::string_view file_name, TransferRoute route) {
  if (gates.activity) gates.activity->add_transfer_accepted(route != TransferRoute::LocalLocal);
  if (!gates.operation_log) return;
  observability::OperationEvent event;
  event.name = "transfer.accepted";
  event.category = observability::OperationCategory::Transfer;
  event.actor = std::string(sender);
  event.with("target", std::string(target))
      .with("fileName", transfer_base_name(file_name))
      .with("route", std::string(transfer_route_name(route)));
  if (observability::record_operation_event(gates.operation_log, event) != observability::OperationQueueResult::Queued) {
    observability::write_event_line("BRELLIX_OPERATION_LOG_DEGRADED event=transfer.accepted");
  }
}

std::optional<protocol::Message> build_transfer_message_for_recipient(const TransferOrigin& origin,
                                                                      const protocol::TransferRequest& request,
                                                                      std::string_view file_name, protocol::Encoding recipient_encoding) {
  auto nick = protocol::encode_text(origin.nick, recipient_encoding);
  auto file = protocol::encode_text(file_name, recipient_encoding);
  if (!nick || !file) return std::nullopt;
  switch (transfer_kind_of(request.kind)) {
    case TransferKind::Download:
      return protocol::encode_607_message(nick->view(), file->view(), origin.link_speed);
    case TransferKind::DownloadFirewall:
      return protocol::encode_501_message(nick->view(), origin.address, origin.data_port, file->view(), kZeroHash,
                                          origin.link_speed);
    case TransferKind::UploadAccepted:
      return protocol::encode_204_message(nick->view(), origin.address, origin.data_port, file->view(), kZeroHash,
                                          origin.link_speed);
    case TransferKind::UploadFailed: {
      auto rest = transcode(request.rest.view(), origin.encoding, recipient_encoding);
      if (!rest) return std::nullopt;
      return protocol::encode_609_message(nick->view(), *rest);
    }
  }
  return std::nullopt;
}

runtime::Awaitable<std::vector<protocol::SharedBytes>> reply_transfer_failure(
    TransferFailure failure, BrokeringContext context, TransferGates gates, TransferOrigin origin,
    protocol::TransferRequest request, std::int64_t credit, std::string_view target_nick) {
  const TransferKind kind = transfer_kind_of(request.kind);
  const bool local = origin.kind == TransferOrigin::Kind::Local;
  std::vector<protocol::Message> messages;
  if (is_download(kind)) {
    if (failure == TransferFailure::NotOnline) {
      messages.push_back(protocol::encode_206_message(request.target.view(), request.file_name.view()));
    } else {
      messages.push_back(protocol::Message{609, request.payload});
    }
  }
  auto text = failure_text(failure, context, gates, origin, kind, credit, target_nick);
  if (text && local && failure != TransferFailure::Leech && actor_is_quiet(context, origin)) text.reset();
  if (text) messages.push_back(protocol::error_message(protocol::SharedBytes::copy_of(*text)));

  std::vector<protocol::SharedBytes> frames;
  if (local) {
    for (const auto& message : messages) {
      if (auto frame = protocol::encode_frame(message, context.max_payload)) frames.push_back(std::move(*frame));
    }
  } else {
    if (failure != TransferFailure::Leech) messages.resize(is_download(kind) && !messages.empty() ? 1 : 0);
    auto links = current_links(context);
    for (auto& message : messages) {
      bool taken = false;
      if (links) {
        taken = co_await links->deliver_to_remote_user(origin.nick, origin.route_id, origin.generation,
                                                       std::move(message));
      }
      if (!taken) {
        observability::write_event_line(
            "BRELLIX_P2P_DELIVERY_DEGRADED error_id=remote-failure-delivery-failed kind={} outcome=Unavailable "
            "target={}",
            transfer_kind_name(kind), observability::bounded_client_text(origin.nick));
      }
    }
  }
  co_return frames;
}

namespace {

// One request on its way: what it is, for whom, and how it ends so far.
struct TransferAttempt {
  const BrokeringContext& context;
  const TransferGates& gates;
  const TransferOrigin& origin;
  const protocol::TransferRequest& request;
  TransferKind kind = TransferKind::Download;
  bool local = false;
  bool download = false;
  std::optional<std::string> target{};
  std::optional<std::string> file{};
  bool ended = false;  // ends without a reply
  std::optional<TransferFailure> failure{};
  std::int64_t credit = 0;
  std::optional<FloodVerdict> flood{};

  bool going() const { return !ended && !failure; }
  // The request-rate gate's verdict on a download: a refusal ends the
  // request, a flood verdict also goes back to the caller.
  void apply_request_rate(bool count) {
    const auto answer = gates.request_rate(origin.nick, origin.level >= kLevelModerator || origin.exempt, count);
    if (answer.verdict == 1) ended = true;
    if (answer.verdict >= 2) {
      flood = FloodVerdict{origin.nick, answer.verdict, answer.ban_minutes};
      ended = true;
    }
  }
};

// The requester's own checks: channel membership for a local download, a
// leech's download, and the requester's consent.
// kept alive by: broker_p2p_delivery, whose frame owns the attempt and awaits this call
runtime::Awaitable<void> check_requester(TransferAttempt& t) {
  if (t.download && t.local && t.gates.membership) {
    auto allowed = t.gates.membership(t.origin);
    if (!allowed) {
      t.ended = true;
    } else if (!*allowed) {
      t.failure = TransferFailure::Membership;
    }
  }
  if (t.going() && t.origin.level == 0 && t.kind == TransferKind::Download) t.failure = TransferFailure::Leech;
  if (t.going()) {
    auto consent = blocked_by_consent(t.gates, t.origin.nick);
    if (co_await std::move(consent)) t.failure = TransferFailure::Consent;
  }
}

// The terminals here that would take the request: for a download the one
// picked for the file, else those the upload answers return to.
registry::RegistryResult<std::vector<registry::SessionSnapshot>> local_terminals(const TransferAttempt& t,
                                                                                const std::string& target_key) {
  registry::RegistryResult<std::vector<registry::SessionSnapshot>> terminals{std::vector<registry::SessionSnapshot>{}};
  if (!t.download) {
    terminals = registry::select_return_terminals(*t.context.egress, target_key, t.origin.nick, *t.file, true);
  } else if (auto picked = registry::pick_transfer_terminal(*t.context.registry, target_key, *t.file,
                                                            t.kind == TransferKind::DownloadFirewall);
             !picked) {
    terminals = std::unexpected(picked.error());
  } else if (*picked) {
    terminals->push_back(std::move(**picked));
  }
  return terminals;
}

// The checks on a recipient here: a download from one's own shares, the
// points, the recipient's consent, the request rate and its ignore list.
// kept alive by: broker_p2p_delivery, whose frame owns the attempt and awaits this call
runtime::Awaitable<void> check_local_recipient(TransferAttempt& t, std::string target_key) {
  const auto& context = t.context;
  const auto& origin = t.origin;
  if (t.local && t.download && registry::name_key(origin.nick) == target_key) {
    auto own = context.registry->snapshot_user_terminals(target_key);
    if (!own) {
      observability::write_event_line("BRELLIX_P2P_DELIVERY_DEGRADED error_id=own-share-terminals error={}",
                                      registry::describe(own.error()));
      t.ended = true;
    } else if (own->size() > 1) {
      t.failure = TransferFailure::OwnShares;
    }
  }
  if (t.going()) {
    auto points_check = check_transfer_points(t.gates, origin, t.kind);
    auto [shortage, points_credit] = co_await std::move(points_check);
    if (shortage) {
      t.failure = TransferFailure::Points;
      t.credit = points_credit;
    }
  }
  if (t.going()) {
    auto consent = blocked_by_consent(t.gates, *t.target);
    if (co_await std::move(consent)) t.failure = TransferFailure::Consent;
  }
  if (t.going() && t.local && t.kind == TransferKind::Download && t.gates.request_rate) {
    auto listed = registry::user_hotlist_contains(*context.registry, target_key, registry::name_key(origin.nick));
    t.apply_request_rate(!listed || !*listed);
  }
  if (t.going() && origin.level <= 1) {
    auto ignores = registry::user_ignores_name(*context.registry, target_key, origin.nick);
    if (!ignores) {
      t.ended = true;
    } else if (*ignores) {
      t.failure = TransferFailure::Ignored;
    }
  }
}

// The request to each terminal that can take it; two firewalled ends
// cannot meet.
void deliver_to_terminals(TransferAttempt& t, const std::vector<registry::SessionSnapshot>& terminals) {
  const auto& context = t.context;
  const auto& origin = t.origin;
  const auto kind = t.kind;
  bool tried = false;
  bool firewall_skip = false;
  std::optional<registry::DeliveryOutcome> combined;
  for (const auto& terminal : terminals) {
    const auto& identity = terminal.identity();
    const std::uint32_t terminal_address = wire_ipv4(terminal.peer_address).value_or(0);
    if (terminal_address != 0 && origin.address != 0 && identity.data_port == 0 && origin.data_port == 0) {
      firewall_skip = true;
      continue;
    }
    tried = true;
    if (kind == TransferKind::Download) remember_pending_download(context, origin, *t.target, *t.file);
    auto message = build_transfer_message_for_recipient(origin, t.request, *t.file, identity.encoding);
    if (!message) {
      observability::write_event_line(
          "BRELLIX_P2P_DELIVERY_DEGRADED error_id=recipient-encoding-failed kind={} target={}",
          transfer_kind_name(kind), observability::bounded_client_text(*t.target));
      continue;
    }
    std::vector<protocol::Message> messages{std::move(*message)};
    if (kind != TransferKind::UploadFailed) {
      if (auto nick = protocol::encode_text(origin.nick, identity.encoding)) {
        auto extension = session_command::build_extension_transfer_frames(
            origin.extension, terminal.authorization_cookie(), nick->view(), context.max_payload);
        std::move(extension.begin(), extension.end(), std::back_inserter(messages));
      }
    }
    registry::TerminalTarget destination{terminal, registry::name_key(identity.nick), terminal.key_copy, false, {}};
    combined = combine(combined, context.egress->deliver(context.egress->recipient_terminal(destination), messages));
  }
  if (!tried) {
    if (firewall_skip) t.failure = TransferFailure::Firewalled;
  } else if (combined == registry::DeliveryOutcome::Delivered) {
    if (kind == TransferKind::UploadAccepted) {
      record_transfer_accepted(t.gates, origin.nick, *t.target, *t.file,
                               t.local ? TransferRoute::LocalLocal : TransferRoute::LinkedLocal);
    }
  } else if (combined) {
    observability::write_event_line(
        "BRELLIX_P2P_DELIVERY_DEGRADED error_id=destination-delivery-failed kind={} outcome={} target={}",
        transfer_kind_name(kind), delivery_outcome_name(*combined), observability::bounded_client_text(*t.target));
  }
}

// A local requester's request to a user of a linked server, over the link
// of the user's route in that link's text mode.
// kept alive by: broker_p2p_delivery, whose frame owns the attempt and awaits this call
runtime::Awaitable<void> send_to_linked_user(TransferAttempt& t, registry::RemoteUserRecord remote) {
  const auto& context = t.context;
  const auto& origin = t.origin;
  const auto kind = t.kind;
  auto points_check = check_transfer_points(t.gates, origin, kind);
  auto [shortage, points_credit] = co_await std::move(points_check);
  if (shortage) {
    t.failure = TransferFailure::Points;
    t.credit = points_credit;
  } else if (kind == TransferKind::Download && t.gates.request_rate) {
    t.apply_request_rate(true);
  }
  if (!t.going()) co_return;
  if (t.download) remember_pending_download(context, origin, *t.target, *t.file);
  auto links = current_links(context);
  const std::uint8_t flag = links ? links->query_route_link_flag(remote.route_id, remote.link_generation) : 2;
  std::optional<protocol::Message> message;
  if (flag != 2) {
    auto name = protocol::encode_text(origin.nick, protocol::text_encoding(flag == 1));
    auto payload = transcode(t.request.payload.view(), origin.encoding, protocol::text_encoding(flag == 1));
    if (name && payload) {
      message = protocol::encode_transfer_request_message(name->view(), t.request.kind, *payload);
    }
  }
  bool sent = false;
  if (message) {
    sent = co_await links->send_route_message(remote.route_id, remote.link_generation, std::move(*message));
  }
  if (!sent) {
    t.failure = TransferFailure::NotOnline;
  } else if (kind == TransferKind::UploadAccepted) {
    record_transfer_accepted(t.gates, origin.nick, *t.target, *t.file, TransferRoute::LocalLinked);
  }
}

// The request to a guild peer's user, when a peer offers transfers to it.
// kept alive by: broker_p2p_delivery, whose frame owns the attempt and awaits this call
runtime::Awaitable<void> relay_to_guild(TransferAttempt& t) {
  const auto& context = t.context;
  const auto& origin = t.origin;
  const auto kind = t.kind;
  if (!context.guild->offers_transfer_to(*t.target)) {
    t.failure = TransferFailure::NotOnline;
    co_return;
  }
  auto points_check = check_transfer_points(t.gates, origin, kind);
  auto [shortage, points_credit] = co_await std::move(points_check);
  if (shortage) {
    t.failure = TransferFailure::Points;
    t.credit = points_credit;
  } else if (t.local && kind == TransferKind::Download && t.gates.request_rate) {
    t.apply_request_rate(true);
  }
  if (!t.going()) co_return;
  if (t.download) remember_pending_download(context, origin, *t.target, *t.file);
  auto queued = co_await context.guild->relay_transfer(guild_type_of(kind), origin.nick, *t.target, *t.file,
                                                       SenderAddress{origin.address, origin.data_port},
                                                       origin.link_speed);
  if (!queued || !*queued) {
    t.failure = TransferFailure::NotOnline;
  } else if (kind == TransferKind::UploadAccepted && t.local) {
    record_transfer_accepted(t.gates, origin.nick, *t.target, *t.file, TransferRoute::LocalGuild);
  }
}

// Not here: a user of a linked server, or of a guild peer. A request that
// came over a link goes on to the guild only.
// kept alive by: broker_p2p_delivery, whose frame owns the attempt and awaits this call
runtime::Awaitable<void> deliver_elsewhere(TransferAttempt& t) {
  auto remote = t.context.egress->remote_users().lookup_remote_user(*t.target);
  bool to_guild = false;
  if (!t.local) {
    if (!remote || *remote) {
      t.ended = true;
    } else {
      to_guild = true;
    }
  } else if (remote && *remote) {
    auto sending = send_to_linked_user(t, **remote);
    co_await std::move(sending);
  } else {
    to_guild = true;
  }
  if (to_guild && !t.ended) {
    auto relaying = relay_to_guild(t);
    co_await std::move(relaying);
  }
}

}  // namespace

runtime::Awaitable<TransferReply> broker_p2p_delivery(BrokeringContext context, TransferGates gates,
                                                      TransferOrigin origin, protocol::TransferRequest request) {
  TransferReply reply;
  TransferAttempt t{context, gates, origin, request};
  t.kind = transfer_kind_of(request.kind);
  t.local = origin.kind == TransferOrigin::Kind::Local;
  t.download = is_download(t.kind);
  t.target = protocol::decode_text(request.target.view(), origin.encoding);
  t.file = protocol::decode_text(request.file_name.view(), origin.encoding);

  auto requester = check_requester(t);
  co_await std::move(requester);
  if (t.going() && (!t.target || !t.file)) t.ended = true;

  if (t.going()) {
    const std::string target_key = registry::name_key(*t.target);
    auto terminals = local_terminals(t, target_key);
    if (!terminals) {
      t.ended = true;
    } else if (!terminals->empty()) {
      auto recipient = check_local_recipient(t, target_key);
      co_await std::move(recipient);
      if (t.going()) deliver_to_terminals(t, *terminals);
    } else {
      auto elsewhere = deliver_elsewhere(t);
      co_await std::move(elsewhere);
    }
  }
  reply.flood = std::move(t.flood);
  if (t.failure && !t.ended) {
    reply.frames = co_await reply_transfer_failure(*t.failure, context, gates, origin, request, t.credit,
                                                   t.target.value_or(std::string()));
  }
  co_return reply;
}

runtime::Awaitable<TransferReply> broker_transfer_command(BrokeringContext context, TransferGates gates,
                                                          registry::SessionKey sender,
                                                          protocol::TransferRequest request, bool exempt,
                                                          protocol::Encoding encoding) {
  TransferReply reply;
  auto snapshot = context.registry->snapshot_session(sender);
  if (snapshot && *snapshot && (*snapshot)->is_open() && (*snapshot)->key_copy == sender) {
    const auto& identity = (*snapshot)->identity();
    TransferOrigin origin;
    origin.return_route = sender;
    origin.level = identity.level;
    origin.nick = identity.nick;
    origin.address = wire_ipv4((*snapshot)->peer_address).value_or(0);
    origin.data_port = identity.data_port;
    origin.link_speed = identity.link_speed;
    origin.encoding = encoding;
    origin.exempt = exempt;
    origin.extension = (*snapshot)->authorization_cookie();
    reply = co_await broker_p2p_delivery(context, gates, std::move(origin), std::move(request));
  }
  co_return reply;
}

}  // namespace brellix::features
