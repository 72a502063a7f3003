// The guild's port to the command side for tests that build a guild service
// alone: what the test sets in `handles` is what the guild reaches, from
// the guild's creation on (none set: nothing is reached). The test changes
// it only while no guild task reads it.
#pragma once

#include <memory>

#include "guild/guild_command_side.h"

namespace brellix::guild::testing {

class TestCommandSide final : public GuildCommandSide {
 public:
  std::shared_ptr<const GuildCommandReach> reach() const override {
    return std::make_shared<const GuildCommandReach>(handles);
  }
  GuildCommandReach handles;
};

}  // namespace brellix::guild::testing
