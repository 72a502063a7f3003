// What synchronous code asks of the running links: the live state of every
// link and of the servers behind them (the administration's linked-server
// listing), and the parts a channel clear sends to the linked servers. The
// reads are asynchronous operations over the link locks; the blocking forms
// run them to completion from a thread outside the runtime (a blocking-pool
// job or a plain thread) and abort on one of the runtime's workers, which
// must never block.
// Threads: `read_link_status` from any task; the blocking forms from any
// thread but a runtime worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "links/link_runtime.h"
#include "links/link_service.h"
#include "registry/remote_users.h"
#include "runtime/select.h"

namespace brellix::runtime {
class Scheduler;
}

namespace brellix::links {

// What a server last reported of its users through the route of a link
// session; `present` only when the route holds figures of that session with
// no negative value.
struct RouteUserFigures {
  bool present = false;
  std::int32_t users = 0;
  std::int32_t files = 0;
  std::int64_t bytes = 0;
  friend bool operator==(const RouteUserFigures&, const RouteUserFigures&) = default;
};

enum class LinkPhase : std::uint8_t {
  Connecting = 0,  // an outbound attempt, no session yet
  Linking = 1,     // a session that is not live yet
  Linked = 2,      // a live session
};

struct LinkStatusEntry {
  LinkPhase phase = LinkPhase::Connecting;
  RouteUserFigures figures;                         // only while linked
  std::optional<std::chrono::nanoseconds> elapsed;  // since the session began; none while connecting
  std::uint16_t port = 0;                           // the announced port; 0 while connecting
  friend bool operator==(const LinkStatusEntry&, const LinkStatusEntry&) = default;
};

struct BehindServerStatus {
  std::string name;
  std::uint16_t port = 0;
  std::string reached_through;  // the server that announced it, else the direct link
  RouteUserFigures figures;
  std::int32_t unused = -1;
  friend bool operator==(const BehindServerStatus&, const BehindServerStatus&) = default;
};

struct LinkStatusReport {
  std::map<std::string, LinkStatusEntry, std::less<>> links;  // by link name; disconnecting ones left out
  std::vector<BehindServerStatus> behind;                     // link by link, in announcement order
  std::map<std::string, std::uint8_t, std::less<>> lost_servers;
  // How each server's last link or attempt ended (the table's failure
  // kinds), by ASCII-lower-cased name.
  std::map<std::string, std::uint8_t, std::less<>> end_reasons;
  friend bool operator==(const LinkStatusReport&, const LinkStatusReport&) = default;
};

// Takes the server directory, then the table (never the route owners'
// lock, so it runs while a topology change waits between its steps); all or
// nothing: none when the remote-user table cannot be read.
runtime::Awaitable<std::optional<LinkStatusReport>> read_link_status(
    std::shared_ptr<LinkRuntime> runtime, std::shared_ptr<registry::RemoteUserTable> remote_users);

// `read_link_status` run to its end on the scheduler; none also when the
// scheduler stopped first. Aborts on a runtime worker thread.
std::optional<LinkStatusReport> block_on_link_task(runtime::Scheduler& scheduler, std::shared_ptr<LinkRuntime> runtime,
                                                   std::shared_ptr<registry::RemoteUserTable> remote_users);

// One 401 per name (the name leaving `channel`) to every linked server, in
// order, each queued before the next; a failure writes
// "OPENNAP_CHANNEL_LINK_BROADCAST_DEGRADED error=<kind>" and the next name
// goes on. Blocks until the last is queued; aborts on a runtime worker.
void broadcast_channel_to_links(runtime::Scheduler& scheduler, std::shared_ptr<LinkService> service,
                                std::vector<std::string> names, std::string channel);

}  // namespace brellix::links
