#include "features/command/wallops.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <limits>

#include "features/command/category_notices.h"
#include "features/command/notice_frames.h"
#include "features/command/privileged_command.h"
#include "observability/event_line.h"
#include "observability/recorders.h"
#include "protocol/field_join.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/fanout.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

struct Variant {
  std::uint16_t type;
  registry::UserLevel lowest_level;
  RecipientList (registry::SessionRegistry::*collector)();
  std::string_view prefix;
};

constexpr Variant kWallop{627, registry::kLevelModerator, &registry::SessionRegistry::collect_wallop_recipients,
                          "OPENNAP_CLIENT_WALLOP_DEGRADED"};
constexpr Variant kAnnouncement{628, registry::kLevelAdmin, &registry::SessionRegistry::collect_announcement_recipients,
                                "OPENNAP_CLIENT_ANNOUNCEMENT_DEGRADED"};

bool valid_in(std::string_view bytes, protocol::Encoding encoding) {
  return protocol::decode_text(bytes, encoding).has_value();
}

void write_error(std::string_view prefix, std::string_view error_id) {
  observability::write_event_line("{} error_id={}", prefix, error_id);
}

ReplyFrames send_broadcast(const Variant& variant, const CommandRuntime& runtime,
                           const boost::asio::any_io_executor& executor, const registry::SessionKey& sender,
                           const protocol::SharedBytes& payload, protocol::Encoding encoding) {
  auto brief = runtime.registry->summarize_session(sender);
  if (!brief) return std::unexpected(brief.error());
  if (!*brief) return registry::EncodedFrames{};
  const auto& summary = **brief;
  if (summary.level < variant.lowest_level) return permission_denied_reply(runtime, encoding, !summary.mode_error);
  if (payload.empty()) return registry::EncodedFrames{};
  auto text = protocol::decode_text(payload.view(), encoding);
  if (!text) {
    write_error(variant.prefix, "text-decoding");
    return registry::EncodedFrames{};
  }
  record_console_broadcast(runtime, summary.nick, *text);
  auto recipients = ((*runtime.registry).*variant.collector)();
  if (!recipients) {
    write_error(variant.prefix, "recipient-snapshot");
    return registry::EncodedFrames{};
  }
  deliver_privileged_message(runtime, variant.type, std::move(*recipients), summary.nick, *text,
                             BroadcastLines{variant.prefix, std::nullopt});
  relay_privileged_message(runtime, executor, variant.type, summary.nick, std::move(*text), 0);
  return registry::EncodedFrames{};
}

}  // namespace

void deliver_privileged_message(const CommandRuntime& runtime, std::uint16_t message_type,
                                std::vector<registry::RecipientRecord> recipients, std::string_view sender,
                                std::string_view text, const BroadcastLines& lines) {
  auto write_error = [&](std::string_view error_id) {
    if (lines.message_type) {
      observability::write_event_line("{} error_id={} message_type={}", lines.prefix, error_id, *lines.message_type);
    } else {
      observability::write_event_line("{} error_id={}", lines.prefix, error_id);
    }
  };
  for (auto& recipient : recipients) {
    const protocol::Encoding encoding = recipient.identity().encoding;
    auto name = protocol::encode_text(sender, encoding);
    if (!name) {
      write_error("sender-encoding");
      continue;
    }
    auto body = protocol::encode_text(text, encoding);
    if (!body) {
      write_error("text-encoding");
      continue;
    }
    const std::size_t used =
        name->size() >= std::numeric_limits<std::size_t>::max() ? name->size() : name->size() + 1;
    const std::size_t limit = runtime.max_payload > used ? runtime.max_payload - used : 0;
    const std::size_t cut = truncate_to_char_boundary(body->view(), limit, encoding);
    if (cut == 0) {
      write_error("payload-too-large");
      continue;
    }
    auto frame = protocol::encode_joined_frame(
        message_type, {protocol::FieldPart(name->view()), protocol::FieldPart(body->view().substr(0, cut))},
        runtime.max_payload);
    if (!frame) {
      write_error("frame-encoding");
      continue;
    }
    std::vector<registry::RecipientRecord> one;
    one.push_back(std::move(recipient));
    auto counts = registry::broadcast_frames_to_terminals(one, registry::EncodedFrames{std::move(*frame)});
    if (counts.stale + counts.full + counts.closed != 0) {
      if (lines.message_type) {
        observability::write_event_line("{} message_type={} attempted={} enqueued={} stale={} queue_full={} closed={}",
                                        lines.prefix, *lines.message_type, counts.attempted, counts.enqueued,
                                        counts.stale, counts.full, counts.closed);
      } else {
        observability::write_event_line("{} attempted={} enqueued={} stale={} queue_full={} closed={}", lines.prefix,
                                        counts.attempted, counts.enqueued, counts.stale, counts.full, counts.closed);
      }
    }
  }
}

