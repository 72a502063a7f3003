#include "links/link_notices.h"

#include <array>
#include <utility>

#include "encoding/cp932.h"
#include "features/command/wallops.h"
#include "observability/recorders.h"
#include "protocol/frame.h"
#include "protocol/link_payloads.h"
#include "protocol/text_payload.h"
#include "registry/fanout.h"
#include "registry/session_registry.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::links {
namespace {

using observability::NoticeField;
using observability::NoticeKind;
using observability::NoticeSourceKind;
using texts::Key;

// The WALLOP bit, for relayed notices of an unknown category.
constexpr std::uint64_t kWallopBits = 16384;

struct EventText {
  Key key;
  NoticeKind kind;
};
constexpr std::array<EventText, 17> kEventTexts{{
    {Key::LINKREQ2, NoticeKind::LinkRelink},
    {Key::LINKERRCONNECT, NoticeKind::LinkConnectFailed},
    {Key::LINKSRVLOGGED, NoticeKind::LinkOutbound},
    {Key::LINKCONNECTED, NoticeKind::LinkLoggingIn},
    {Key::LINKLOGINERR, NoticeKind::LinkRefused},
    {Key::SERVER_LINK_NO_LOGIN_REPLY, NoticeKind::LinkNoReply},
    {Key::LINKBADVERSION2, NoticeKind::LinkBadVersion},
    {Key::LINKMAXSERVERS2, NoticeKind::LinkMaxServers},
    {Key::LINKNOLIST2, NoticeKind::LinkNotListed},
    {Key::SERVER_LINK_DISABLED, NoticeKind::LinkDisabled},
    {Key::LINKINVHANDLE2, NoticeKind::LinkInvalidHandle},
    {Key::LINKINVIP2, NoticeKind::LinkInvalidIp},
    {Key::LINKINVPASS2, NoticeKind::LinkInvalidPassword},
    {Key::LINKSRVLOGGED2, NoticeKind::LinkInbound},
    {Key::LINKSRVLOGGED3, NoticeKind::LinkThrough},
    {Key::INVLINKHANDLE, NoticeKind::LinkInvalidParent},
    {Key::LINKINVHANDLE4, NoticeKind::LinkDuplicateHandle},
}};

void add_to(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  if (value != 0) counter.fetch_add(value, std::memory_order_relaxed);
}

// Records first, then sends: the event stands even when nobody is online.
void record_and_send(const LinkNoticeContext& context, std::string_view text,
                     const observability::AdminActionRecord& details) {
  record_link_admin_action(context, kServerNoticeBits, text, details);
  send_link_user_mode_notice(context, text, kServerNoticeBits);
}

}  // namespace

std::optional<std::vector<protocol::SharedBytes>> encode_server_message_frames(std::string_view text, protocol::Encoding encoding,
                                                                               std::uint64_t max_payload) {
  auto encoded = protocol::encode_text(text, encoding);
  if (!encoded) return std::nullopt;
  std::string_view rest = encoded->view();
  std::vector<protocol::SharedBytes> frames;
  do {
    const std::size_t cut = features::truncate_to_char_boundary(rest, max_payload, encoding);
    if (cut == 0 && !rest.empty()) return std::nullopt;
    const auto line = protocol::error_message(encoded->slice_of(rest.substr(0, cut)));
    auto frame = protocol::encode_frame(line, max_payload);
    if (!frame) return std::nullopt;
    frames.push_back(std::move(*frame));
    rest.remove_prefix(cut);
  } while (!rest.empty());
  return frames;
}

std::uint64_t send_link_user_mode_notice(const LinkNoticeContext& context, std::string_view text, std::uint64_t bits) {
  auto& counters = *context.counters;
  if (!context.registry) {
    add_to(counters.registry_unavailable, 1);
    return 0;
  }
  auto recipients = context.registry->collect_operator_notice_recipients(bits);
  if (!recipients) {
    add_to(counters.registry_unavailable, 1);
    return 0;
  }
  std::uint64_t delivered = 0;
  for (auto& recipient : *recipients) {
    auto frames = encode_server_message_frames(text, recipient.identity().encoding, context.max_payload);
    if (!frames) continue;
    std::vector<registry::RecipientRecord> one;
    one.push_back(std::move(recipient));
    auto counts = registry::broadcast_frames_to_terminals(one, *frames);
    if (counts.closed + counts.full + counts.stale != 0) add_to(counters.notices_with_failures, 1);
    add_to(counters.attempted, counts.attempted);
    add_to(counters.delivered, counts.enqueued);
    add_to(counters.egress_closed, counts.closed);
    add_to(counters.refused_first, counts.full);
    add_to(counters.refused_second, counts.stale);
    delivered += counts.enqueued;
  }
  return delivered;
}

void record_link_admin_action(const LinkNoticeContext& context, std::uint64_t bits, std::string_view text,
                              const std::optional<observability::AdminActionRecord>& details) {
  const std::string actor = context.actor_name ? read_shared_name(*context.actor_name) : std::string();
  const observability::AdminNotice notice{bits != 0, bits, std::string(text)};
  observability::record_admin_action_event(context.recorder, actor, notice, details);
}

