// What the ">server" text commands ask of the server-link side: the known
// servers of the network, their lag, the ping routes and the ping-all
// broadcast; and the two blocked-share permissions of ">admin blocked". The link service implements `LinkStatusService`; without one
// every list is empty and no ping leaves this server. Calls are made from
// command tasks; each answers from the service's own locked state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/select.h"

namespace brellix::features {

// One server of the link service's list.
struct LinkedServerEntry {
  std::string name;
  std::string alias;
  std::string version;
  bool alias_flag = false;
  bool direct = false;
  // The server through which this one is linked; none for a direct link.
  std::optional<std::string> parent_name;
  std::optional<std::string> parent_alias;
  std::uint32_t link_id = 0;
  std::uint16_t port = 0;
  // What the server last reported: its users and its user limit.
  std::uint64_t users = 0;
  std::uint64_t max_users = 0;
};

// The link control of the server commands and its outcome byte (per kind:
// connect 0 requested, 1 already linked, 2 no such server, 3 unavailable;
// disconnect and kill 0 no such server, 1 and 3 cannot, 2 done; remove 0
// removed, 1 no such server, 2 and 3 cannot, connected).
enum class LinkControlKind : std::uint8_t { Connect = 0, Disconnect = 1, Kill = 2, Remove = 3 };
struct LinkControlAnswer {
  std::uint8_t outcome = 3;
  std::string hostname;  // as stored, or the text given when not found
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
  // A plain ping (no requester) to each target; false when one failed.
  virtual runtime::Awaitable<bool> send_server_ping(std::vector<std::string> targets, std::uint32_t timestamp) {
    (void)targets;
    (void)timestamp;
    co_return false;
  }
  // None while no link service runs.
  virtual runtime::Awaitable<std::optional<LinkControlAnswer>> control_link(LinkControlKind kind,
                                                                            std::string server) {
    (void)kind;
    (void)server;
    co_return std::nullopt;
  }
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

}  // namespace brellix::features
