#include "background/jobs.h"
#include "features/command/category_notices.h"
#include "features/command/level_names.h"
#include "features/command/live_user_changes.h"
#include "observability/admin_action.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/link_users.h"
#include "registry/login_auth.h"
#include "registry/online_users.h"
#include "registry/session_registry.h"
#include "registry/terminal_egress.h"
#include "runtime/interval.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::background {
namespace {

struct Thresholds {
  std::optional<std::uint64_t> files;
  std::optional<std::uint64_t> bytes;
  settings::MinShareCombination combination = settings::MinShareCombination::Or;

  bool set() const { return files || bytes; }
  bool holds(std::uint64_t shared_files, std::uint64_t shared_bytes) const {
    const bool files_short = files && shared_files < *files;
    const bool bytes_short = bytes && shared_bytes < *bytes;
    if (files && bytes) {
      return combination == settings::MinShareCombination::And ? files_short && bytes_short
                                                                : files_short || bytes_short;
    }
    return files ? files_short : bytes ? bytes_short : false;
  }
};

enum class Action : std::uint8_t { Disconnect, Demote };

// Text 22 or 23 as a 404 for every live session of the user.
void tell_user(const features::CommandRuntime& runtime, const registry::MinShareCandidate& user, bool by_files,
               const Thresholds& test, std::uint64_t files, std::uint64_t bytes) {
  auto encoded = by_files ? texts::render_min_share_files_bytes(runtime.locale, test.files.value_or(0), files,
                                                                 user.encoding)
                          : texts::render_min_share_size_bytes(runtime.locale, test.bytes.value_or(0), bytes,
                                                                user.encoding);
  if (!encoded) return;
  auto frame = protocol::error_frame(encoded->view(), runtime.max_payload);
  if (!frame) return;
  for (const auto& key : user.keys) {
    auto session = runtime.registry->snapshot_session(key);
    if (!session || !*session || !(*session)->is_open()) continue;
    // A queue that refuses it is left alone.
    (void)registry::push_outbound((*session)->egress, registry::FramesItem{{*frame}});
  }
}

void disconnect(const features::CommandRuntime& runtime, const registry::MinShareCandidate& user, bool by_files,
                std::uint64_t files, std::uint64_t bytes) {
  auto record = observability::new_admin_action(observability::NoticeKind::MinShareKill,
                                                observability::NoticeSourceKind::Server, runtime.server_name,
                                                user.nick);
  if (by_files) {
    observability::add_admin_action_field_owned(record, observability::NoticeField::Files, std::to_string(files));
  } else {
    observability::add_admin_action_field_owned(record, observability::NoticeField::Size,
                                                std::to_string(bytes >> 20) + " MB");
  }
  const std::string text =
      texts::render_min_share_disconnect(runtime.locale, runtime.server_name, user.nick, by_files, files, bytes >> 20);
  features::send_ghost_notice(runtime, text, std::move(record));
  auto signals = runtime.registry->list_user_close_signals(registry::name_key(user.nick));
  if (!signals) return;
  for (const auto& signal : *signals) {
    if (signal.close_signal) registry::signal_close(*signal.close_signal);
  }
}

// The demotion is of the live terminals only: the account keeps its level,
// and a user without an account is demoted all the same.
void demote(const features::CommandRuntime& runtime, const registry::MinShareCandidate& user) {
  bool changed = false;
  for (const auto& key : user.keys) {
    auto demoted = registry::demote_terminal_to_leech(*runtime.registry, key);
    if (!demoted) {
      observability::write_event_line("BRELLIX_MIN_SHARE_DEGRADED leech-demotion");
    } else if (*demoted == registry::DemotionOutcome::Demoted) {
      changed = true;
    }
  }
  if (!changed) return;
  if (runtime.live_changes && !runtime.live_changes->project_member_level(user.key, registry::kLevelLeech)) {
    observability::write_event_line("BRELLIX_MIN_SHARE_DEGRADED channel-member-level-projection");
  }
  const std::string level_name = features::level_display_name(runtime, 0);
  const std::string text = texts::render_level1(runtime.locale, runtime.server_name, user.nick, level_name, 0);
  auto record = observability::new_admin_action(observability::NoticeKind::LevelChange,
                                                observability::NoticeSourceKind::Server, runtime.server_name,
                                                user.nick);
  observability::add_admin_action_field_owned(record, observability::NoticeField::Level, "0 (" + level_name + ")");
  features::send_level_wallop(runtime, text, std::move(record));
}

}  // namespace

