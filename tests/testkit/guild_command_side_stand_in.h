// The command side of a guild that a test, benchmark or fuzzer builds alone:
// the parts the test stages, or none (the guild answers as after its stop:
// nothing is delivered, searched, stored or presented to links).
// Header only; `mutex_` guards `parts_`, a leaf.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "channels/channel_registry.h"
#include "features/command/command_runtime.h"
#include "features/command/brokering_context.h"
#include "features/transfer/p2p_transfer.h"
#include "guild/guild_command_side.h"
#include "guild/guild_link_relay.h"
#include "links/link_runtime.h"
#include "settings/settings_enums.h"
#include "testkit/plain_guild_port.h"

namespace brellix::testing {

class StagedGuildCommandSide final : public guild::GuildCommandSide {
 public:
  StagedGuildCommandSide() = default;
  explicit StagedGuildCommandSide(guild::GuildCommandParts parts) { stage(std::move(parts)); }

  // What the guild reaches from its next ask on.
  void stage(guild::GuildCommandParts parts) {
    auto staged = std::make_shared<const guild::GuildCommandParts>(std::move(parts));
    std::lock_guard lock(mutex_);
    parts_ = std::move(staged);
  }
  std::shared_ptr<const guild::GuildCommandParts> parts() const override {
    std::lock_guard lock(mutex_);
    return parts_;
  }
  void let_go() override {
    std::lock_guard lock(mutex_);
    parts_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const guild::GuildCommandParts> parts_;
};

// Parts that reach nothing: no user, no transfer gate, channels of their
// own, an offline store that is switched off and links that take nothing.
// A test replaces the part it examines.
inline guild::GuildCommandParts bare_guild_command_parts() {
  return guild::GuildCommandParts{
      .queries = {},
      .brokering = std::make_shared<const features::BrokeringContext>(features::BrokeringContext{.guild = plain_guild_port()}),
      .gates = std::make_shared<const features::TransferGates>(),
      .channels = std::make_shared<const channels::ChannelContext>(
          channels::new_channel_context(2048, settings::ProtocolLocale::En)),
      .offline_store = std::make_shared<guild::GuildOfflineStore>(features::CommandRuntime{}),
      .link_hub = std::make_shared<guild::GuildLinkHub>(std::weak_ptr<links::LinkRuntime>()),
  };
}

inline std::shared_ptr<StagedGuildCommandSide> unreached_guild_command_side() {
  return std::make_shared<StagedGuildCommandSide>();
}

}  // namespace brellix::testing
