#include "features/transfer/guild_transfer.h"

#include <utility>
#include <vector>

#include "channels/wire_texts.h"
#include "features/search/search.h"
#include "observability/event_line.h"
#include "protocol/text_payload.h"
#include "protocol/transfer.h"
#include "registry/return_routes.h"
#include "registry/share_counts.h"
#include "registry/terminal_preferences.h"
#include "registry/user_egress.h"
#include "texts/protocol_text.h"
#include "texts/protocol_text_key.h"

namespace brellix::features {

namespace {

struct Recipient {
  std::optional<registry::SessionSnapshot> terminal;  // none: the remote route
  registry::OwningLink route;
  std::string remote_nick;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  bool quiet = false;
};

// The error frame (404) shown with a refusal, in the downloader's encoding.
channels::WireText refusal_text(const BrokeringContext& context, std::uint8_t reason, std::string_view uploader,
                                protocol::Encoding encoding) {
  switch (reason) {
    case 2: {
      auto nick = protocol::encode_text(uploader, encoding);
      if (!nick) return std::nullopt;
      channels::TextTemplate parts{
          std::string(texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_PREFIX, context.locale)),
          std::string(texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_SUFFIX, context.locale))};
      return channels::fit_encoded_text_in_template(parts, nick->view(), encoding, context.max_payload);
    }
    case 16: {
      auto text = protocol::encode_text(texts::lookup_protocol_text(texts::Key::TRANSFER_FIREWALL, context.locale), encoding);
      if (!text) return std::nullopt;
      return std::move(*text);
    }
    default: {
      auto text = protocol::encode_text(
          texts::lookup_protocol_text(texts::Key::GUILD_TRANSFER_REFUSED, context.locale), encoding);
      if (!text) return std::nullopt;
      return std::move(*text);
    }
  }
}

}  // namespace

