#include "features/command/registry_live_user_changes.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "channels/channel_notices.h"
#include "channels/channel_views.h"
#include "persistence/accounts/registered_accounts.h"
#include "registry/terminal_changes.h"

namespace brellix::features {
namespace {

using registry::SessionKey;
using registry::UserLevel;

// The privileged operations check the actor's rights themselves before they
// come here; the registry's own actor check is then passed with a level above
// every real one.
constexpr UserLevel kCheckedByCaller = std::numeric_limits<std::uint8_t>::max();

class RegistryLiveUserChanges final : public LiveUserChanges {
 public:
  explicit RegistryLiveUserChanges(LiveUserChangeServices services) : services_(std::move(services)) {}

  std::optional<std::vector<std::string>> list_session_channels(const SessionKey& key) override {
    auto listed = channels::list_session_channels_ordered(services_.channels, key);
    if (listed) return std::move(*listed);
    // A terminal that never joined a channel is not an error.
    if (listed.error() == channels::ChannelMembershipError::StaleSession) return std::vector<std::string>{};
    return std::nullopt;
  }

  std::optional<MembershipNotifications> refresh_channels_after_level_change(
      const SessionKey& key, const std::vector<std::string>& names, UserLevel old_level,
      UserLevel new_level) override {
    auto snapshot = live_snapshot(key);
    if (!snapshot) return std::nullopt;
    const auto& identity = snapshot->login.identity;
    channels::LevelChangeSubject subject{identity.nick.str(), 0, identity.cloaked, identity.link_speed};
    auto deliveries =
        channels::refresh_channels_after_level_change(services_.channels, names, subject, key, old_level, new_level);
    if (!deliveries) return std::nullopt;
    return channels::terminal_deliveries(std::move(*deliveries));
  }

  std::optional<MembershipNotifications> refresh_remote_channels_after_level_change(
      const registry::RemoteUserRecord& user, const std::vector<std::string>& names, UserLevel old_level,
      UserLevel new_level) override {
    // Shown as the linked member entries are: without a share count.
    channels::LevelChangeSubject subject{user.nick, 0, (user.flags & 0x2) != 0, user.link_speed};
    auto deliveries = channels::refresh_channels_after_level_change(services_.channels, names, subject, std::nullopt,
                                                                    old_level, new_level);
    if (!deliveries) return std::nullopt;
    return channels::terminal_deliveries(std::move(*deliveries));
  }

  bool project_member_level(const SessionKey& key, UserLevel level) override {
    auto nick = services_.registry->nick_of_session(key);
    if (!nick) return false;
    return channels::project_member_level(services_.channels, *nick, level) == 255;
  }

  std::optional<UserLevel> set_terminal_level(const SessionKey& key, UserLevel level) override {
    auto snapshot = live_snapshot(key);
    if (!snapshot) return std::nullopt;
    const auto& identity = snapshot->login.identity;
    auto account = identity.account_id ? identity.account_id : stored_account_id(identity.nick);
    if (!account) return std::nullopt;
    auto changed = registry::set_terminal_level(*services_.registry, std::nullopt, key, kCheckedByCaller,
                                                identity.level, level, *account);
    if (!changed) return std::nullopt;
    const auto* done = std::get_if<registry::level_outcome::Changed>(&*changed);
    if (!done) return std::nullopt;
    return done->old_level;
  }

  bool set_remote_user_level(std::string_view name, std::uint64_t level) override {
    auto record = remote_record(name);
    if (!record) return false;
    return services_.remote_users->set_remote_user_level(name, record->owning_link(), kCheckedByCaller,
                                                         record->level, level, std::nullopt) == 0;
  }

  bool apply_registration_to_terminals(const SessionKey& key, UserLevel level) override {
    auto snapshot = live_snapshot(key);
    if (!snapshot) return false;
    const auto& identity = snapshot->login.identity;
    auto account = stored_account_id(identity.nick);
    if (!account) account = identity.account_id;
    auto applied =
        registry::apply_registration_to_terminals(*services_.registry, key, account, level, identity.muzzled);
    return applied && applied->has_value();
  }

  bool mark_terminals_unregistered(const SessionKey& key, UserLevel actor_level) override {
    return registry::mark_terminals_unregistered(*services_.registry, std::nullopt, key, actor_level).has_value();
  }

