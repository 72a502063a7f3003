// Link supervision: the link runtime of the running server, its outbound
// links (one reconnect runner per enabled linked server, dialling again
// with back-off), inbound acceptance of links other servers open, the
// login with its password challenge, the initial synchronisation burst,
// the link writer, and the teardown that takes a lost server and everything
// behind it out of the directory, the topology and the remote-user table.
//
// Its runtime is made first (`make_link_runtime`), so that the command side
// is built over the link service; supervision starts on it once the command
// runtime exists. The listener hands
// it every connection whose first frame is a link login (`acceptor`); the
// administration applies changed rows through `apply_link_settings` and
// dials through `connect`.
// Threads: every operation may be called from any task. Shared state: the
// runner table behind its own mutex (taken before the link table, never
// across a wait), and the link runtime's cells in their documented order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/channel_operations.h"
#include "channels/channel_registry.h"
#include "channels/channel_store.h"
#include "links/link_runtime.h"
#include "links/link_service.h"
#include "links/linked_user_notices.h"
#include "links/supervision/link_burst.h"
#include "links/store/linked_servers.h"
#include "links/supervision/user_sync_tasks.h"
#include "listener/connection_context.h"
#include "persistence/main_database.h"
#include "registry/remote_users.h"
#include "registry/session_registry.h"
#include "runtime/clock.h"
#include "runtime/watch.h"
#include "settings/tuning_documents.h"

namespace boost::asio {
class any_io_executor;
}
namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::features {
struct CommandRuntime;
}

