#include "features/search/linked_response.h"

#include <utility>
#include <vector>

#include "features/command/message_delivery.h"
#include "features/search/linked_browse.h"
#include "observability/event_line.h"
#include "protocol/fields.h"
#include "protocol/text_payload.h"
#include "protocol/transfer.h"
#include "registry/return_routes.h"
#include "registry/terminal_preferences.h"
#include "registry/user_egress.h"

namespace brellix::features {

bool is_linked_transfer_answer(std::uint16_t inner_type) {
  switch (inner_type) {
    case 204:
    case 206:
    case 501:
    case 607:
    case 609:
    case 642:
      return true;
    default:
      return false;
  }
}

runtime::Awaitable<registry::DeliveryOutcome> route_linked_transfer_answer(BrokeringContext context,
                                                                           std::string target_nick,
                                                                           protocol::Message inner,
                                                                           registry::OwningLink arriving,
                                                                           protocol::Encoding link_encoding) {
  using registry::DeliveryOutcome;
  const auto key = registry::name_key(target_nick);
  auto picked = registry::select_linked_response_terminals(*context.egress, key, link_encoding, inner);
  if (!picked) co_return DeliveryOutcome::Refused;
  auto text = protocol::decode_text(inner.payload.view(), link_encoding);

  if (picked->empty()) {
    // A local user whose routes pick no terminal is not looked for elsewhere.
    auto local = context.registry->snapshot_user_terminals(key);
    if (!local || !local->empty() || !text) co_return DeliveryOutcome::Refused;
    auto record = context.egress->remote_users().lookup_remote_user(target_nick);
    if (!record) co_return DeliveryOutcome::Refused;
    if (!*record) {
      // Neither here nor on a link: a guild user whose download a linked
      // uploader refused or could not take.
      const bool failure = inner.message_type == 206 || inner.message_type == 609;
      const bool handled =
          failure && context.guild->relay_transfer_failure(target_nick, inner.message_type, *text);
      co_return handled ? DeliveryOutcome::Delivered : DeliveryOutcome::Refused;
    }
    auto links = current_links(context);
    if (!links) co_return DeliveryOutcome::Refused;
    const auto route = (*record)->owning_link();
    auto payload = encode_for_route_link(*links, route.route_id, route.link_generation, *text);
    if (!payload) co_return DeliveryOutcome::Refused;
    auto deliver = links->deliver_to_remote_user(target_nick, route.route_id, route.link_generation,
                                                 protocol::Message{inner.message_type, std::move(*payload)});
    const bool taken = co_await std::move(deliver);
    co_return taken ? DeliveryOutcome::Delivered : DeliveryOutcome::Refused;
  }

