// The guild's side of a channel clear: the command runtime's guild directory
// implements it where guild peering runs, and the clear finds it there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brellix::features {

class GuildChannelParts {
 public:
  virtual ~GuildChannelParts() = default;
  // Each former member's part of that channel, for the members whose join
  // the peers were told.
  virtual void refresh_presence_after_channel_clear(const std::vector<std::string>& names,
                                                    std::string_view channel) = 0;
};

}  // namespace brellix::features
