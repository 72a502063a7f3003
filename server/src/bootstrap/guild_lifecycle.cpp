#include "bootstrap/guild_lifecycle.h"

#include "guild/guild_channels.h"
#include "guild/guild_service.h"

namespace brellix::bootstrap {

namespace {

class GuildLifecycle final : public LifecycleGuild {
 public:
  explicit GuildLifecycle(std::shared_ptr<guild::GuildService> service) : service_(std::move(service)) {}
  void refresh_user_on_peers(std::string_view nick) override { service_->refresh_user_on_peers(nick); }
  void announce_local_logout_to_peers(std::string_view nick) override { service_->withdraw_user_from_peers(nick); }
  // Only a part whose join the peers were told goes out.
  void relay_channel_part_to_peers(std::string_view nick, std::string_view channel) override {
    guild::announce_channel_membership(*service_, false, nick, 0, 0, channel);
  }

 private:
  std::shared_ptr<guild::GuildService> service_;
};

}  // namespace

std::shared_ptr<LifecycleGuild> make_lifecycle_guild(std::shared_ptr<guild::GuildService> service) {
  return std::make_shared<GuildLifecycle>(std::move(service));
}

}  // namespace brellix::bootstrap