runtime::Awaitable<GuildRequestResult> deliver_guild_transfer_request(BrokeringContext context,
                                                                      TransferGates gates,
                                                                      GuildTransferRequest request) {
  const auto allowed = [&gates, &request](std::string_view nick, bool count) {
    return !gates.guild_request_rate || gates.guild_request_rate(request.peer, nick, count);
  };
  const GuildRequestResult not_delivered{1, 0};
  auto refused = [](std::uint8_t reason) { return GuildRequestResult{2, reason}; };
  const bool firewalled = request.firewall.has_value();
  const auto key = registry::name_key(request.target);
  auto terminal = registry::pick_transfer_terminal(*context.registry, key, request.file_name, firewalled);
  if (!terminal) {
    observability::write_event_line("BRELLIX_P2P_DELIVERY_DEGRADED error_id=guild-uploader-lookup");
    co_return not_delivered;
  }

  if (!*terminal) {
    // The uploader may be a user of a linked server.
    auto record = context.egress->remote_users().lookup_remote_user(request.target);
    if (!record) {
      observability::write_event_line("BRELLIX_P2P_DELIVERY_DEGRADED error_id=guild-uploader-lookup");
      co_return not_delivered;
    }
    if (!*record) co_return not_delivered;
    if (!request.requester_for_links) co_return refused(11);
    if (firewalled) {
      const auto& firewall = *request.firewall;
      if ((*record)->login_value != 0 && firewall.address != 0 && (*record)->data_port == 0 &&
          firewall.data_port == 0) {
        co_return refused(16);
      }
      // The linked uploader connects to the requester: its server must know
      // where the requester takes connections before the firewalled download
      // request (500) arrives.
      auto presenting =
          context.guild->present_to_links(*request.requester_for_links, firewall.address, firewall.data_port);
      if (!co_await std::move(presenting)) {
        observability::write_event_line("BRELLIX_P2P_DELIVERY_DEGRADED error_id=guild-push-presentation");
        co_return not_delivered;
      }
    } else if (!allowed(*request.requester_for_links, true)) {
      co_return refused(15);
    }
    auto links = current_links(context);
    if (!links) co_return not_delivered;
    const auto route = (*record)->owning_link();
    const auto flag = links->query_route_link_flag(route.route_id, route.link_generation);
    if (flag == 2) co_return not_delivered;
    auto name = protocol::encode_text(*request.requester_for_links, protocol::text_encoding(flag == 1));
    auto text = protocol::encode_text((*record)->nick + " \"" + request.file_name + "\"", protocol::text_encoding(flag == 1));
    if (!name || !text) co_return refused(7);
    auto send = links->send_route_message(
        route.route_id, route.link_generation,
        protocol::Message{static_cast<std::uint16_t>(firewalled ? 500 : 203),
                          protocol::SharedBytes::copy_of(std::string(name->view()) + " " + std::string(text->view()))});
    const bool sent = co_await std::move(send);
    co_return sent ? GuildRequestResult{0, 0} : not_delivered;
  }

  const auto& uploader = **terminal;
  if (gates.user_blocked_by_consent) {
    auto consent = gates.user_blocked_by_consent(uploader.identity().nick.str());
    if (co_await std::move(consent)) co_return refused(3);
  }
  if (!request.requester_for_clients) co_return refused(11);
  const std::string& requester = *request.requester_for_clients;
  if (!firewalled) {
    auto listed = registry::user_hotlist_contains(*context.registry, key, registry::name_key(requester));
    const bool count = !listed || !*listed;
    if (!allowed(requester, count)) co_return refused(15);
  }
  auto ignores = registry::user_ignores_name(*context.registry, key, requester);
  if (!ignores) co_return not_delivered;
  if (*ignores) co_return refused(2);
  if (firewalled) {
    const auto address = wire_ipv4(uploader.peer_address).value_or(0);
    if (address != 0 && request.firewall->address != 0 && uploader.identity().data_port == 0 &&
        request.firewall->data_port == 0) {
      co_return refused(16);
    }
  }
  const protocol::Encoding encoding = uploader.login.identity.encoding;
  auto name = protocol::encode_text(requester, encoding);
  auto file = protocol::encode_text(request.file_name, encoding);
  if (!name || !file) co_return refused(7);
  protocol::Message message =
      firewalled ? protocol::encode_501_message(name->view(), request.firewall->address, request.firewall->data_port,
                                                file->view(), request.firewall->hash, request.firewall->link_speed)
                 : protocol::encode_607_message(name->view(), file->view(), request.link_speed);
  registry::TerminalTarget target{uploader, key, uploader.key_copy, false, {}};
  auto outcome = context.egress->deliver(context.egress->recipient_terminal(target), message);
  if (outcome != registry::DeliveryOutcome::Delivered) {
    observability::write_event_line("BRELLIX_P2P_DELIVERY_DEGRADED error_id=guild-request-delivery-failed outcome={}",
                                    delivery_outcome_name(outcome));
    co_return not_delivered;
  }
  co_return GuildRequestResult{0, 0};
}

