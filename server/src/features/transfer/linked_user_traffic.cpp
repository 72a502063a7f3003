// What users of linked servers send to users of this server: transfer
// requests and answers (203, 500, 608, 609), queue-limit notices (619) and
// direct browse (640, 641).
#include "features/transfer/linked_user_traffic.h"

#include <string>
#include <utility>

#include "features/command/linked_actor.h"
#include "features/search/search.h"
#include "features/transfer/p2p_transfer.h"
#include "protocol/browse_relay.h"
#include "protocol/text_payload.h"
#include "protocol/transfer.h"

namespace brellix::features {

namespace {

// The sender check of user-to-user messages: never in an envelope, and the
// first word names a user that the delivering link owns, spelt as recorded.
struct RelayedSender {
  RemoteActor actor;
};
std::expected<RelayedSender, LinkHandlerOutcome> check_relayed_sender(const LinkedContext& context,
                                                                      const LinkMessageOrigin& origin,
                                                                      const protocol::Message& message) {
  if (origin.kind == LinkOriginKind::Wrapped) return std::unexpected(LinkHandlerOutcome::Fatal);
  auto actor = check_remote_actor(context->runtime.egress->remote_users(), origin, message,
                                  ActorRules{false, std::nullopt});
  if (!actor) return std::unexpected(LinkHandlerOutcome::Refused);
  return RelayedSender{std::move(*actor)};
}

}  // namespace

runtime::Awaitable<LinkHandlerOutcome> relay_link_transfer(LinkedContext context, LinkMessageOrigin origin,
                                                           protocol::Message message) {
  auto sender = check_relayed_sender(context, origin, message);
  if (!sender) co_return sender.error();
  auto linked = protocol::parse_linked_transfer_request(message);
  if (!linked) co_return LinkHandlerOutcome::Refused;
  auto& request = linked->request;
  const protocol::Encoding encoding = origin.encoding();
  const auto& record = sender->actor.record;
  // A Leech's download request goes to the broker as it is: it refuses it.
  const bool leech_request = record.level == 0 && message.message_type == 203;
  if (!leech_request && (!protocol::decode_text(request.target.view(), encoding) ||
                         !protocol::decode_text(request.file_name.view(), encoding))) {
    co_return LinkHandlerOutcome::Refused;
  }
  features::TransferOrigin author;
  author.kind = features::TransferOrigin::Kind::Linked;
  author.route_id = record.route_id;
  author.generation = record.link_generation;
  author.level = record.level;
  author.nick = record.nick;
  author.address = record.login_value;
  author.data_port = record.data_port;
  author.link_speed = record.link_speed;
  author.encoding = encoding;
  auto brokering = features::broker_p2p_delivery(context->brokering, context->transfer_gates, std::move(author),
                                                  std::move(request));
  (void)co_await std::move(brokering);  // frames for a local requester; there is none
  co_return LinkHandlerOutcome::Handled;
}

runtime::Awaitable<LinkHandlerOutcome> relay_link_queue_limit(LinkedContext context, LinkMessageOrigin origin,
                                                              protocol::Message message) {
  auto sender = check_relayed_sender(context, origin, message);
  if (!sender) co_return sender.error();
  auto linked = protocol::parse_linked_queue_limit(message);
  if (!linked) co_return LinkHandlerOutcome::Refused;
  auto& request = linked->request;
  const protocol::Encoding encoding = origin.encoding();
  if (!protocol::decode_text(request.user.view(), encoding) ||
      !protocol::decode_text(request.file_name.view(), encoding)) {
    co_return LinkHandlerOutcome::Handled;
  }
  const auto& record = sender->actor.record;
  features::QueueLimitActor actor;
  actor.kind = features::QueueLimitActor::Kind::Linked;
  actor.route_id = record.route_id;
  actor.generation = record.link_generation;
  actor.name = record.nick;
  actor.encoding = encoding;
  actor.quiet = true;
  auto relaying = features::relay_queue_limit(context->brokering, std::move(actor), std::move(request));
  auto relayed = co_await std::move(relaying);
  co_return relayed ? LinkHandlerOutcome::Handled : LinkHandlerOutcome::Refused;
}

runtime::Awaitable<LinkHandlerOutcome> relay_link_direct_browse(LinkedContext context, LinkMessageOrigin origin,
                                                                protocol::Message message) {
  auto sender = check_relayed_sender(context, origin, message);
  if (!sender) co_return sender.error();
  // The link form exists for 640 and 641 only.
  auto linked = protocol::parse_linked_direct_browse(message);
  if (!linked) co_return LinkHandlerOutcome::Refused;
  auto& request = linked->request;
  const protocol::Encoding encoding = origin.encoding();
  if (!protocol::decode_text(request.user.view(), encoding)) co_return LinkHandlerOutcome::Handled;
  const auto& record = sender->actor.record;
  features::DirectBrowseActor actor;
  actor.kind = features::DirectBrowseActor::Kind::Linked;
  actor.route_id = record.route_id;
  actor.generation = record.link_generation;
  actor.level = record.level;
  actor.name = record.nick;
  actor.address = record.login_value;
  actor.data_port = record.data_port;
  actor.encoding = encoding;
  auto relaying = features::relay_direct_browse(context->brokering, context->direct_browse_admission,
                                                 std::move(actor), std::move(request));
  (void)co_await std::move(relaying);
  co_return LinkHandlerOutcome::Handled;
}

}  // namespace brellix::features
