#include "features/command/category_notices.h"

#include <fmt/format.h>

#include "observability/event_line.h"
#include "observability/recorders.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/fanout.h"
#include "settings/store/settings_control.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

void write_step(std::string_view event_id, std::string_view step) {
  observability::write_event_line("{} {}", event_id, step);
}

std::string console_name_of(const NoticeContext& context) {
  if (!context.settings) return {};
  auto guard = context.settings->console_name.read();
  if (!guard) return {};
  return **guard;
}

RecipientList collect(const CommandRuntime& runtime,
                      RecipientList (registry::SessionRegistry::*collector)()) {
  if (!runtime.registry) return std::unexpected(registry::SessionRegistryError::LockPoisoned);
  return ((*runtime.registry).*collector)();
}

RecipientList collect_operators(const CommandRuntime& runtime, std::uint64_t mask) {
  if (!runtime.registry) return std::unexpected(registry::SessionRegistryError::LockPoisoned);
  return runtime.registry->collect_operator_notice_recipients(mask);
}

void send_category(const CommandRuntime& runtime, std::uint32_t category, RecipientList recipients,
                   std::string_view text, std::string_view event_id,
                   std::optional<observability::AdminActionRecord> record) {
  auto context = notice_context_from_session(runtime);
  (void)send_user_mode_notice(context, true, category, std::move(recipients), text, event_id, std::move(record));
}

}  // namespace

bool send_user_mode_notice(const NoticeContext& context, bool has_category, std::uint32_t category,
                           RecipientList recipients, std::string_view text, std::string_view event_id,
                           std::optional<observability::AdminActionRecord> record) {
  if (context.operation_log) {
    if (record) *record = observability::resolve_admin_action_source(std::move(*record), context.server_name);
    observability::AdminNotice notice{has_category, has_category ? category : 0, std::string(text)};
    observability::record_admin_action_event(context.operation_log, console_name_of(context), notice, record);
  }
  if (!recipients) {
    write_step(event_id, "wallop-recipients");
    return false;
  }
  bool reached_all = true;
  for (auto& recipient : *recipients) {
    auto bytes = protocol::encode_text(text, recipient.identity().encoding);
    if (!bytes) {
      write_step(event_id, "wallop-encoding");
      reached_all = false;
      continue;
    }
    auto frame = protocol::error_frame(bytes->view(), context.max_payload);
    if (!frame) {
      write_step(event_id, "wallop-frame");
      reached_all = false;
      continue;
    }
    std::vector<registry::RecipientRecord> one;
    one.push_back(std::move(recipient));
    auto counts = registry::broadcast_frames_to_terminals(one, registry::EncodedFrames{std::move(*frame)});
    if (counts.stale + counts.full + counts.closed != 0) {
      write_step(event_id, "wallop-delivery");
      reached_all = false;
    }
  }
  return reached_all;
}

void send_ghost_notice(const CommandRuntime& runtime, std::string_view text,
                       std::optional<observability::AdminActionRecord> record) {
  send_category(runtime, kCategoryKill, collect(runtime, &registry::SessionRegistry::collect_kill_notice_recipients),
                text, "BRELLIX_GHOST_DEGRADED", std::move(record));
}

void send_level_wallop(const CommandRuntime& runtime, std::string_view text,
                       std::optional<observability::AdminActionRecord> record) {
  send_category(runtime, kCategoryLevel,
                collect(runtime, &registry::SessionRegistry::collect_level_notice_recipients), text,
                "BRELLIX_LEVEL_WALLOP_DEGRADED", std::move(record));
}

void send_muzzle_notice(const CommandRuntime& runtime, std::string_view text,
                        std::optional<observability::AdminActionRecord> record) {
  send_category(runtime, kCategoryMuzzle,
                collect(runtime, &registry::SessionRegistry::collect_muzzle_notice_recipients), text,
                "BRELLIX_USER_MUZZLE_DEGRADED", std::move(record));
}

void send_cloak_notice(const CommandRuntime& runtime, std::string_view username, bool cloaked,
                       std::string_view actor) {
  auto text = texts::render_protocol_text(cloaked ? texts::Key::CLOAKED : texts::Key::UNCLOAKED, runtime.locale,
                                          {{"username", username}});
  auto recipients = collect(runtime, &registry::SessionRegistry::collect_cloak_notice_recipients);
  auto record = observability::new_admin_action(
      cloaked ? observability::NoticeKind::Cloak : observability::NoticeKind::CloakClear,
      observability::NoticeSourceKind::Actor, actor, username);
  send_category(runtime, kCategoryCloak, std::move(recipients), text, "BRELLIX_CLOAK_DEGRADED", std::move(record));
}

void send_flood_notice(const CommandRuntime& runtime, std::string_view text,
                       std::optional<observability::AdminActionRecord> record) {
  send_category(runtime, kCategoryFlood, collect_operators(runtime, kCategoryFlood), text,
                "BRELLIX_CHAT_FLOOD_DEGRADED", std::move(record));
}

void send_friend_operator_notice(const CommandRuntime& runtime, std::string_view text,
                                 std::optional<observability::AdminActionRecord> record) {
  send_category(runtime, kCategoryMfriend,
                collect(runtime, &registry::SessionRegistry::collect_friend_notice_recipients), text,
                "BRELLIX_FRIEND_NOTICE_DEGRADED", std::move(record));
}

void send_friend_change_notice(const CommandRuntime& runtime, std::string_view actor, std::string_view target,
                               bool added) {
  const auto text = texts::render_protocol_text(added ? texts::Key::FRIEND_ADDED : texts::Key::FRIEND_REMOVED,
                                                runtime.locale, {{"actor", actor}, {"target", target}});
  auto record = observability::new_admin_action(
      added ? observability::NoticeKind::FriendAdd : observability::NoticeKind::FriendRemove,
      observability::NoticeSourceKind::Actor, actor, target);
  send_friend_operator_notice(runtime, text, std::move(record));
}

void send_config_variable_wallop(const CommandRuntime& runtime, std::string_view text,
                                 std::optional<observability::AdminActionRecord> record) {
  send_category(runtime, kCategoryVar, collect_operators(runtime, kCategoryVar), text,
                "BRELLIX_CONFIG_VARIABLE_WALLOP_DEGRADED", std::move(record));
}

bool send_privileged_target_notice(const CommandRuntime& runtime, std::optional<std::uint32_t> category,
                                   std::string_view text, std::optional<observability::AdminActionRecord> record) {
  auto context = notice_context_from_session(runtime);
  auto recipients = collect_operators(runtime, category.value_or(0));
  return send_user_mode_notice(context, category.has_value(), category.value_or(0), std::move(recipients), text,
                               "BRELLIX_PRIVILEGED_TARGET_MUTATION_DEGRADED", std::move(record));
}

}  // namespace brellix::features