  std::optional<DeliveryOutcome> folded;
  for (auto& terminal : *picked) {
    const protocol::Encoding encoding = terminal.login.identity.encoding;
    // A payload that does not read in the link's encoding reaches nobody.
    std::optional<protocol::SharedBytes> payload;
    if (text) {
      if (auto notice = protocol::transcode_transfer_notice(inner, link_encoding, encoding)) payload = notice->payload;
    }
    DeliveryOutcome outcome = DeliveryOutcome::Refused;
    if (!payload) {
      observability::write_event_line(
          "BRELLIX_P2P_DELIVERY_DEGRADED error_id=linked-response-encoding-failed type={} source_handle={} "
          "source_generation={}",
          inner.message_type, arriving.route_id, arriving.link_generation);
    } else {
      registry::TerminalTarget target{terminal, key, terminal.key_copy, false, {}};
      std::vector<protocol::Message> messages{protocol::Message{inner.message_type, std::move(*payload)}};
      outcome = context.egress->deliver(context.egress->recipient_terminal(target), messages);
    }
    // Every picked terminal gets it; one delivery makes the answer delivered.
    if (!folded || (outcome == DeliveryOutcome::Delivered && *folded != DeliveryOutcome::Delivered)) folded = outcome;
  }
  co_return folded.value_or(DeliveryOutcome::Refused);
}

runtime::Awaitable<registry::DeliveryOutcome> route_linked_frame(BrokeringContext context, std::string target_nick,
                                                                 protocol::Message inner,
                                                                 registry::OwningLink arriving, protocol::Encoding link_encoding,
                                                                 // kept alive by: the service that owns the task set and outlives its tasks
                                                                 runtime::TaskSet& tasks) {
  using registry::DeliveryOutcome;
  const auto type = inner.message_type;
  if (is_linked_transfer_answer(type)) {
    auto routed = route_linked_transfer_answer(std::move(context), std::move(target_nick), std::move(inner), arriving,
                                               link_encoding);
    co_return co_await std::move(routed);
  }
  const auto key = registry::name_key(target_nick);
  auto text = protocol::decode_text(inner.payload.view(), link_encoding);
  auto local = context.registry->snapshot_user_terminals(key);
  if (!local) co_return DeliveryOutcome::Refused;
  const bool here = !local->empty();
  auto links = current_links(context);

  // Onward along the target's own route, the payload as text.
  auto pass_on = [&]() -> runtime::Awaitable<DeliveryOutcome> {
    DeliveryOutcome outcome = DeliveryOutcome::Refused;
    auto record = context.egress->remote_users().lookup_remote_user(target_nick);
    if (text && links && record && *record) {
      const auto route = (*record)->owning_link();
      if (auto payload = encode_for_route_link(*links, route.route_id, route.link_generation, *text)) {
        auto deliver = links->deliver_to_remote_user(target_nick, route.route_id, route.link_generation,
                                                     protocol::Message{type, std::move(*payload)});
        if (co_await std::move(deliver)) outcome = DeliveryOutcome::Delivered;
      }
    }
    co_return outcome;
  };

  std::optional<std::string> sender;
  if (text) sender = std::string(text->substr(0, text->find(' ')));
  std::uint64_t sender_level = 1;
  bool sender_on_link = false;
  if (sender) {
    auto record = context.egress->remote_users().lookup_remote_user(*sender);
    if (record && *record && (*record)->owning_link() == arriving) {
      sender_on_link = true;
      sender_level = (*record)->level;
    }
  }

  if ((type == 751 || type == 752 || type == 626) && !here) {
    if (sender_on_link) {
      auto record = context.egress->remote_users().lookup_remote_user(target_nick);
      if (record && !*record && text) {
        // Neither here nor on a link: a user of a guild peer, as the linked
        // servers see it. The guild takes the target first, then the rest
        // after the sender's name.
        std::string guild_payload = target_nick;
        if (const auto space = text->find(' '); space != std::string::npos) {
          guild_payload.append(std::string_view(*text).substr(space));
        }
        auto relaying = context.guild->relay_user_message(type, *sender, target_nick, guild_payload, std::nullopt);
        co_return co_await std::move(relaying) ? DeliveryOutcome::Delivered : DeliveryOutcome::Refused;
      }
      auto onward = pass_on();
      co_return co_await std::move(onward);
    }
  }
  const bool from_server = type == 205 && inner.payload.size() > 6 && inner.payload.view().starts_with("Server ");
  // A server pong (750) answers a user of this server; its first field is
  // the pinged server's name, never a user of the arriving link.
  const bool server_pong = type == 750 && here;
  // A server's error and notice texts (403, 404), an operator's redirect
  // or cycle (821, 822) and a search result (201, which begins with the
  // file name) carry no sender's name first: the server that put them on
  // the link has made the checks of who may send them.
  const bool names_no_sender = type == 403 || type == 404 || type == 821 || type == 822 || type == 201;
  if (type != 751 && type != 752 && !from_server && !server_pong && !names_no_sender) {
    if (!text || !sender_on_link) co_return DeliveryOutcome::Refused;
    if (here && type == 205) {
      // A user whose every terminal refuses private messages gets none.
      auto refusing = context.registry->user_terminals_all_flagged(key, registry::kModeMsg);
      if (!refusing) co_return DeliveryOutcome::Refused;
      if (*refusing) co_return DeliveryOutcome::Delivered;  // dropped as if delivered
      // A moderator whose session refuses private messages (its MSG
      // preference) still takes them from moderators. Being cloaked refuses
      // nothing here.
      const auto& target = local->front().identity();
      const bool refusing_session = (target.user_mode & registry::kModeMsg) != 0;
      if (target.level >= registry::kLevelModerator && refusing_session && sender_level <= 1) {
        co_return DeliveryOutcome::Delivered;
      }
    }
    if (here && type != 752 && sender_level <= 1) {
      auto ignored = registry::user_ignores_name(*context.registry, key, *sender);
      if (!ignored) co_return DeliveryOutcome::Refused;
      if (*ignored) co_return DeliveryOutcome::Delivered;  // dropped as if delivered
    }
  }

  switch (type) {
    case 212:
    case 213:
      co_return route_linked_browse_answer(context, target_nick, inner, arriving, link_encoding, tasks);
    case 205: {
      if (!text) co_return DeliveryOutcome::Refused;
      if (!here) {
        if (from_server) co_return DeliveryOutcome::Refused;
        auto onward = pass_on();
        co_return co_await std::move(onward);
      }
      const auto space = text->find(' ');
      if (space == std::string::npos) co_return DeliveryOutcome::Refused;
      const std::string_view message_text = std::string_view(*text).substr(space + 1);
      const protocol::Encoding target_encoding = local->front().identity().encoding;
      auto encoded = protocol::encode_text(message_text, target_encoding);
      if (!encoded) co_return DeliveryOutcome::Refused;
      const std::uint64_t limit = context.private_message_limit ? context.private_message_limit() : 8192;
      if (encoded->size() > limit) co_return DeliveryOutcome::Refused;
      co_return context.egress->deliver(
          context.egress->recipients_of_user(key),
          registry::DeliveryPayload::user_text(user_text_message(text->substr(0, space), text->substr(space + 1)),
                                               !from_server && sender_level <= 1));
    }
    default:
      if (!text) co_return DeliveryOutcome::Refused;
      if (!here) {
        auto onward = pass_on();
        co_return co_await std::move(onward);
      }
      {
        const protocol::Message message{type, protocol::SharedBytes::copy_of(*text)};
        registry::DeliveryPayload payload(message);
        payload.text = true;
        co_return context.egress->deliver(context.egress->recipients_of_user(key), payload);
      }
  }
}

std::optional<RebuiltPrivateMessage> rebuild_relayed_private_message(std::string_view payload) {
  auto fields = protocol::split_fields(payload);
  if (fields.size() < 2 || fields[0].empty() || fields[1].empty()) return std::nullopt;
  RebuiltPrivateMessage rebuilt;
  rebuilt.target = {fields[1].start, fields[1].size()};
  rebuilt.payload = std::string(fields[0].in(payload));
  rebuilt.payload.push_back(' ');
  if (fields.size() > 2) {
    // Everything after the target field and its separating space.
    std::size_t after = fields[1].end;
    if (after < payload.size() && payload[after] == '"') ++after;
    if (after < payload.size() && payload[after] == ' ') ++after;
    rebuilt.payload.append(payload.substr(after));
  }
  return rebuilt;
}

}  // namespace brellix::features
