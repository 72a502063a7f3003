#include "features/channels/linked_channel_changes.h"

#include <algorithm>

#include "channels/channel_attributes.h"
#include "channels/channel_leave.h"
#include "channels/channel_notices.h"
#include "channels/channel_views.h"
#include "channels/member_delivery.h"
#include "channels/registered_channel.h"
#include "features/channels/channel_modes.h"
#include "features/channels/channel_notices.h"
#include "features/command/notice_frames.h"
#include "features/command/level_names.h"
#include "features/peering/peering.h"
#include "observability/event_line.h"
#include "protocol/fields.h"
#include "protocol/text_payload.h"
#include "registry/session_key.h"
#include "settings/store/settings_control.h"

namespace brellix::features {
namespace {

void deliver(std::vector<channels::MemberDelivery> deliveries) {
  channels::deliver_member_frames(std::move(deliveries), channels::ChannelNotificationKind::ChannelMembership);
}

std::vector<std::string_view> views_of(const std::vector<std::string>& words) {
  return {words.begin(), words.end()};
}

ClearOutcome clear_channel(const LinkedChannels& linked, std::uint8_t actor_level, std::string_view channel,
                           const ClearBundle& bundle) {
  std::optional<Cleared> cleared;
  bool remove_after = false;
  {
    auto lock = linked.write_lock->lock();
    if (!lock) return std::unexpected(ChannelError::LockPoisoned);
    auto snapshot = channels::find_channel_snapshot(linked.channels, channel);
    if (!snapshot) return std::unexpected(snapshot.error());
    if (!*snapshot) return ChannelNotFound{};
    if ((*snapshot)->min_level >= actor_level) return ClearDenied{(*snapshot)->name};
    auto dropped = channels::drop_channel_parting_members(linked.channels, channel, false);
    if (!dropped) return std::unexpected(dropped.error());
    if (!linked.remote_users || !linked.remote_users->remove_channel_from_remote_users(channel)) {
      observability::write_event_line("BRELLIX_CHANNEL_CLEAR_DEGRADED remote-projection");
    }
    deliver(std::move(dropped->deliveries));
    if (bundle.guild_parts) bundle.guild_parts(dropped->parted_nicknames, std::string(channel));
    remove_after = ((*snapshot)->modes & kChannelModeRegistered) == 0;
    if (remove_after) {
      auto removed = channels::remove_idle_channel(linked.channels, channel);
      // Someone joined meanwhile or the name was refused: the channel stays.
      if (!removed && removed.error() == ChannelError::LockPoisoned) return std::unexpected(removed.error());
    }
    cleared = Cleared{dropped->channel_name, std::move(dropped->parted_nicknames)};
  }
  // Outside the write lock: a slow link must not hold up channel changes.
  if (bundle.link_broadcast) bundle.link_broadcast(cleared->parted, cleared->channel);
  send_channel_clear_notice(bundle.context, bundle.locale, bundle.actor, cleared->channel, bundle.reason);
  return std::move(*cleared);
}

}  // namespace

std::uint8_t create_linked_channel(const CommandRuntime& runtime, const LinkedChannels& linked,
                                   std::uint64_t origin_link, std::string_view actor, std::uint8_t actor_level,
                                   std::string channel) {
  if (actor_level < 2) return 0;
  auto definition = channels::new_default_registered_channel(channel, runtime.locale);
  if (!definition) return 1;
  channels::LinkedChannelDefinition linked_definition{definition->min_level, std::move(channel), definition->topic,
                                                      std::nullopt, 0, definition->member_limit, false};
  auto created = channels::install_registered_channel(linked.channels, origin_link, linked_definition);
  if (!created) return 1;
  if (*created) send_channel_created_notice(runtime, actor_level, actor, linked_definition.name);
  return 0;
}

std::expected<std::variant<ChannelNotFound, ModeChange>, ChannelError> apply_linked_channel_mode(
    const CommandRuntime& runtime, const LinkedChannels& linked, std::string_view actor, std::string_view channel,
    const std::vector<std::string>& words, std::uint8_t actor_level) {
  auto snapshot = channels::find_channel_snapshot(linked.channels, channel);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (!*snapshot) return ChannelNotFound{};
  if (actor_level < 2 || actor_level < (*snapshot)->min_level) {
    return ModeChange{(*snapshot)->name, (*snapshot)->modes, (*snapshot)->modes};
  }
  const auto wanted = apply_mode_words((*snapshot)->modes & 0xF, views_of(words)) | ((*snapshot)->modes & ~0xFull);
  ModeChange change;
  {
    auto lock = linked.write_lock->lock();
    if (!lock) return std::unexpected(ChannelError::LockPoisoned);
    auto current = channels::find_channel_snapshot(linked.channels, channel);
    if (!current) return std::unexpected(current.error());
    if (!*current) return ChannelNotFound{};
    change = ModeChange{(*current)->name, (*current)->modes, wanted};
    if (wanted != (*current)->modes) {
      auto set = channels::set_channel_modes(linked.channels, channel, wanted, false);
      if (!set) return std::unexpected(set.error());
    }
  }
  if (change.before != change.after) {
    send_channel_mode_notice(runtime, actor, change.channel, channel_mode_changes_text(change.before, change.after));
  }
  return change;
}

std::expected<SettingChange, ChannelError> apply_linked_channel_level(const CommandRuntime& runtime,
                                                                      const LinkedChannels& linked,
                                                                      std::string_view actor, std::uint8_t actor_level,
                                                                      bool actor_cloaked, std::string_view channel,
                                                                      std::uint8_t level) {
  auto lock = linked.write_lock->lock();
  if (!lock) return std::unexpected(ChannelError::LockPoisoned);
  SettingChange change{std::string(channel), 0, level, SettingResult::Denied};
  if (actor_level < 2 || level > actor_level) return change;
  auto snapshot = channels::find_channel_snapshot(linked.channels, channel);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (!*snapshot) return SettingChange{std::string(channel), 0, level, SettingResult::NotFound};
  change.channel = (*snapshot)->name;
  change.before = (*snapshot)->min_level;
  if ((*snapshot)->min_level > actor_level) return change;
  if ((*snapshot)->min_level == level) {
    change.result = SettingResult::Unchanged;
    return change;
  }
  auto set = channels::set_channel_min_level(linked.channels, channel, level);
  if (!set) return std::unexpected(set.error());
  auto notices = channels::notify_channel_level_change(linked.channels, channel, actor, actor_cloaked,
                                                       level_display_name(runtime, level));
  if (notices) deliver(std::move(*notices));
  change.result = SettingResult::Changed;
  return change;
}

std::expected<SettingChange, ChannelError> apply_linked_channel_limit(const CommandRuntime& runtime,
                                                                      const LinkedChannels& linked,
                                                                      std::string_view actor, std::uint8_t actor_level,
                                                                      bool actor_cloaked, std::string_view channel,
                                                                      std::uint16_t limit) {
  (void)runtime;
  auto snapshot = channels::find_channel_snapshot(linked.channels, channel);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (!*snapshot) return SettingChange{std::string(channel), 0, limit, SettingResult::NotFound};
  if (actor_level < 2 || actor_level < (*snapshot)->min_level) {
    return SettingChange{(*snapshot)->name, (*snapshot)->member_limit, (*snapshot)->member_limit,
                         SettingResult::Denied};
  }
  auto lock = linked.write_lock->lock();
  if (!lock) return std::unexpected(ChannelError::LockPoisoned);
  auto current = channels::find_channel_snapshot(linked.channels, channel);
  if (!current) return std::unexpected(current.error());
  if (!*current) return SettingChange{std::string(channel), 0, limit, SettingResult::NotFound};
  if ((*current)->member_limit == limit) {
    return SettingChange{(*current)->name, limit, limit, SettingResult::Unchanged};
  }
  auto set = channels::set_channel_member_limit(linked.channels, channel, limit);
  if (!set) return std::unexpected(set.error());
  auto notices = channels::notify_channel_limit_change(linked.channels, channel, actor, actor_cloaked, limit);
  if (notices) deliver(std::move(*notices));
  return SettingChange{(*current)->name, (*current)->member_limit, limit, SettingResult::Changed};
}

std::uint8_t apply_linked_channel_topic(const CommandRuntime& runtime, const LinkedChannels& linked,
                                        std::string_view actor, std::uint8_t actor_level, std::string_view channel,
                                        std::string_view topic) {
  auto snapshot = channels::find_channel_snapshot(linked.channels, channel);
  if (!snapshot) return static_cast<std::uint8_t>(snapshot.error());
  if (!*snapshot) return channels::kMembershipDone;
  const channels::ChannelSnapshot& current = **snapshot;
  const bool topic_free = (current.modes & kChannelModeTopic) != 0;
  std::optional<std::vector<std::string>> joined;
  if (linked.remote_users) {
    auto listed = linked.remote_users->list_remote_user_channels(actor);
    if (listed) joined = std::move(*listed);
  }
  const std::string channel_key = registry::name_key(channel);
  const bool member = joined && std::ranges::any_of(*joined, [&](const std::string& name) {
                        return registry::name_key(name) == channel_key;
                      });
  bool allowed = false;
  if (member && actor_level < 2) {
    const std::string actor_key = registry::name_key(actor);
    allowed = topic_free || std::ranges::any_of(current.operators, [&](const std::string& name) {
                return registry::name_key(name) == actor_key;
              });
  } else if (member) {
    allowed = actor_level >= current.min_level || topic_free;
  } else {
    allowed = actor_level >= 2;
  }
  if (!allowed) return channels::kMembershipDone;
  const bool rtf = runtime.settings && runtime.settings->channel_rtf.load(std::memory_order_acquire);
  auto set = channels::set_channel_topic(linked.channels, channel, topic, rtf);
  if (!set) return static_cast<std::uint8_t>(set.error());
  if (*set) deliver(std::move((*set)->deliveries));
  if (!member) return channels::kMembershipDone;
  const std::string shown = *set ? std::string(topic) : current.topic;
  const std::string level_text = level_display_name(runtime, actor_level);
  auto notices = channels::notify_channel_topic_change(linked.channels, current.name, level_text, actor, shown);
  if (notices) deliver(std::move(*notices));
  send_channel_topic_notice(runtime, level_text, actor, current.name, shown);
  return channels::kMembershipDone;
}

channels::TextResult<std::monostate> relay_linked_channel_text(const CommandRuntime& runtime,
                                                               const LinkedChannels& linked, const LinkedText& text) {
  std::optional<std::string> guild_copy;
  if (runtime.guild_service) {
    auto channel = protocol::decode_text(text.channel, text.encoding);
    auto body = protocol::decode_text(text.text, text.encoding);
    if (channel && body) guild_copy = *channel + " " + *body;
  }
  const bool rtf = runtime.settings && runtime.settings->channel_rtf.load(std::memory_order_acquire);
  channels::LinkedChannelText fan_out{text.message_type, text.actor, text.actor_level, text.actor_cloaked, true,
                                      text.channel,      text.text,  text.encoding,    linked.channel_text_limit, rtf};
  auto delivered = channels::fan_out_linked_channel_text(linked.channels, fan_out);
  if (delivered && guild_copy &&
      runtime.guild_service->presence_contains(registry::name_key(text.actor)) == PresenceAnswer::Absent) {
    runtime.guild_service->relay_channel_text_to_guild(text.message_type == 824, text.actor, *guild_copy);
  }
  return delivered;
}

namespace {

channels::TextResult<std::monostate> relay_operator_text(const LinkedChannels& linked, const LinkedText& text,
                                                         bool checked) {
  channels::OperatorText input{text.actor,   text.actor_level, text.actor_cloaked, text.channel,     text.text,
                               std::string_view(), text.encoding,    checked,            linked.old_op_say};
  return channels::deliver_linked_channel_ops_text(linked.channels, input);
}

}  // namespace

channels::TextResult<std::monostate> relay_linked_operator_text(const LinkedChannels& linked, const LinkedText& text) {
  return relay_operator_text(linked, text, false);
}

channels::TextResult<std::monostate> relay_linked_operator_text_checked(const LinkedChannels& linked,
                                                                        const LinkedText& text) {
  return relay_operator_text(linked, text, true);
}

ClearOutcome clear_channel_local(const LinkedChannels& linked, std::uint8_t actor_level, std::string_view channel,
                                 const ClearBundle& bundle) {
  return clear_channel(linked, actor_level, channel, bundle);
}

ClearOutcome clear_channel_relayed(const LinkedChannels& linked, std::uint8_t actor_level, std::string_view channel,
                                   const ClearBundle& bundle) {
  return clear_channel(linked, actor_level, channel, bundle);
}

}  // namespace brellix::features
