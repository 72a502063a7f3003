#include "bootstrap/share_display.h"

#include <algorithm>
#include <limits>

#include <functional>
#include <utility>

#include "features/channels/force_enter.h"
#include "features/command/guild_port.h"
#include "features/search/holder_resolution.h"
#include "features/server_admin/statistics_sources.h"
#include "links/link_figures.h"
#include "metrics/process_sampler.h"
#include "settings/store/settings_control.h"

namespace brellix::bootstrap {

ShareCountDisplay::ShareCountDisplay(std::shared_ptr<channels::ShareEventSink> sink,
                                     std::shared_ptr<features::GuildPort> guild)
    : shown_(sink ? std::make_shared<const Shown>(Shown{std::move(sink), std::move(guild)}) : nullptr) {}

void ShareCountDisplay::stop() {
  std::shared_ptr<const Shown> released;
  std::lock_guard lock(mutex_);
  released = std::move(shown_);
}

std::shared_ptr<const ShareCountDisplay::Shown> ShareCountDisplay::showing() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void ShareCountDisplay::refresh_on_peers(const Shown& shown, const std::optional<std::string>& nick) {
  if (shown.guild && nick) shown.guild->refresh_user_on_peers(*nick);
}

void ShareCountDisplay::visible_count_changed(const shares::ShareSessionIdentity& identity, std::uint64_t count) {
  if (auto shown = showing()) {
    refresh_on_peers(*shown, shown->sink->refresh_member_share_counts(features::session_key_of(identity), count));
  }
}

void ShareCountDisplay::owner_departed(std::string_view owner_key) {
  if (auto shown = showing()) refresh_on_peers(*shown, shown->sink->refresh_departed_owner_share_counts(owner_key));
}

bool ShareCountDisplay::notify_rejection(const shares::ShareSessionIdentity& identity,
                                         const shares::ShareRejection& rejection) {
  auto shown = showing();
  if (!shown) return false;
  const auto kind = rejection.reason == shares::ShareRejectionReason::PerUserCap ? channels::ShareLimitKind::PerUser
                                                                                 : channels::ShareLimitKind::ServerWide;
  return shown->sink->notify_share_limit(features::session_key_of(identity), kind, rejection.filename);
}

shares::ShareLimits share_limits_of(const settings::OpenNapSettings& settings) {
  return shares::ShareLimits{settings.share_per_user_cap, settings.share_server_total_cap,
                             settings.share_search_paused};
}

void LiveShareFigures::publish(const settings::OpenNapSettings& settings) const {
  share_limits->publish(share_limits_of(settings));
  max_users->store(settings.max_sessions);
}

void follow_saved_settings(settings::OpenNapSettingsControl& control, LiveShareFigures figures) {
  auto link = control.snapshot_link.lock();
  if (!link) return;
  std::function<void(const settings::OpenNapSettings&)> earlier = std::move(**link);
  **link = [earlier = std::move(earlier), figures = std::move(figures)](const settings::OpenNapSettings& saved) {
    if (earlier) earlier(saved);
    figures.publish(saved);
  };
}

std::shared_ptr<features::ServerStatisticsSources> make_statistics_sources(StatisticsInputs inputs) {
  features::StatisticsSourceParts parts;
  parts.store = std::move(inputs.store);
  parts.pool = inputs.pool;
  parts.activity = std::move(inputs.activity);
  parts.peaks = std::move(inputs.peaks);
  if (inputs.max_users) {
    parts.max_users = [cell = std::move(inputs.max_users)]() -> std::optional<std::uint64_t> { return cell->load(); };
  }
  if (auto table = inputs.remote_users) {
    parts.linked_totals = [table]() -> std::optional<features::LinkedShareTotals> {
      auto figures = links::collect_linked_server_figures(*table);
      if (!figures) return std::nullopt;
      const auto totals = links::sum_linked_server_figures(*figures);
      const auto narrow = [](std::int64_t value) {
        return static_cast<std::int32_t>(std::min<std::int64_t>(value, std::numeric_limits<std::int32_t>::max()));
      };
      return features::LinkedShareTotals{narrow(totals.users), narrow(totals.files), narrow(totals.max_users),
                                         totals.bytes};
    };
    parts.linked_servers = [table]() -> std::optional<std::uint64_t> {
      auto owners = table->list_link_owners();
      if (!owners) return std::nullopt;
      return owners->size();
    };
  }
  parts.process_memory = [] { return metrics::measure_process_memory().value_or(0); };
  return std::make_shared<features::ServerStatisticsSources>(std::move(parts));
}

}  // namespace brellix::bootstrap