namespace brellix::links {

// Two random bytes read as r; (r mod 16382) + 1, so 1 to 16382.
std::int32_t link_handle_of(std::uint16_t random);
// The host and port this server names itself by to link peers; nothing for
// an empty host, port 0, or a host with a control character or double quote.
std::optional<LocalLinkEndpoint> validate_endpoint(std::string_view host, std::uint16_t port);

// The cleanup of a link attempt that ended half-way before it became
// active: its pending reservation of `generation` goes, and when the
// session of that generation is still registering (Registered or LoggedIn)
// the session is retired and its directory entry, routes, route owners and
// users go too. A session of another generation, or one already
// synchronising, keeps everything. True when a session was retired.
runtime::Awaitable<bool> abandon_link_registration(std::shared_ptr<LinkRuntime> runtime,
                                                  std::shared_ptr<registry::RemoteUserTable> remote_users,
                                                  std::string name, std::uint64_t generation);

// Outcome of one attempt: the runner waits the row's interval after Failed,
// dials again at once after Ended, and stops after Stop.
enum class LinkAttemptOutcome : std::uint8_t { Stop = 0, Ended = 1, Failed = 2 };

struct LinkSupervisionInputs {
  persistence::MainDatabase database;
  LinkedServerRepository repository;  // with the running link-settings publisher
  runtime::Clock* clock = nullptr;
  runtime::BlockingPool* pool = nullptr;
  std::string server_name;            // the configured server name: the link endpoint's host
  std::vector<std::uint16_t> ports;   // the listening ports; the first is the endpoint's
  std::string console_name;           // the name the link login carries
  std::uint64_t max_payload = 2048;
  std::uint64_t max_sessions = 0;
  std::chrono::milliseconds handshake_timeout{30000};
  // The idle time and probe interval of outbound link sockets' keepalive.
  settings::TcpKeepaliveSettings keepalive;
  // How old a link must be before requests go over it.
  std::chrono::seconds request_quiet_time = kLinkRequestQuietTime;
  std::optional<runtime::WatchReceiver<bool>> stop;  // the shutdown signal; none: only `stop` ends links
  std::shared_ptr<registry::SessionRegistry> registry;
  std::shared_ptr<registry::RemoteUserTable> remote_users;
  std::optional<channels::ChannelContext> channels;  // the live channels a new link's peer is told of
  // The registered channels' store and its writers' lock: voice lists a
  // peer's burst grants in them are stored; none: they stay live only.
  std::optional<channels::RegisteredChannelStore> channel_store;
  std::shared_ptr<channels::OrderingLock> channel_store_lock;
  // The share store whose totals close a new link's burst; none: 0 files, 0 bytes.
  std::shared_ptr<const shares::ShareStore> shares;
  // The guild users presented to the links, read for each new link's burst;
  // empty: none.
  std::function<GuildPresentations()> guild_presentations;
  // Told of every arrival, change, departure and channel move of a user of
  // a linked server; none: nobody is.
  std::shared_ptr<LinkedUserNotices> user_notices = nullptr;
  // The language, settings and recent-address list with which local
  // terminals of a name a linked server killed are told and closed.
  std::shared_ptr<const features::CommandRuntime> command_runtime = nullptr;
  std::shared_ptr<const LinkNoticeContext> notices;  // none: operators are not told
  // Makes the relayed-message handler, which holds the runtime weakly (the
  // runtime owns the handler); empty: relayed messages are dropped.
  std::function<std::shared_ptr<LinkMessageHandler>(std::weak_ptr<LinkRuntime>)> handler_factory;
  std::shared_ptr<features::LinkedShareQueryService> reply_router;
  // Two random bytes; empty: the system's random source.
  std::function<std::uint16_t()> random;
  // The runtime made beforehand by make_link_runtime from these inputs;
  // none: start makes it.
  std::shared_ptr<LinkRuntime> runtime;
};

// The link runtime before any link runs: its route handle (from `random`),
// its session table (clock, payload limit, notices, quiet time), the
// blocking pool and the repository. Nothing runs on it until start.
std::shared_ptr<LinkRuntime> make_link_runtime(const LinkSupervisionInputs& inputs);

// A server of the network with what it last reported of itself (its 214:
// users, files, bytes, user limit and hub flag), and whether this server
// may send clients to it (its row allows it; servers without a row of
// their own may).
struct LinkServerEntry {
  NetworkServerRecord server;
  registry::LinkFigures figures;  // figures_flag 2: nothing reported yet
  bool redirect_allowed = true;
};

class LinkSupervisor {
 public:
  struct State;
  explicit LinkSupervisor(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Builds the runtime (the degraded one, in which every link is turned
  // away, when the rows, the identity or the endpoint are unusable) and
  // starts one reconnect runner per enabled linked server on `executor`.
  static std::shared_ptr<LinkSupervisor> start(LinkSupervisionInputs inputs,
                                               const boost::asio::any_io_executor& executor);

  std::shared_ptr<LinkRuntime> runtime() const;
  std::shared_ptr<registry::RemoteUserTable> remote_users() const;
  // The rows the running reconnect runners dial.
  std::vector<LinkTarget> link_targets() const;
  std::shared_ptr<listener::LinkAcceptor> acceptor() const;
  std::shared_ptr<LinkService> service() const;
  // The supervisor running `runtime`; none before start and once it has gone.
  static std::shared_ptr<LinkSupervisor> running(const LinkRuntime& runtime);

  // Reads the enabled rows again: runners of removed or disabled rows stop
  // (their links are withdrawn), new rows get a runner, changed rows a new
  // one. False when the rows could not be read (nothing changes then).
  runtime::Awaitable<bool> apply_link_settings();
  // Dials a configured server now.
  runtime::Awaitable<ConnectResult> connect(std::string target);
  // Ends the link with `hostname` (ASCII case ignored), inbound or
  // outbound, and stops its reconnect runner until the rows are applied
  // again; false when no link or runner of that name runs. The departure is
  // a withdrawal by `actor`: a named actor tells the operators itself, an
  // empty one is announced under the administrator-actor name.
  bool end_link(std::string_view hostname, std::string actor);

  // Every server of the network, each direct link followed by the servers
  // behind it, with its route figures.
  runtime::Awaitable<std::vector<LinkServerEntry>> list_link_servers();

  // Starts the point, consent and registered-account sync tasks over this
  // runtime; they end with the links.
  UserSyncSenders start_user_sync_tasks(UserSyncContext context);

  // Ends every runner and link (quietly) and waits for them, at most `limit`.
  runtime::Awaitable<bool> stop(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brellix::links
