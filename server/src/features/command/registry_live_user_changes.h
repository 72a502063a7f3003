// The live-state changes of privileged operations, carried out on the
// running service: the session registry's terminals, the remote-user table
// and the channel registry's member records. The command wiring makes one
// instance per service, shared by every command runtime clone.
// Safe on any thread; every call takes the registry's, the table's or the
// channel registry's lock for one step and never across another call.
#pragma once

#include <memory>

#include "channels/channel_registry.h"
#include "features/command/live_user_changes.h"
#include "persistence/main_database.h"
#include "registry/remote_users.h"
#include "registry/session_registry.h"
#include "runtime/clock.h"

namespace brellix::features {

struct LiveUserChangeServices {
  std::shared_ptr<registry::SessionRegistry> registry;
  std::shared_ptr<registry::RemoteUserTable> remote_users;
  channels::ChannelContext channels;
  // Where a terminal that has no account yet finds the one just written.
  std::shared_ptr<const persistence::MainDatabase> database;
  // The steady clock of the terminals' mute deadlines; null: the system's.
  const runtime::Clock* clock = nullptr;
};

std::shared_ptr<LiveUserChanges> make_live_user_changes(LiveUserChangeServices services);

}  // namespace brellix::features