  bool mark_remote_user_unregistered(std::string_view name, UserLevel actor_level,
                                     const std::optional<registry::OwningLink>&) override {
    auto record = remote_record(name);
    if (!record) return false;
    const auto answer =
        services_.remote_users->mark_remote_user_unregistered(name, record->owning_link(), actor_level, std::nullopt);
    return answer == 0 || answer == 1;
  }

  bool set_terminal_muzzle_flag(const SessionKey& key, bool expected, bool muzzled) override {
    auto outcome = registry::set_terminal_muzzle_flag(*services_.registry, key, expected, muzzled);
    return outcome && *outcome == registry::MuzzleOutcome::Changed;
  }

  bool terminal_mute_outlasts(const SessionKey& key, std::uint64_t now_unix) override {
    auto outlasts = registry::terminal_mute_outlasts(*services_.registry, key, steady_at(now_unix));
    return outlasts && *outlasts;
  }

  bool clear_user_mutes(const SessionKey& key, std::uint64_t now_unix) override {
    auto cleared = registry::clear_user_mutes(*services_.registry, key, steady_at(now_unix));
    return cleared && *cleared;
  }

  bool set_remote_user_muzzle_flag(std::string_view name, const registry::OwningLink& owner, bool expected,
                                   bool muzzled) override {
    return services_.remote_users->set_remote_user_muzzle_flag(name, owner, expected, muzzled) == 0;
  }

  std::optional<MembershipNotifications> apply_cloak_to_memberships(const SessionKey& key,
                                                                            bool cloaked) override {
    auto deliveries = channels::apply_cloak_channel_visibility(services_.channels, key, cloaked);
    if (!deliveries) {
      if (deliveries.error() == channels::ChannelMembershipError::StaleSession) {
        return MembershipNotifications{};
      }
      return std::nullopt;
    }
    return channels::terminal_deliveries(std::move(*deliveries));
  }

  std::optional<MembershipNotifications> apply_remote_cloak_to_memberships(
      const registry::RemoteUserRecord& user, const std::vector<std::string>& names, bool cloaked) override {
    channels::LinkedMemberEntry entry{user.nick, 0, user.link_speed};
    auto deliveries = channels::apply_linked_cloak_channel_visibility(
        services_.channels, names, entry, static_cast<UserLevel>(std::min<std::uint64_t>(user.level, 5)), cloaked);
    if (!deliveries) return std::nullopt;
    return channels::terminal_deliveries(std::move(*deliveries));
  }

 private:
  std::optional<registry::SessionSnapshot> live_snapshot(const SessionKey& key) {
    auto snapshot = services_.registry->snapshot_session(key);
    if (!snapshot || !*snapshot) return std::nullopt;
    return std::move(**snapshot);
  }

  std::optional<registry::RemoteUserRecord> remote_record(std::string_view name) {
    if (!services_.remote_users) return std::nullopt;
    auto record = services_.remote_users->lookup_remote_user(name);
    if (!record || !*record) return std::nullopt;
    return std::move(**record);
  }

  // The id of the account stored under the user's name; the operations call
  // this after their own account write, so it is a short read of one row.
  std::optional<registry::AccountId> stored_account_id(std::string_view nick) {
    if (!services_.database) return std::nullopt;
    auto account = persistence::find_registered_user_by_key(*services_.database, registry::name_key(nick));
    if (!account || !*account || (*account)->id.size() != 16) return std::nullopt;
    registry::AccountId id{};
    std::memcpy(id.data(), (*account)->id.data(), id.size());
    return id;
  }

  // The steady time that corresponds to a Unix time given by the caller.
  runtime::SteadyTime steady_at(std::uint64_t now_unix) const {
    const auto steady_now = services_.clock ? services_.clock->now() : std::chrono::steady_clock::now();
    const auto system_now = services_.clock ? services_.clock->system_now() : std::chrono::system_clock::now();
    const auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(system_now.time_since_epoch()).count();
    return steady_now + std::chrono::seconds(static_cast<std::int64_t>(now_unix) - unix_now);
  }

  LiveUserChangeServices services_;
};

}  // namespace

std::shared_ptr<LiveUserChanges> make_live_user_changes(LiveUserChangeServices services) {
  return std::make_shared<RegistryLiveUserChanges>(std::move(services));
}

}  // namespace brellix::features
