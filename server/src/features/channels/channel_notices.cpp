#include "features/channels/channel_notices.h"

#include <utility>

#include "channels/channel_error.h"
#include "channels/channel_views.h"
#include "features/command/category_notices.h"
#include "features/command/level_names.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/session_registry.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

using observability::NoticeField;
using observability::NoticeKind;
using observability::NoticeSourceKind;
using texts::Key;
using texts::TextParam;

RecipientList collect_channel_recipients(const NoticeContext& context) {
  if (!context.registry) return std::unexpected(registry::SessionRegistryError::LockPoisoned);
  return context.registry->collect_operator_notice_recipients(kCategoryChannel);
}

void deliver(const NoticeContext& context, std::string_view text, std::string_view event_id,
             observability::AdminActionRecord record) {
  send_user_mode_notice(context, true, kCategoryChannel, collect_channel_recipients(context), text, event_id,
                        std::move(record));
}

void deliver(const CommandRuntime& runtime, std::string_view text, std::string_view event_id,
             observability::AdminActionRecord record) {
  deliver(notice_context_from_session(runtime), text, event_id, std::move(record));
}

observability::AdminActionRecord record_of(NoticeKind kind, std::string_view actor, std::string_view target) {
  return observability::new_admin_action(kind, NoticeSourceKind::Actor, actor, target);
}

}  // namespace

void send_channel_ban_notice(const CommandRuntime& runtime, std::string_view actor, std::string_view channel,
                             ChannelBanAction action, std::optional<std::string_view> ban) {
  const std::string_view ban_text = ban.value_or(std::string_view());
  switch (action) {
    case ChannelBanAction::List:
      return;
    case ChannelBanAction::Clear: {
      const TextParam params[] = {{"actor", actor}, {"channel", channel}};
      auto text = texts::render_protocol_text(Key::CHANNEL_BANS_CLEARED_WALLOP, runtime.locale, params);
      deliver(runtime, text, "BRELLIX_CHANNEL_BAN_NOTICE_DEGRADED", record_of(NoticeKind::ChannelBanClear, actor, channel));
      return;
    }
    case ChannelBanAction::Add:
    case ChannelBanAction::AddByAddress:
    case ChannelBanAction::Remove: {
      const bool removed = action == ChannelBanAction::Remove;
      const TextParam params[] = {{"actor", actor}, {"ban", ban_text}, {"channel", channel}};
      auto text = texts::render_protocol_text(removed ? Key::CHANNEL_BAN_REMOVED_WALLOP : Key::CHANNEL_BAN_ADDED_WALLOP,
                                              runtime.locale, params);
      auto record = record_of(removed ? NoticeKind::ChannelBanRemove : NoticeKind::ChannelBanAdd, actor, ban_text);
      observability::add_admin_action_field(record, NoticeField::Channel, channel);
      deliver(runtime, text, "BRELLIX_CHANNEL_BAN_NOTICE_DEGRADED", std::move(record));
      return;
    }
  }
}

void send_channel_drop_notice(const CommandRuntime& runtime, std::string_view actor, std::string_view channel,
                              std::string_view reason) {
  const TextParam params[] = {{"actor", actor}, {"channel", channel}, {"reason", reason}};
  auto text = texts::render_protocol_text(Key::CHANNEL_DROP_WALLOP, runtime.locale, params);
  auto record = record_of(NoticeKind::ChannelDrop, actor, channel);
  observability::add_admin_action_field(record, NoticeField::Reason, reason);
  deliver(runtime, text, "BRELLIX_CHANNEL_DROP_NOTICE_DEGRADED", std::move(record));
}

void send_channel_mode_notice(const CommandRuntime& runtime, std::string_view actor, std::string_view channel,
                              std::string_view changes) {
  const TextParam params[] = {{"actor", actor}, {"changes", changes}, {"channel", channel}};
  auto text = texts::render_protocol_text(Key::CHANNEL_MODE_WALLOP, runtime.locale, params);
  auto record = record_of(NoticeKind::ChannelMode, actor, channel);
  observability::add_admin_action_field(record, NoticeField::Mode, changes);
  deliver(runtime, text, "BRELLIX_CHANNEL_MODE_NOTICE_DEGRADED", std::move(record));
}

