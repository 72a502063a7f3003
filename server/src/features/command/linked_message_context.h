// What a relayed-message job works on: the command runtime of the server
// (registry, user egress with the remote-user table, accounts, settings, the
// link relay), the channel services the command executor uses (live
// channels and their store, blocking pool, pending invitations, the channel
// write lock), the linked share queries, transfer brokering and its gates,
// the guild's inviter, the filename block list, and the link side (dialects
// of link sessions, sends along routes, the guild's notices of linked users).
// Built once by the runtime bootstrap, in one designated initializer: each
// service a job calls is a handle it cannot be built without. Every job
// clones the command runtime where an operation takes its own copy.
// Immutable once built; each handle locks for itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "features/command/brokering_context.h"
#include "features/command/command_runtime.h"
#include "features/command/direct_browse_actor.h"
#include "features/command/guild_port.h"
#include "features/command/handler_services.h"
#include "features/command/linked_servers_port.h"
#include "features/command/transfer_gates.h"
#include "persistence/accounts/filename_blocklist.h"
#include "runtime/clock.h"
#include "runtime/watch.h"
#include "settings/store/legacy_config_vars.h"
#include "support/shared_handle.h"

namespace brellix::features {
class LinkedShareQueryService;
}
namespace brellix::features {
struct ChannelServices;
}

namespace brellix::features {

struct RelayedContext {
  features::CommandRuntime runtime;
  // The executor's channel services.
  support::SharedHandle<const features::ChannelServices> channels;
  // Searches, browses and their answers, and private messages.
  support::SharedHandle<features::LinkedShareQueryService> linked_queries;
  // Transfer negotiation, queue limits and direct browse between users.
  features::BrokeringContext brokering;
  features::TransferGates transfer_gates;
  features::DirectBrowseAdmission direct_browse_admission;  // empty: every actor
  // The guild's side of an invitation.
  support::SharedHandle<features::GuildPort> guild_inviter;
  // The filename block list, which block rules from links change while the
  // link settings' `sync_blocks` is on.
  persistence::FilenameBlockList filename_blocks;
  // The live link settings: `sync_blocks`, and `sync_registered` and
  // `accept_remote_users` of account synchronisation.
  support::SharedHandle<const runtime::WatchSender<settings::LinkSettings>> link_settings;
  // The legacy server variables of 8033 (run on the channels' pool).
  support::SharedHandle<const settings::LegacyConfigContext> legacy_config;
  // The clock of invitation times.
  runtime::Clock& clock;
  // Delivery to users of other linked servers (a voice notice for the
  // channel's operators there).
  support::SharedHandle<features::RemoteUserDelivery> remote_delivery;
  // The link side, where answers go back to the links. It is also told
  // when a linked server's user changes what the guild peers see of it (its
  // shared files or link speed).
  support::SharedHandle<features::LinkedServersPort> links;
};

}  // namespace brellix::features
