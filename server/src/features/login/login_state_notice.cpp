#include "features/login/login_state_notice.h"

#include <utility>

#include "features/command/category_notices.h"
#include "features/command/notice_frames.h"
#include "features/command/level_names.h"
#include "features/command/operation_steps.h"
#include "observability/admin_action.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/session_registry.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text_key.h"

namespace brellix::features {
namespace {

using texts::Key;

inline constexpr std::uint32_t kCategoryLeech = 0x4000000;

void add_own_text(const features::CommandRuntime& runtime, registry::EncodedFrames& frames, std::string_view text,
                  protocol::Encoding encoding, std::string_view event_step) {
  auto encoded = protocol::encode_text(text, encoding);
  std::optional<protocol::SharedBytes> frame;
  if (encoded) {
    if (auto built = protocol::error_frame(encoded->view(), runtime.max_payload)) frame = std::move(*built);
  }
  if (!frame) {
    observability::write_event_line("BRELLIX_LOGIN_STATE_NOTICE_DEGRADED {}", event_step);
    return;
  }
  frames.push_back(std::move(*frame));
}

}  // namespace

runtime::Awaitable<void> relay_remote_wallop(std::string text, LinkedServersPort* links, std::uint32_t category) {
  if (!links) co_return;
  const bool relayed = co_await links->relay_wallop_to_links(category, std::move(text));
  if (!relayed) {
    observability::write_event_line("BRELLIX_REMOTE_WALLOP_DEGRADED category={}", category);
  }
}

bool login_state_notice_due(const features::CommandRuntime& runtime, const registry::SessionKey& key) {
  if (!runtime.registry) return false;
  auto standing = runtime.registry->level_and_cloak(key);
  if (!standing || !*standing) return false;
  const auto [level, cloaked] = **standing;
  return level >= registry::kLevelModerator || level == registry::kLevelLeech || cloaked;
}

runtime::Awaitable<registry::EncodedFrames> send_login_state_notice(features::CommandRuntime runtime,
                                                                    registry::SessionKey key, LinkedServersPort* links) {
  registry::EncodedFrames frames;
  if (!runtime.registry) co_return frames;
  auto snapshot = runtime.registry->snapshot_session(key);
  if (!snapshot || !*snapshot) co_return frames;
  const auto identity = (*snapshot)->identity();
  const auto level = identity.level;
  const std::string level_text = std::to_string(level);
  const std::string level_name = features::level_display_name(runtime, static_cast<std::uint8_t>(level));

  if (level >= registry::kLevelModerator) {
    add_own_text(runtime, frames,
                 features::render_text(runtime, Key::SERVER_LEVEL_SET,
                                      {{"server_name", runtime.server_name},
                                       {"level_name", level_name},
                                       {"level", level_text}}),
                 identity.encoding, "own-level-encoding");
  }
  if (identity.cloaked) {
    add_own_text(runtime, frames, features::render_text(runtime, Key::CLOAK_SELF), identity.encoding,
                 "own-cloak-encoding");
  }

  const auto context = features::notice_context_from_session(runtime);
  if (level >= registry::kLevelModerator || level == registry::kLevelLeech) {
    auto notice = texts::render_level1(runtime.locale, runtime.server_name, identity.nick, level_name,
                                       static_cast<std::uint8_t>(level));
    auto record = observability::new_admin_action(observability::NoticeKind::LevelChange,
                                                  observability::NoticeSourceKind::Server, runtime.server_name,
                                                  identity.nick);
    observability::add_admin_action_field_owned(record, observability::NoticeField::Level,
                                                level_name + " (" + level_text + ")");
    if (level >= registry::kLevelModerator) {
      features::send_user_mode_notice(context, true, features::kCategoryLevel,
                                     runtime.registry->collect_level_notice_recipients(), notice,
                                     "BRELLIX_LOGIN_STATE_NOTICE_DEGRADED level", std::move(record));
      co_await relay_remote_wallop(std::move(notice), links, kWallopCategoryLevel);
    } else {
      features::send_user_mode_notice(context, true, kCategoryLeech,
                                     runtime.registry->collect_operator_notice_recipients(kCategoryLeech), notice,
                                     "BRELLIX_LOGIN_STATE_NOTICE_DEGRADED leech", std::move(record));
      co_await relay_remote_wallop(std::move(notice), links, kWallopCategoryLeech);
    }
  }
  if (identity.cloaked) {
    auto notice = features::render_text(runtime, Key::CLOAKED, {{"username", identity.nick}});
    auto record = observability::new_admin_action(observability::NoticeKind::Cloak,
                                                  observability::NoticeSourceKind::Actor, identity.nick, identity.nick);
    features::send_user_mode_notice(context, true, features::kCategoryCloak,
                                   runtime.registry->collect_cloak_notice_recipients(), notice,
                                   "BRELLIX_LOGIN_STATE_NOTICE_DEGRADED cloak", std::move(record));
    co_await relay_remote_wallop(std::move(notice), links, kWallopCategoryCloak);
  }
  co_return frames;
}

}  // namespace brellix::features
