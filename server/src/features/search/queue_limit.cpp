#include "features/search/queue_limit.h"

#include <utility>

#include "channels/wire_texts.h"
#include "features/search/holder_resolution.h"
#include "observability/event_line.h"
#include "protocol/text_payload.h"
#include "registry/return_routes.h"
#include "runtime/scheduler.h"
#include "shares/share_queries.h"
#include "texts/protocol_text.h"
#include "texts/protocol_text_key.h"

namespace brellix::features {

namespace {

std::optional<std::string> transcode(std::string_view bytes, protocol::Encoding from_encoding, protocol::Encoding to_encoding) {
  auto text = protocol::decode_text(bytes, from_encoding);
  if (!text) return std::nullopt;
  auto encoded = protocol::encode_text(*text, to_encoding);
  if (!encoded) return std::nullopt;
  return encoded->to_string();
}

// "user <nick> is not online" as one error frame (404) in the actor's encoding.
QueueLimitReply not_online_reply(const BrokeringContext& context, const QueueLimitActor& actor,
                                 std::string_view nick_bytes) {
  QueueLimitReply reply;
  if (actor.quiet) return reply;
  channels::TextTemplate parts{
      std::string(texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_PREFIX, context.locale)),
      std::string(texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_SUFFIX, context.locale))};
  auto text = channels::fit_encoded_text_in_template(parts, nick_bytes, actor.encoding, context.max_payload);
  if (!text) return reply;
  auto frame = protocol::error_frame(text->view(), context.max_payload);
  if (frame) reply.push_back(std::move(*frame));
  return reply;
}

// The file's size in the uploader's own share list; 0 for an uploader of
// another server, without a share store, or when the lookup fails.
runtime::Awaitable<std::uint64_t> uploader_file_size(BrokeringContext context, QueueLimitActor actor,
                                                     std::string file_name) {
  std::uint64_t size = 0;
  if (context.shares && context.pool && actor.session) {
    auto job = [store = *context.shares, session = share_identity_of(*actor.session), file_name] {
      return shares::lookup_share_size(store, session, file_name);
    };
    auto found = co_await runtime::run_blocking(*context.pool, std::move(job));
    if (!found) {
      observability::write_event_line("BRELLIX_QUEUE_LIMIT_DEGRADED error_id=share-size-task error={}",
                                      runtime::describe(found.error()));
    } else if (!*found) {
      observability::write_event_line("BRELLIX_QUEUE_LIMIT_DEGRADED error_id=share-size-lookup error={}",
                                      shares::describe(found->error()));
    } else {
      size = (**found).value_or(0);
    }
  }
  co_return size;
}

}  // namespace

std::int32_t queue_limit_size_field(std::uint64_t size) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(size));
}

void relay_queue_limit_locally(const BrokeringContext& context, const registry::SessionSnapshot& recipient,
                               const QueueLimitActor& actor, const protocol::QueueLimitRequest& request,
                               std::string_view file_name, std::uint64_t size) {
  const protocol::Encoding encoding = recipient.identity().encoding;
  auto name = protocol::encode_text(actor.name, encoding);
  if (!name) return;
  auto file = protocol::encode_text(file_name, encoding);
  if (!file) return;
  std::string limit = "0";
  if (request.limit) {
    auto converted = transcode(request.limit->view(), actor.encoding, encoding);
    if (!converted) return;
    limit = std::move(*converted);
  }
  auto message = protocol::encode_620_message(name->view(), file->view(), queue_limit_size_field(size), limit);
  registry::TerminalTarget target{recipient, registry::name_key(recipient.identity().nick), recipient.key_copy, false,
                                  {}};
  const auto outcome = context.egress->deliver(context.egress->recipient_terminal(target), message);
  if (outcome != registry::DeliveryOutcome::Delivered) {
    observability::write_event_line("BRELLIX_QUEUE_LIMIT_DEGRADED error_id=target-delivery outcome={}",
                                    delivery_outcome_name(outcome));
  }
}

runtime::Awaitable<void> forward_queue_limit_over_link(BrokeringContext context, QueueLimitActor actor,
                                                       protocol::QueueLimitRequest request,
                                                       std::uint32_t route_id, std::uint64_t generation) {
  std::optional<protocol::Message> message;
  auto links = current_links(context);
  if (!links) {
    observability::write_event_line("BRELLIX_QUEUE_LIMIT_DEGRADED error_id=link-owner-unavailable");
  } else if (const std::uint8_t flag = links->query_route_link_flag(route_id, generation); flag == 2) {
    observability::write_event_line("BRELLIX_QUEUE_LIMIT_DEGRADED error_id=link-egress-unavailable");
  } else if (auto name = protocol::encode_text(actor.name, protocol::text_encoding(flag == 1)); !name) {
    observability::write_event_line("BRELLIX_QUEUE_LIMIT_DEGRADED error_id=sender-transcode");
  } else if (auto payload = transcode(request.payload.view(), actor.encoding, protocol::text_encoding(flag == 1)); !payload) {
    observability::write_event_line("BRELLIX_QUEUE_LIMIT_DEGRADED error_id=payload-transcode");
  } else {
    message = protocol::build_queue_limit_message(name->view(), *payload);
  }
  if (message) {
    bool sent = co_await links->send_route_message(route_id, generation, std::move(*message));
    if (!sent) observability::write_event_line("BRELLIX_QUEUE_LIMIT_DEGRADED error_id=linked-send-failed");
  }
}

runtime::Awaitable<std::expected<QueueLimitReply, registry::SessionRegistryError>> relay_queue_limit(
    BrokeringContext context, QueueLimitActor actor, protocol::QueueLimitRequest request) {
  std::expected<QueueLimitReply, registry::SessionRegistryError> result{QueueLimitReply{}};
  auto nick = protocol::decode_text(request.user.view(), actor.encoding);
  auto file_name = protocol::decode_text(request.file_name.view(), actor.encoding);
  if (nick && file_name) {
    const std::string downloader = registry::name_key(*nick);
    auto terminals =
        registry::select_return_terminals(*context.egress, downloader, actor.name, *file_name, false);
    if (!terminals) {
      result = std::unexpected(terminals.error());
    } else if (!terminals->empty()) {
      const std::uint64_t size = co_await uploader_file_size(context, actor, *file_name);
      for (const auto& terminal : *terminals) {
        relay_queue_limit_locally(context, terminal, actor, request, *file_name, size);
      }
    } else if (actor.kind == QueueLimitActor::Kind::Linked) {
      auto payload = protocol::decode_text(request.payload.view(), actor.encoding);
      if (payload) (void)co_await context.guild->relay_user_message(619, actor.name, *nick, *payload, std::nullopt);
    } else if (auto remote = context.egress->remote_users().lookup_remote_user(*nick); !remote) {
      observability::write_event_line("BRELLIX_QUEUE_LIMIT_DEGRADED error_id=remote-directory-lookup error=()");
    } else if (*remote) {
      co_await forward_queue_limit_over_link(context, actor, request, (*remote)->route_id,
                                             (*remote)->link_generation);
    } else {
      bool relayed = false;
      auto payload = protocol::decode_text(request.payload.view(), actor.encoding);
      if (payload) relayed = co_await context.guild->relay_user_message(619, actor.name, *nick, *payload, std::nullopt);
      if (!relayed) result = not_online_reply(context, actor, request.user.view());
    }
  }
  co_return result;
}

}  // namespace brellix::features
