// What the guild needs of the command side and the server links. The two
// need each other: the commands and the links are built over the guild
// (they send through it), while the guild delivers its peers' messages,
// transfers and searches through the commands and presents its peers' users
// to the links. So the guild is created with this one interface, never
// empty, which the bootstrap implements and completes once it has built the
// command side, before any peer can reach the guild or its tasks start.
// Any thread.
#pragma once

#include <memory>

#include "support/shared_handle.h"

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

// The command side and the links as the guild uses them; every member is
// given when the parts are made.
struct GuildCommandParts {
  // The share-query backend that answers the peers' searches and browses;
  // weak: the service that owns it reaches the guild, and it stops first.
  std::weak_ptr<features::LinkedShareQueryService> queries;
  // Deliveries to local and linked users (user egress, links) and the
  // transfer gates of the peers' transfer requests.
  support::SharedHandle<const features::BrokeringContext> brokering;
  support::SharedHandle<const features::TransferGates> gates;
  // The channels the peers' users join and speak in.
  support::SharedHandle<const channels::ChannelContext> channels;
  // Private messages for users not online here.
  support::SharedHandle<GuildOfflineStore> offline_store;
  // The server links the peers' users are presented to.
  support::SharedHandle<GuildLinkHub> link_hub;
};

class GuildCommandSide {
 public:
  virtual ~GuildCommandSide() = default;
  // The parts; none once `let_go` ran.
  virtual std::shared_ptr<const GuildCommandParts> parts() const = 0;
  // The guild's stop, once its tasks have ended: the parts hold the command
  // runtime, which holds the guild, so a guild that kept them would never go.
  virtual void let_go() = 0;
};

}  // namespace brellix::guild
