// Server notices by user-mode category: operators (level 2 and up) receive
// a notice only when their user mode admits its category. Each sender
// collects its recipients from the session registry and hands the text and
// its admin.action record to `send_user_mode_notice`, which records the
// action once and sends every recipient an error frame (404) in its own
// encoding.
// Called from command tasks; the registry lock is held only while a
// collector copies its recipients. A failed delivery never fails a command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/command/command_runtime.h"
#include "features/command/notice_frames.h"
#include "observability/admin_action.h"

namespace brellix::features {

using RecipientList = registry::RegistryResult<std::vector<registry::RecipientRecord>>;

// Category bits of the user-mode word used by the senders.
inline constexpr std::uint32_t kCategoryKill = 0x200;
inline constexpr std::uint32_t kCategoryLevel = 0x400;
inline constexpr std::uint32_t kCategoryMuzzle = 0x1000;
inline constexpr std::uint32_t kCategoryWallop = 0x4000;
inline constexpr std::uint32_t kCategoryCloak = 0x8000;
inline constexpr std::uint32_t kCategoryFlood = 0x10000;
inline constexpr std::uint32_t kCategoryChannel = 0x100000;
inline constexpr std::uint32_t kCategoryRegister = 0x200000;
inline constexpr std::uint32_t kCategoryVar = 0x400000;
inline constexpr std::uint32_t kCategoryMfriend = 0x10000000;

// Records the action (when the context has an operation log), then sends
// each recipient the text; every failure writes "<event_id> <step>" with
// the steps wallop-recipients, wallop-encoding, wallop-frame and
// wallop-delivery. True when every recipient was reached.
bool send_user_mode_notice(const NoticeContext& context, bool has_category, std::uint32_t category,
                           RecipientList recipients, std::string_view text, std::string_view event_id,
                           std::optional<observability::AdminActionRecord> record);

void send_ghost_notice(const CommandRuntime& runtime, std::string_view text,
                       std::optional<observability::AdminActionRecord> record);
void send_level_wallop(const CommandRuntime& runtime, std::string_view text,
                       std::optional<observability::AdminActionRecord> record);
void send_muzzle_notice(const CommandRuntime& runtime, std::string_view text,
                        std::optional<observability::AdminActionRecord> record);
// Renders "{username} has cloaked" / "has uncloaked" and records the actor.
void send_cloak_notice(const CommandRuntime& runtime, std::string_view username, bool cloaked,
                       std::string_view actor);
void send_flood_notice(const CommandRuntime& runtime, std::string_view text,
                       std::optional<observability::AdminActionRecord> record);
void send_friend_operator_notice(const CommandRuntime& runtime, std::string_view text,
                                 std::optional<observability::AdminActionRecord> record);
// Renders "{actor} added {target} to friends list" (or "removed ... from")
// and sends it as a friend notice, recording the actor's change.
void send_friend_change_notice(const CommandRuntime& runtime, std::string_view actor, std::string_view target,
                               bool added);
void send_config_variable_wallop(const CommandRuntime& runtime, std::string_view text,
                                 std::optional<observability::AdminActionRecord> record);
// Without a category every operator is reached whatever the user mode.
bool send_privileged_target_notice(const CommandRuntime& runtime, std::optional<std::uint32_t> category,
                                   std::string_view text, std::optional<observability::AdminActionRecord> record);

}  // namespace brellix::features
