// What the guild reaches on the command side and the server links. Both are
// built after the guild and reach into it (the commands and the links send
// through it), while the guild delivers its peers' messages, transfers and
// searches through the commands and presents its peers' users to the links:
// so the guild is handed this one port when it is created and asks it each
// time. The bootstrap opens it when start-up has built the command side and
// the links; a test that builds a guild alone opens it with what it stages.
// Any thread: `mutex_` guards `reach_`, a leaf.
#pragma once

#include <memory>
#include <mutex>

namespace brellix::features {
class LinkedShareQueryService;
struct BrokeringContext;
struct TransferGates;
}  // namespace brellix::features

namespace brellix::channels {
struct ChannelContext;
}

namespace brellix::guild {

class GuildLinkHub;
class GuildOfflineStore;

// The command side and the links as the guild uses them.
struct GuildCommandReach {
  // The share-query backend that answers the peers' searches and browses;
  // weak: the service that owns it reaches the guild.
  std::weak_ptr<features::LinkedShareQueryService> queries;
  // Deliveries to local and linked users (user egress, links) and the
  // transfer gates of the peers' transfer requests.
  std::shared_ptr<const features::BrokeringContext> brokering;
  std::shared_ptr<const features::TransferGates> gates;
  // The channels the peers' users join and speak in.
  std::shared_ptr<const channels::ChannelContext> channels;
  // Private messages for users not online here.
  std::shared_ptr<GuildOfflineStore> offline_store;
  // The server links; none when the server runs without them.
  std::shared_ptr<GuildLinkHub> link_hub;
};

class GuildCommandSide {
 public:
  // Replaces what the guild reaches from its next ask on; a task that took
  // the earlier reach keeps it until it lets it go.
  void open(GuildCommandReach reach) {
    auto opened = std::make_shared<const GuildCommandReach>(std::move(reach));
    std::lock_guard lock(mutex_);
    reach_ = std::move(opened);
  }
  // None until it is opened.
  std::shared_ptr<const GuildCommandReach> reach() const {
    std::lock_guard lock(mutex_);
    return reach_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const GuildCommandReach> reach_;
};

}  // namespace brellix::guild