namespace {

runtime::Awaitable<void> relay_task(std::shared_ptr<LinkedServersPort> relay, std::uint16_t message_type,
                                    std::string sender, std::string text, std::uint8_t origin) {
  // The origin byte: 0 this server's own message, 1 a message from a link
  // (never sent back), 2 no origin given (sent like an own message).
  auto sent = co_await relay->broadcast_privileged_text(message_type, sender, text, origin == 1);
  if (!sent) {
    observability::write_event_line("OPENNAP_PRIVILEGED_LINK_BROADCAST_DEGRADED error={} message_type={}",
                                    describe(sent.error()), message_type);
  }
}

runtime::Awaitable<void> target_relay_task(std::shared_ptr<LinkedServersPort> relay, std::string first,
                                           std::string second, std::uint32_t value, std::uint8_t flag) {
  auto sent = co_await relay->broadcast_privileged_target(first, second, value, flag);
  if (!sent) {
    observability::write_event_line("OPENNAP_PRIVILEGED_TARGET_LINK_BROADCAST_DEGRADED error={}", describe(sent.error()));
  }
}

}  // namespace

void relay_privileged_target(const CommandRuntime& runtime, const boost::asio::any_io_executor& executor,
                             std::string first, std::string second, std::uint32_t value, std::uint8_t flag) {
  auto relay = read_link_relay(runtime);
  if (!relay) return;
  boost::asio::co_spawn(executor, target_relay_task(std::move(relay), std::move(first), std::move(second), value, flag),
                        boost::asio::detached);
}

ReplyFrames send_client_wallop(const CommandRuntime& runtime, const boost::asio::any_io_executor& executor,
                               const registry::SessionKey& sender, const protocol::SharedBytes& payload,
                               protocol::Encoding encoding) {
  return send_broadcast(kWallop, runtime, executor, sender, payload, encoding);
}

ReplyFrames send_client_announcement(const CommandRuntime& runtime, const boost::asio::any_io_executor& executor,
                                     const registry::SessionKey& sender, const protocol::SharedBytes& payload,
                                     protocol::Encoding encoding) {
  return send_broadcast(kAnnouncement, runtime, executor, sender, payload, encoding);
}

registry::EncodedFrames permission_denied_reply(const CommandRuntime& runtime, protocol::Encoding encoding, bool tell) {
  registry::EncodedFrames frames;
  if (!tell) return frames;
  // The same text as every other "permission denied": a pack text goes out
  // as written, braces included.
  auto bytes = texts::render_permission_denied_body_bytes(runtime.locale, encoding);
  if (!bytes) return frames;
  if (auto frame = protocol::error_frame(bytes->view(), runtime.max_payload)) frames.push_back(std::move(*frame));
  return frames;
}

void record_console_broadcast(const CommandRuntime& runtime, std::string_view sender, std::string_view text) {
  auto line =
      texts::render_protocol_text(texts::Key::CONSOLE_BROADCAST_LINE, runtime.locale, {{"sender", sender}, {"text", text}});
  auto context = notice_context_from_session(runtime);
  if (!context.operation_log) return;
  observability::AdminNotice notice{true, kCategoryWallop, std::move(line)};
  observability::record_admin_action_event(context.operation_log, read_console_name(runtime), notice, std::nullopt);
}

std::size_t truncate_to_char_boundary(std::string_view bytes, std::size_t limit, protocol::Encoding encoding) {
  std::size_t count = std::min(limit, bytes.size());
  if (!valid_in(bytes, encoding)) return count;
  if (count == 0) return 0;
  for (std::size_t i = count; i >= 1; --i) {
    if (valid_in(bytes.substr(0, i), encoding)) return i;
  }
  return 0;
}

void relay_privileged_message(const CommandRuntime& runtime, const boost::asio::any_io_executor& executor,
                              std::uint16_t message_type, std::string sender, std::string text, std::uint8_t origin) {
  auto relay = read_link_relay(runtime);
  if (!relay) return;
  boost::asio::co_spawn(executor, relay_task(std::move(relay), message_type, std::move(sender), std::move(text), origin),
                        boost::asio::detached);
}

runtime::Awaitable<void> broadcast_privileged_link_message(CommandRuntime runtime, std::uint16_t message_type,
                                                           std::string_view actor, std::string_view payload,
                                                           bool has_origin) {
  auto relay = read_link_relay(runtime);
  if (relay) {
    auto sent = co_await relay->broadcast_privileged_text(message_type, actor, payload, has_origin);
    if (!sent) {
      observability::write_event_line("OPENNAP_PRIVILEGED_LINK_BROADCAST_DEGRADED error={} message_type={}",
                                      describe(sent.error()), message_type);
    }
  }
}

}  // namespace brellix::features
