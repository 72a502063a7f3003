// The user lifecycle task: the one reader of the session registry's
// lifecycle queue. Logins and logouts of local users reach the operation
// log, the online-rate records, the hotlist watchers and, while they run,
// the linked servers, the guild peers and the linked searches only through
// it, in queue order; privileged data-port and link-speed changes are
// applied and answered by it.
// The task takes every event already waiting (up to a batch) at once and
// asks the links once per batch whether any is synchronised: when none is,
// the batch's logins and logouts are not published, so the task keeps pace
// with the queue however long that question waits. Logins that wait one
// after the other are handled together: one publication to the links for all
// of them (each link still receives every event in queue order).
// The registry never waits for this task: it reserves a queue slot without
// waiting (none: the change is refused with back-pressure). The task runs on
// the service's executor until the queue closes; the link, guild and linked
// search sides are held weakly and skipped while absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channels/channel_registry.h"
#include "features/command/command_runtime.h"
#include "observability/online_rate_recorder.h"
#include "registry/lifecycle_sink.h"
#include "registry/link_user_record.h"
#include "registry/session_registry.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"

namespace brellix::features {
class LinkedShareQueryService;
}
namespace brellix::guild {
class GuildService;
}

namespace brellix::bootstrap {

// What the task asks of the server-link side. Each answers whether the
// message left for every link.
class LifecycleLinks {
 public:
  virtual ~LifecycleLinks() = default;
  // Whether any link is synchronised now, so that a login or logout has a
  // link to reach: the test the 8013 and 8014 steps make of every link,
  // asked once for a batch whose every change is already in the registry.
  virtual runtime::Awaitable<bool> any_synchronized_link() = 0;
  // 8013 in every dialect for users who just logged in, one after the
  // other: on every link in the order given. One answer per nick.
  virtual runtime::Awaitable<std::vector<bool>> publish_online_users(std::vector<std::string> nicks) = 0;
  // 8014 for a user who logged out.
  virtual runtime::Awaitable<bool> announce_logout(std::string nick) = 0;
  // 703 and 8017 after a stored change.
  virtual runtime::Awaitable<bool> publish_data_port(std::string nick, std::uint16_t port) = 0;
  // The user's statistics after the stored speed change, as one 8017.
  virtual runtime::Awaitable<bool> publish_link_speed(registry::LinkUserRecord record) = 0;
  // A channel part of a user who left it; the error text on failure.
  virtual runtime::Awaitable<std::expected<void, std::string>> broadcast_channel_part(std::string nick,
                                                                                    std::string channel) = 0;
};

struct UserLifecycleTask {
  runtime::QueueReceiver<registry::LifecycleEvent> events;
  std::shared_ptr<registry::SessionRegistry> registry;
  // Hotlist notices and return routes (the runtime's registry and egress).
  features::CommandRuntime runtime;
  channels::ChannelContext channels;
  // Absent: the run keeps no operation log.
  observability::OperationRecorder operation_log;
  // Absent: online rates are not recorded.
  std::optional<observability::OnlineRateSender> online_rates;
  std::weak_ptr<LifecycleLinks> links;
  // Logins and logouts of local users reach the guild peers.
  std::weak_ptr<guild::GuildService> guild;
  // A logout ends the session's searches and browses still waiting on
  // linked servers.
  std::weak_ptr<features::LinkedShareQueryService> linked_search;
  const runtime::Clock* clock = nullptr;
};

// A logout's end of the session's search still waiting on linked servers,
// with its 202: only the search this session started; another terminal of
// the same user keeps its own. `name_key`: the user's (`registry::name_key`).
void end_linked_requests_of_key(features::LinkedShareQueryService& service, const std::string& name_key,
                                const registry::SessionKey& key);

// The capacity of the lifecycle queue: twice the session limit, 1 when that
// is 0.
std::size_t lifecycle_queue_capacity(std::uint64_t max_sessions);

// Runs until the queue closes and is empty.
runtime::Awaitable<void> run_user_lifecycle_task(UserLifecycleTask task);

}  // namespace brellix::bootstrap