std::optional<std::uint8_t> link_failure_kind(LinkEventKind kind) {
  switch (kind) {
    case LinkEventKind::ConnectFailed: return 0;
    case LinkEventKind::InvalidIp:
    case LinkEventKind::InvalidPassword: return 2;
    case LinkEventKind::Refused:
    case LinkEventKind::NoReply:
    case LinkEventKind::BadVersion:
    case LinkEventKind::MaxServers:
    case LinkEventKind::NotListed:
    case LinkEventKind::Disabled:
    case LinkEventKind::InvalidHandle:
    case LinkEventKind::InvalidParent:
    case LinkEventKind::DuplicateHandle: return 1;
    case LinkEventKind::Relink:
    case LinkEventKind::Outbound:
    case LinkEventKind::LoggingIn:
    case LinkEventKind::Inbound:
    case LinkEventKind::Through: return std::nullopt;
  }
  return std::nullopt;
}

void notify_link_event(const LinkNoticeContext& context, LinkEvent event) {
  const auto& text_of = kEventTexts[static_cast<std::size_t>(event.kind)];
  const std::string limit = std::to_string(event.limit);
  const std::string handle = std::to_string(event.parent_handle);
  std::vector<texts::TextParam> params{{"hostname", event.hostname}};
  auto details =
      observability::new_admin_action(text_of.kind, NoticeSourceKind::Server, context.source_name, event.hostname);
  auto with = [&](std::string_view name, std::string_view value, std::optional<NoticeField> field) {
    params.push_back({name, value});
    if (field) observability::add_admin_action_field(details, *field, value);
  };
  switch (event.kind) {
    case LinkEventKind::ConnectFailed:
    case LinkEventKind::Refused: with("reason", event.reason, NoticeField::Reason); break;
    case LinkEventKind::BadVersion:
      with("ip", event.ip, NoticeField::Ip);
      with("version", event.version, NoticeField::Version);
      break;
    case LinkEventKind::MaxServers:
      with("ip", event.ip, NoticeField::Ip);
      with("limit", limit, NoticeField::Limit);
      break;
    case LinkEventKind::NotListed:
    case LinkEventKind::Disabled:
    case LinkEventKind::InvalidHandle:
    case LinkEventKind::InvalidIp: with("ip", event.ip, NoticeField::Ip); break;
    case LinkEventKind::Through: with("parent_hostname", event.parent_hostname, NoticeField::Via); break;
    case LinkEventKind::InvalidParent: with("parent_handle", handle, NoticeField::Handle); break;
    default: break;
  }
  const auto text = texts::render_protocol_text(text_of.key, context.language, params);
  record_and_send(context, text, details);
}

std::uint64_t deliver_link_error_notice(const LinkNoticeContext& context, std::uint8_t code,
                                        std::string_view text_bytes) {
  std::uint64_t bits = kWallopBits;
  if (code >= 1 && code <= 4) {
    bits = 0;
  } else if (auto bit = protocol::notice_category_mode_bit(code)) {
    bits = *bit;
  }
  auto text = encoding::decode_cp932(text_bytes);
  if (!text) return 0;
  record_link_admin_action(context, bits, *text, std::nullopt);
  return send_link_user_mode_notice(context, *text, bits);
}

std::optional<std::uint8_t> lost_server_tag(const DepartureReason& reason) {
  switch (reason.kind) {
    case DepartureKind::LinkLost:
    case DepartureKind::Behind: return 3;
    case DepartureKind::RemoteDelink:
    case DepartureKind::RemoteQuit: return 4;
    case DepartureKind::LocalWithdraw: return 5;
    case DepartureKind::QuietClose:
    case DepartureKind::Displaced: break;
  }
  return std::nullopt;
}

void notify_server_removed(const LinkNoticeContext& context, std::string_view hostname,
                           const DepartureReason& reason) {
  auto details =
      observability::new_admin_action(NoticeKind::LinkLost, NoticeSourceKind::Server, context.source_name, hostname);
  std::string text;
  switch (reason.kind) {
    case DepartureKind::LinkLost:
    case DepartureKind::RemoteQuit:
      text = texts::render_protocol_text(Key::SERVER_DELINK_WALLOP, context.language, {{"hostname", hostname}});
      break;
    case DepartureKind::RemoteDelink:
    case DepartureKind::LocalWithdraw: {
      // A withdrawal someone named asked for is told by whoever asked.
      if (reason.kind == DepartureKind::LocalWithdraw && !reason.actor.empty()) return;
      const std::string actor = reason.kind == DepartureKind::RemoteDelink ? reason.actor
                                : context.actor_name                      ? read_shared_name(*context.actor_name)
                                                                          : std::string();
      details = observability::new_admin_action(NoticeKind::ServerDelink, NoticeSourceKind::Actor, actor, hostname);
      text = texts::render_server_delink_requested(context.language, hostname, actor);
      break;
    }
    case DepartureKind::Behind:
      if (!reason.announce) return;
      details = observability::new_admin_action(NoticeKind::LinkLostVia, NoticeSourceKind::Server, context.source_name,
                                                hostname);
      observability::add_admin_action_field(details, NoticeField::Via, reason.parent_hostname);
      text = texts::render_protocol_text(Key::SERVER_DELINK_HUB_WALLOP, context.language,
                                         {{"hostname", hostname}, {"parent_hostname", reason.parent_hostname}});
      break;
    case DepartureKind::QuietClose:
    case DepartureKind::Displaced: return;
  }
  record_and_send(context, text, details);
}

}  // namespace brellix::links
