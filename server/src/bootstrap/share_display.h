// What the share side shows to the rest of the server: the share writer's
// count observer (the counts shown in channel member records, the notice
// to a session whose shared file went over a cap, and the guild peers'
// view of a user whose count changed), the share limits the writer
// enforces, kept in step with the saved settings, and the statistics
// sources of the server-statistics commands.
// The observer is built with what it shows to, before the writer starts,
// and shows nothing once stopped. Safe on any thread (the writer calls from
// its own thread, one call at a time); `ShareCountDisplay::mutex_` is held
// only to copy the handle of what it shows to, never across a call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "channels/channel_registry.h"
#include "channels/share_counts.h"
#include "features/command/command_runtime.h"
#include "registry/remote_users.h"
#include "registry/session_registry.h"
#include "settings/store/open_nap_settings.h"
#include "shares/share_requests.h"
#include "shares/share_store.h"
#include "shares/share_writer.h"

namespace brellix::features {
struct StatisticsPeaks;
}
namespace brellix::features {
class ServerStatisticsSources;
}
namespace brellix::observability {
struct ActivityCounters;
}
namespace brellix::runtime {
class BlockingPool;
}
namespace brellix::settings {
class OpenNapSettingsControl;
}

namespace brellix::bootstrap {

class ShareCountDisplay final : public shares::ShareCountObserver {
 public:
  // The writer's rounds reach the channels and the sessions through `sink`,
  // and a user whose shown count changed is announced again to the guild
  // peers (none: no guild).
  ShareCountDisplay(std::shared_ptr<channels::ShareEventSink> sink, std::shared_ptr<features::GuildPort> guild);
  // From here on nothing is shown (the service is stopping: the writer's
  // last rounds are the sessions' removals).
  void stop();

  void visible_count_changed(const shares::ShareSessionIdentity& identity, std::uint64_t count) override;
  void owner_departed(std::string_view owner_key) override;
  bool notify_rejection(const shares::ShareSessionIdentity& identity, const shares::ShareRejection& rejection) override;

 private:
  struct Shown {
    std::shared_ptr<channels::ShareEventSink> sink;
    std::shared_ptr<features::GuildPort> guild;  // none: no guild
  };
  std::shared_ptr<const Shown> showing() const;
  // One announcement of the user to the guild peers.
  static void refresh_on_peers(const Shown& shown, const std::optional<std::string>& nick);

  mutable std::mutex mutex_;
  std::shared_ptr<const Shown> shown_;  // guarded by mutex_; none once stopped
};

// The caps the share writer enforces, as the settings give them.
shares::ShareLimits share_limits_of(const settings::OpenNapSettings& settings);

// Figures the saved settings change while the server runs: the share caps
// (published into the writer's cell) and the configured maximum of users.
// Each is an atomic or has its own lock.
struct LiveShareFigures {
  std::shared_ptr<shares::ShareLimitCell> share_limits = std::make_shared<shares::ShareLimitCell>();
  std::shared_ptr<std::atomic<std::uint64_t>> max_users = std::make_shared<std::atomic<std::uint64_t>>(0);

  void publish(const settings::OpenNapSettings& settings) const;
};

// Makes every later save reach `figures` as well as whatever the control's
// snapshot link already did (the earlier link is called first).
void follow_saved_settings(settings::OpenNapSettingsControl& control, LiveShareFigures figures);

struct StatisticsInputs {
  // Absent: local files and bytes read as 0.
  std::optional<shares::ShareStore> store;
  runtime::BlockingPool* pool = nullptr;
  std::shared_ptr<observability::ActivityCounters> activity;
  std::shared_ptr<features::StatisticsPeaks> peaks;
  std::shared_ptr<const std::atomic<std::uint64_t>> max_users;
  // The run's remote-user table, whose link owners carry the linked
  // servers' reported figures; none: absent (read as 0).
  std::shared_ptr<registry::RemoteUserTable> remote_users;
};

// The statistics sources of this run; the linked servers' totals and their
// count come from what each linked server reported.
std::shared_ptr<features::ServerStatisticsSources> make_statistics_sources(StatisticsInputs inputs);

}  // namespace brellix::bootstrap
