#include "links/relayed/relayed_handler.h"

#include <string>
#include <utility>

#include "features/accounts/linked_account_changes.h"
#include "features/channels/linked_channel_commands.h"
#include "features/command/linked_message_steps.h"
#include "features/messaging/linked_private_messages.h"
#include "features/moderation/linked_commands.h"
#include "features/moderation/linked_operator_commands.h"
#include "features/search/linked_share_service.h"
#include "features/server_admin/linked_server_messages.h"
#include "features/transfer/linked_user_traffic.h"
#include "features/whois/linked_user_details.h"

namespace brellix::links::relayed {

namespace {

using features::LinkedContext;
using features::write_line;

constexpr std::string_view kInvalidRoute = "BRELLIX_LINK_SHARE_DROPPED error_id=invalid-command-route";

bool is_channel_or_ban_type(std::uint16_t type) {
  switch (type) {
    case 402:
    case 403:
    case 410:
    case 422:
    case 423:
    case 424:
    case 430:
    case 612:
    case 614:
    case 820:
    case 823:
    case 824:
    case 826:
    case 829:
    case 8111:
    case 8114:
    case 8116:
    case 8117:
    case 8118:
    case 10204:
    case 10205:
    case 10207:
    case 10208:
    case 10209:
    case 10210:
    case 10211:
    case 10212:
      return true;
    default:
      return false;
  }
}

// Searches, browses and their answers belong to the linked share queries,
// whose intake checks the requester against the delivering link.
runtime::Awaitable<LinkHandlerOutcome> hand_to_linked_queries(LinkedContext context, LinkMessageOrigin origin,
                                                              protocol::Message message) {
  auto handling = context->linked_queries->handle_relayed(std::move(message), origin.owning_link());
  co_await std::move(handling);
  co_return LinkHandlerOutcome::Handled;
}

// Plain frames and relays that no row above takes.
runtime::Awaitable<LinkHandlerOutcome> default_route(LinkedContext context, LinkMessageOrigin origin,
                                                     protocol::Message message) {
  switch (message.message_type) {
    case 205: {
      auto relaying = features::relay_link_private_message(std::move(context), origin, std::move(message));
      co_return co_await std::move(relaying);
    }
    case 211:
    case 8018:
    case 8019: {
      auto handing = hand_to_linked_queries(std::move(context), origin, std::move(message));
      co_return co_await std::move(handing);
    }
    default:
      write_line(kInvalidRoute);
      co_return LinkHandlerOutcome::Handled;
  }
}

// Commands of remote users that linked servers forward in an envelope.
runtime::Awaitable<LinkHandlerOutcome> envelope_route(LinkedContext context, LinkMessageOrigin origin,
                                                      protocol::Message message) {
  switch (message.message_type) {
    case 606:
    case 610:
    case 611:
    case 622:
    case 623:
    case 8124:
    case 10200: {
      auto running = features::run_relayed_operator_command(std::move(context), origin, std::move(message));
      co_return co_await std::move(running);
    }
    case 613:
    case 625: {
      auto running = features::run_relayed_target_mutation(std::move(context), origin, std::move(message));
      co_return co_await std::move(running);
    }
    case 701: {
      auto running = features::run_relayed_own_password(std::move(context), origin, std::move(message));
      co_return co_await std::move(running);
    }
    case 753: {
      auto running = features::run_relayed_password_change(std::move(context), origin, std::move(message));
      co_return co_await std::move(running);
    }
    case 200: {
      auto handing = hand_to_linked_queries(std::move(context), origin, std::move(message));
      co_return co_await std::move(handing);
    }
    case 205:
      write_line("BRELLIX_LINK_PRIVATE_MESSAGE_DROPPED error_id=broadcast-route");
      co_return LinkHandlerOutcome::Refused;
    case 703:
    case 8017: {
      auto applying = features::apply_relayed_user_details(std::move(context), origin, std::move(message));
      co_return co_await std::move(applying);
    }
    case 627:
    case 628:
    case 652:
    case 10203: {
      auto applying = features::apply_relayed_broadcast(std::move(context), origin, std::move(message));
      co_return co_await std::move(applying);
    }
    case 10502:
    case 10503:
    case 10504: {
      auto applying = features::apply_relayed_msgserv(std::move(context), origin, std::move(message));
      co_return co_await std::move(applying);
    }
    default:
      write_line(kInvalidRoute);
      co_return LinkHandlerOutcome::Handled;
  }
}

// The job of one message: the dispatch by type and origin kind.
runtime::Awaitable<LinkHandlerOutcome> run_job(LinkedContext context, LinkMessageOrigin origin,
                                               protocol::Message message) {
  const auto type = message.message_type;
  const bool envelope = origin.kind == LinkOriginKind::Wrapped;
  if (is_channel_or_ban_type(type)) {
    auto running = features::run_relayed_channel_and_ban_command(std::move(context), origin, std::move(message));
    co_return co_await std::move(running);
  }
  switch (type) {
    case 700:
    case 8112: {
      auto applying = features::apply_relayed_own_figures(std::move(context), origin, std::move(message));
      co_return co_await std::move(applying);
    }
    case 203:
    case 500:
    case 608:
    case 609: {
      auto relaying = features::relay_link_transfer(std::move(context), origin, std::move(message));
      co_return co_await std::move(relaying);
    }
    case 619: {
      auto relaying = features::relay_link_queue_limit(std::move(context), origin, std::move(message));
      co_return co_await std::move(relaying);
    }
    case 640:
    case 641: {
      auto relaying = features::relay_link_direct_browse(std::move(context), origin, std::move(message));
      co_return co_await std::move(relaying);
    }
    case 642:
      co_return LinkHandlerOutcome::Fatal;
    case 8009:
    case 8010: {
      auto handling = features::handle_channel_state(std::move(context), origin, std::move(message));
      co_return co_await std::move(handling);
    }
    case 8002:
      if (envelope) co_return LinkHandlerOutcome::NotPassedOn;
      co_return features::record_relayed_invitation(context, origin, message);
    default:
      break;
  }
  switch (type) {
    case 750:
    case 8034:
      if (envelope) co_return LinkHandlerOutcome::NotPassedOn;
      break;
    case 8028:
      if (!envelope) co_return LinkHandlerOutcome::NotPassedOn;
      break;
    case 8031:
    case 8032:
      if (origin.kind == LinkOriginKind::Routed) co_return LinkHandlerOutcome::NotPassedOn;
      break;
    case 10120:
      if (envelope) co_return LinkHandlerOutcome::Fatal;
      break;
    default:
      break;
  }
  switch (type) {
    case 8020: {
      auto applying = features::apply_registered_account(std::move(context), origin, std::move(message));
      co_return co_await std::move(applying);
    }
    case 8031:
    case 8032: {
      auto applying = features::apply_relayed_block_rule(std::move(context), origin, std::move(message));
      co_return co_await std::move(applying);
    }
    case 750: {
      auto answering = features::answer_user_ping(std::move(context), origin, std::move(message));
      co_return co_await std::move(answering);
    }
    case 8028: {
      auto relaying = features::relay_channel_notice(std::move(context), origin, std::move(message));
      co_return co_await std::move(relaying);
    }
    case 8034: {
      auto delivering = features::deliver_command_reply(std::move(context), origin, std::move(message));
      co_return co_await std::move(delivering);
    }
    case 10120: {
      auto pinging = features::handle_server_ping(std::move(context), origin, std::move(message));
      co_return co_await std::move(pinging);
    }
    case 8033: {
      auto running = features::run_remote_server_variable(std::move(context), origin, std::move(message));
      co_return co_await std::move(running);
    }
    case 8021:
    case 8022:
    case 8030: {
      auto applying = features::apply_relayed_ban_notice(std::move(context), origin, std::move(message));
      co_return co_await std::move(applying);
    }
    default:
      break;
  }
  if (envelope) {
    auto routing = envelope_route(std::move(context), origin, std::move(message));
    co_return co_await std::move(routing);
  }
  auto routing = default_route(std::move(context), origin, std::move(message));
  co_return co_await std::move(routing);
}

}  // namespace

RelayedLinkMessages::RelayedLinkMessages(features::RelayedContext context)
    : context_(std::make_shared<const features::RelayedContext>(std::move(context))) {}

runtime::Awaitable<LinkHandlerOutcome> RelayedLinkMessages::handle_message(LinkMessageOrigin origin,
                                                                           protocol::Message message) {
  auto job = run_job(context_, origin, std::move(message));
  co_return co_await std::move(job);
}

runtime::Awaitable<void> RelayedLinkMessages::link_closed(std::vector<registry::OwningLink> departed) {
  context_->linked_queries->on_link_routes_lost(departed);
  co_return;
}

std::shared_ptr<LinkMessageHandler> make_link_message_handler(features::RelayedContext context) {
  return std::make_shared<RelayedLinkMessages>(std::move(context));
}

}  // namespace brellix::links::relayed
