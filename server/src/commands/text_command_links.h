// What the ">server" text commands ask of the server-link side: the known
// servers of the network, their lag, the ping routes and the ping-all
// broadcast; and the two blocked-share permissions of ">admin blocked". The link service implements `LinkStatusService`; without one
// every list is empty and no ping leaves this server. Calls are made from
// command tasks; each answers from the service's own locked state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/select.h"

namespace brellix::commands {

// One server of the link service's list.
struct LinkedServerEntry {
  std::string name;
  std::string alias;
  std::string version;
  bool alias_flag = false;
  bool direct = false;
};

struct LinkLag {
  std::string server;
  std::uint64_t millis = 0;
};

// Pings for `server` are addressed to `user` on that server.
struct PingRoute {
  std::string server;
  std::string user;
};

class LinkStatusService {
 public:
  virtual ~LinkStatusService() = default;
  virtual runtime::Awaitable<std::vector<LinkedServerEntry>> list_linked_servers() = 0;
  virtual runtime::Awaitable<std::vector<LinkLag>> list_lag() = 0;
  virtual runtime::Awaitable<std::vector<PingRoute>> list_ping_routes() = 0;
  virtual runtime::Awaitable<std::vector<std::string>> list_ping_all_targets() = 0;
  // False when the broadcast failed.
  virtual runtime::Awaitable<bool> send_ping_all(std::vector<std::string> targets, std::uint32_t timestamp,
                                                 std::string operator_name, std::string channel) = 0;
};

struct ServerTextServices {
  // Absent while no link service runs.
  std::shared_ptr<LinkStatusService> links;
  // Whether this server shows its alias (the local line of ">server ts").
  bool alias_flag = false;
  // `blockAllowShare` and `blockAllowShareAdmins` as the server runs them:
  // while set, ">admin blocked" leaves out the users' or the moderators'
  // note. Absent: off.
  std::shared_ptr<const std::atomic<bool>> block_allow_share;
  std::shared_ptr<const std::atomic<bool>> block_allow_share_admins;
};

}  // namespace brellix::commands