void send_channel_topic_notice(const CommandRuntime& runtime, std::string_view level_text, std::string_view actor,
                               std::string_view channel, std::string_view topic) {
  const TextParam params[] = {{"actor", actor}, {"channel", channel}, {"level", level_text}, {"topic", topic}};
  auto text = texts::render_protocol_text(Key::CHANNEL_TOPIC, runtime.locale, params);
  auto record = record_of(NoticeKind::ChannelTopic, actor, channel);
  observability::add_admin_action_field(record, NoticeField::Topic, topic);
  deliver(runtime, text, "BRELLIX_CHANNEL_TOPIC_NOTICE_DEGRADED", std::move(record));
}

void send_channel_created_notice(const CommandRuntime& runtime, std::uint8_t actor_level, std::string_view actor,
                                 std::string_view channel) {
  const auto level_name = level_display_name(runtime, actor_level);
  const TextParam params[] = {{"actor", actor}, {"actor_level", level_name}, {"channel", channel}};
  auto text = texts::render_protocol_text(Key::CHANNEL_CREATED_WALLOP, runtime.locale, params);
  deliver(runtime, text, "BRELLIX_CHANNEL_CREATED_NOTICE_DEGRADED", record_of(NoticeKind::ChannelCreate, actor, channel));
}

void send_channel_clear_notice(const NoticeContext& context, settings::ProtocolLocale locale, std::string_view actor,
                               std::string_view channel, std::string_view reason) {
  const TextParam params[] = {{"actor", actor}, {"channel", channel}, {"reason", reason}};
  auto text = texts::render_protocol_text(Key::CHANNEL_CLEAR_WALLOP, locale, params);
  auto record = record_of(NoticeKind::ChannelClear, actor, channel);
  observability::add_admin_action_field(record, NoticeField::Reason, reason);
  deliver(context, text, "BRELLIX_CHANNEL_CLEAR_NOTICE_DEGRADED", std::move(record));
}

void send_channel_operator_notice(const CommandRuntime& runtime, std::string_view actor, std::string_view target,
                                  std::string_view channel, bool removed) {
  const TextParam params[] = {{"actor", actor}, {"target", target}, {"channel", channel}};
  auto text = texts::render_protocol_text(removed ? Key::CHANDEOP : Key::CHANOP, runtime.locale, params);
  auto record =
      record_of(removed ? NoticeKind::ChannelOperatorRemove : NoticeKind::ChannelOperatorAdd, actor, target);
  observability::add_admin_action_field(record, NoticeField::Channel, channel);
  deliver(runtime, text, "BRELLIX_CHANNEL_OPERATOR_NOTICE_DEGRADED", std::move(record));
}

std::optional<protocol::SharedBytes> build_channel_notice_frame(std::string_view channel, std::string text_bytes,
                                                                bool channel_form, protocol::Encoding encoding,
                                                                std::uint64_t max_payload) {
  if (!channel_form) {
    auto frame = protocol::error_frame(text_bytes, max_payload);
    if (!frame) return std::nullopt;
    return std::move(*frame);
  }
  auto name = protocol::encode_text(channel, encoding);
  if (!name) return std::nullopt;
  std::string payload;
  payload.reserve(name->size() + 8 + text_bytes.size());
  payload += name->view();
  payload += " Server ";
  payload += text_bytes;
  auto frame = protocol::encode_typed_frame(403, payload, max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

std::string resolve_channel_notice_sender(const channels::ChannelContext& channels, std::string_view channel,
                                          std::string_view nickname) {
  auto name = channels::channel_sender_name_for(channels, channel, nickname);
  if (name) return std::move(*name);
  observability::write_event_line("BRELLIX_CHANNEL_NOTICE_DEGRADED notice-name error={}",
                                  channels::describe(name.error()));
  return "Operator";
}

}  // namespace brellix::features
