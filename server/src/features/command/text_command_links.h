// What the ">server" text commands ask of the server-link side: the known
// servers of the network, their lag, the ping routes and the ping-all
// broadcast; and the two blocked-share permissions of ">admin blocked". They
// go through the link port; while no link runs every list is empty and no
// ping leaves this server. Calls are made from command tasks; each answers
// from the service's own locked state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/command/linked_servers_port.h"
#include "runtime/select.h"
#include "support/shared_handle.h"

namespace brellix::features {

struct ServerTextServices {
  support::SharedHandle<LinkedServersPort> links;
  // Whether this server shows its alias (the local line of ">server ts").
  bool alias_flag = false;
  // `blockAllowShare` and `blockAllowShareAdmins` as the server runs them:
  // while set, ">admin blocked" leaves out the users' or the moderators'
  // note.
  support::SharedHandle<const std::atomic<bool>> block_allow_share;
  support::SharedHandle<const std::atomic<bool>> block_allow_share_admins;
};

}  // namespace brellix::features