runtime::Awaitable<std::uint64_t> run_min_share_pass(JobContext context) {
  std::uint64_t removed = 0;
  const features::CommandRuntime runtime = features::clone_command_runtime(context.runtime);
  // The published snapshot: reloading the stored settings every 30 s would
  // take the settings' write lock for a read.
  const SettingsSnapshot settings = context.settings ? context.settings() : nullptr;
  Thresholds ban;
  Thresholds leech;
  std::int64_t now = unix_now(context.clock.get());
  std::vector<registry::MinShareCandidate> candidates;
  if (settings && runtime.database && runtime.registry) {
    ban = Thresholds{settings->min_share_ban_files, settings->min_share_ban_bytes,
                     settings->min_share_ban_combination};
    leech = Thresholds{settings->min_share_leech_files, settings->min_share_leech_bytes,
                       settings->min_share_leech_combination};
  }
  if (ban.set() || leech.set()) {
    features::prune_share_tracking(*context.share_tracking, *runtime.registry, now, settings->min_share_grace_secs);
    auto listed = registry::list_min_share_candidates(*runtime.registry, static_cast<std::uint64_t>(now),
                                                      settings->min_share_grace_secs);
    if (listed) candidates = std::move(*listed);
  }
  // Every candidate's totals in one blocking job: a hop per candidate would
  // cost more than the lookups.
  std::vector<std::optional<shares::ShareTotals>> totals;
  if (!candidates.empty() && context.user_share_totals) {
    std::vector<std::string> keys;
    keys.reserve(candidates.size());
    for (const auto& user : candidates) keys.push_back(registry::name_key(user.nick));
    auto totals_job = [lookup = context.user_share_totals, keys = std::move(keys)] {
      std::vector<std::optional<shares::ShareTotals>> found;
      found.reserve(keys.size());
      for (const auto& key : keys) found.push_back(lookup(key));
      return found;
    };
    auto looked_up = co_await runtime::run_blocking(context.pool.get(), std::move(totals_job));
    if (looked_up) totals = std::move(*looked_up);
  }
  for (std::size_t index = 0; index < candidates.size() && index < totals.size(); ++index) {
    const auto& user = candidates[index];
    if (!totals[index]) continue;
    const std::uint64_t files = totals[index]->files;
    const std::uint64_t bytes = totals[index]->bytes;
    bool settling = false;
    for (const auto& key : user.keys) {
      if (features::share_sweep_exempt(*context.share_tracking, key, files, bytes, now,
                                      static_cast<std::int64_t>(settings->min_share_grace_secs))) {
        settling = true;
      }
    }
    if (settling) continue;
    std::optional<Action> action;
    const Thresholds* test = nullptr;
    if (ban.holds(files, bytes)) {
      action = Action::Disconnect;
      test = &ban;
    } else if (leech.holds(files, bytes)) {
      action = Action::Demote;
      test = &leech;
    }
    if (!action) continue;
    auto first = runtime.registry->snapshot_session(user.key);
    if (!first || !*first) continue;
    // A Leech already is not told and counted again every pass.
    if (*action == Action::Demote && (*first)->identity().level == registry::kLevelLeech) continue;
    const bool by_files = test->files && files < *test->files;
    if (const auto account = (*first)->identity().account_id; account && runtime.login_auth) {
      auto check = runtime.login_auth->check_friend_account(*account);
      auto is_friend = co_await std::move(check);
      if (is_friend && *is_friend) continue;
    }
    tell_user(runtime, user, by_files, *test, files, bytes);
    if (*action == Action::Disconnect) {
      disconnect(runtime, user, by_files, files, bytes);
    } else {
      demote(runtime, user);
    }
    ++removed;
  }
  if (removed > 0) observability::write_event_line("BRELLIX_MIN_SHARE_SWEEP removed={}", removed);
  co_return removed;
}

runtime::Awaitable<void> min_share_sweep_job(JobContext context) {
  runtime::Interval interval(context.clock.get(), std::chrono::seconds(30), runtime::MissedTicks::CatchUp);
  for (;;) {
    co_await interval.tick();
    auto pass = run_min_share_pass(context);
    (void)co_await std::move(pass);
  }
}

}  // namespace brellix::background