runtime::Awaitable<void> deliver_guild_transfer_answer(BrokeringContext context, TransferGates gates,
                                                       GuildTransferAnswer answer) {
  const auto key = registry::name_key(answer.downloader);
  auto picked = registry::select_return_terminals(*context.egress, key, answer.uploader, answer.file_name, true);
  if (!picked) {
    observability::write_event_line("BRELLIX_P2P_DELIVERY_DEGRADED error_id=guild-answer-target");
    co_return;
  }
  std::vector<Recipient> recipients;
  for (auto& terminal : *picked) {
    const protocol::Encoding encoding = terminal.login.identity.encoding;
    const bool quiet = terminal.identity().mode_error;
    recipients.push_back({std::move(terminal), {}, {}, encoding, quiet});
  }
  auto links = current_links(context);
  if (recipients.empty()) {
    auto record = context.egress->remote_users().lookup_remote_user(answer.downloader);
    if (!record || !*record || !links) co_return;
    const auto route = (*record)->owning_link();
    const auto flag = links->query_route_link_flag(route.route_id, route.link_generation);
    if (flag == 2) co_return;
    recipients.push_back({std::nullopt, route, (*record)->nick, protocol::text_encoding(flag == 1), false});
  }
  const bool local = recipients.front().terminal.has_value();
  const std::string& uploader = local ? answer.uploader : answer.uploader_for_links;

  bool reached = false;
  for (const auto& recipient : recipients) {
    auto name = protocol::encode_text(uploader, recipient.encoding);
    auto file = protocol::encode_text(answer.file_name, recipient.encoding);
    if (!name || !file) {
      observability::write_event_line("BRELLIX_P2P_DELIVERY_DEGRADED error_id=guild-answer-unrepresentable");
      continue;
    }
    const std::string quoted = std::string(name->view()) + " \"" + std::string(file->view()) + "\"";
    std::vector<protocol::Message> frames;
    switch (answer.kind) {
      case GuildAnswerKind::AnswerAccepted: {
        auto hash = protocol::encode_text(answer.hash, recipient.encoding);
        if (!hash) break;
        frames.push_back({204, protocol::SharedBytes::copy_of(
                                   std::string(name->view()) + " " + std::to_string(answer.address) + " " +
                                   std::to_string(answer.data_port) + " \"" + std::string(file->view()) + "\" " +
                                   std::string(hash->view()) + " " + std::to_string(answer.link_speed))});
        break;
      }
      case GuildAnswerKind::AnswerFailed:
        frames.push_back({609, protocol::SharedBytes::copy_of(quoted)});
        break;
      case GuildAnswerKind::AnswerUnreachable:
        frames.push_back({206, protocol::SharedBytes::copy_of(quoted)});
        break;
      case GuildAnswerKind::AnswerRefused:
        frames.push_back({609, protocol::SharedBytes::copy_of(quoted)});
        if (local && !recipient.quiet) {
          if (auto text = refusal_text(context, answer.reason, uploader, recipient.encoding)) {
            frames.push_back(protocol::error_message(std::move(*text)));
          }
        }
        break;
    }
    if (frames.empty()) {
      observability::write_event_line("BRELLIX_P2P_DELIVERY_DEGRADED error_id=guild-answer-unrepresentable");
      continue;
    }
    bool all = true;
    for (auto& frame : frames) {
      registry::DeliveryOutcome outcome = registry::DeliveryOutcome::Refused;
      if (recipient.terminal) {
        registry::TerminalTarget target{recipient.terminal, key, recipient.terminal->key_copy, false, {}};
        outcome = context.egress->deliver(context.egress->recipient_terminal(target), frame);
      } else if (links) {
        auto deliver = links->deliver_to_remote_user(recipient.remote_nick, recipient.route.route_id,
                                                     recipient.route.link_generation, std::move(frame));
        outcome = co_await std::move(deliver) ? registry::DeliveryOutcome::Delivered
                                              : registry::DeliveryOutcome::Refused;
      }
      if (outcome != registry::DeliveryOutcome::Delivered) {
        observability::write_event_line("BRELLIX_P2P_DELIVERY_DEGRADED error_id=guild-answer-delivery-failed outcome={}",
                                        delivery_outcome_name(outcome));
        all = false;
        break;
      }
    }
    reached = reached || all;
  }
  if (reached && local && answer.kind == GuildAnswerKind::AnswerAccepted) {
    record_transfer_accepted(gates, uploader, answer.downloader, answer.file_name, TransferRoute::GuildLocal);
  }
}

runtime::Awaitable<GuildRequestResult> answer_guild_transfer_request(std::shared_ptr<const BrokeringContext> context,
                                                                     std::shared_ptr<const TransferGates> gates,
                                                                     GuildTransferRequest request) {
  if (!context || !gates) co_return GuildRequestResult{2, 3};
  auto delivering = deliver_guild_transfer_request(*context, *gates, std::move(request));
  co_return co_await std::move(delivering);
}

}  // namespace brellix::features
