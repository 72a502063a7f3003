// A link session loop over a real loopback socket: a link runtime with the
// running server's link host over a real session registry, remote-user
// table, live channels and database, a recording relayed-message handler,
// the session "b" under test (route 2, generation 5, Synchronizing, its
// owner entry recorded as its activation records it) and a synchronised
// neighbour "c" (route 3) whose queue shows what the loop forwarded. A test
// writes the peer's frames, optionally closes its side, and reads the close
// reason and what the tables hold afterwards.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link_store_fixture.h"
#include "server/listener/loopback.h"
#include "links/link_host.h"
#include "links/link_runtime.h"
#include "links/link_session.h"
#include "links/supervision/local_link_host.h"
#include "protocol/link_payloads.h"
#include "registry/remote_users.h"
#include "registry/session_registry.h"
#include "runtime/scheduler.h"

namespace brellix::links::testing {

inline protocol::Message message(std::uint16_t type, std::string_view payload) {
  return protocol::Message{type, protocol::SharedBytes::copy_of(payload)};
}

inline std::string big_endian_frame(std::uint16_t type, std::string_view payload) {
  std::string bytes;
  bytes.push_back(static_cast<char>(payload.size() >> 8));
  bytes.push_back(static_cast<char>(payload.size() & 0xff));
  bytes.push_back(static_cast<char>(type >> 8));
  bytes.push_back(static_cast<char>(type & 0xff));
  bytes.append(payload);
  return bytes;
}
// Little-endian headers, as a peer without byte-swapped headers writes them.
using listener::testing::frame;
inline std::string wrapped(std::int32_t origin, std::uint16_t type, std::string_view payload) {
  auto outer = protocol::encode_8003_message(origin, message(type, payload), 2048);
  return frame(8003, outer->payload.view());
}
// An 8012 / 8013 with the base fields: nick, level, home route id.
inline std::string user_payload(std::string_view nick, std::int32_t route, int level = 1) {
  return std::string(nick) + " pw client " + std::to_string(level) + " 16777343 6699 0 0 0 0 -1 -1 3 0 " +
         std::to_string(route) + " 0 0";
}
inline std::string topology_payload(std::string_view host, std::int32_t route, std::int32_t parent) {
  TopologyEntry entry;
  entry.hostname = host;
  entry.port = 8888;
  entry.route_id = route;
  entry.parent_route_id = parent;
  return std::string(encode_topology_entry(entry, LinkTextMode::Cp932)->payload.view());
}
inline std::string alias_payload(std::string_view host, std::string_view alias) {
  return std::string(encode_server_alias(host, alias, 1, LinkTextMode::Cp932)->payload.view());
}

// The real host with the outcomes it gives only in a race put in its place:
// a preview gone stale between its confirmation and the commit, a commit
// answering for another preview, a confirmation that fails for a reason
// other than staleness, and a commit job held while its loop is dropped.
// Records the confirmations and commits; everything else is the real host's.
class RacingLinkHost : public LinkHost {
 public:
  explicit RacingLinkHost(std::shared_ptr<LinkHost> real) : real_(std::move(real)) {}

  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<SyncBatch> batches;
  std::deque<SyncApplyOutcome> outcomes;  // empty: the real commit
  std::deque<std::expected<void, std::string>> confirmations;  // empty: the real confirmation
  std::optional<std::shared_future<void>> apply_gate;  // holds the commit job until set
  std::promise<void> apply_started;

  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return calls;
  }

  SyncApplyOutcome apply_previewed_sync_batch(const CollisionPreview& used, std::uint64_t generation, SyncBatch batch,
                                              runtime::SteadyTime deadline) override {
    std::optional<SyncApplyOutcome> next;
    std::optional<std::shared_future<void>> gate;
    {
      std::lock_guard lock(mutex);
      batches.push_back(batch);
      calls.push_back("apply");
      if (!outcomes.empty()) {
        next = std::move(outcomes.front());
        outcomes.pop_front();
      }
      gate = apply_gate;
    }
    if (gate) {
      apply_started.set_value();
      gate->wait();
    }
    if (next) {
      if (auto* stale = std::get_if<SyncStale>(&*next)) stale->batch = std::move(batch);
      return std::move(*next);
    }
    return real_->apply_previewed_sync_batch(used, generation, std::move(batch), deadline);
  }
  std::expected<void, std::string> confirm_collision_preview(const CollisionPreview& preview) override {
    {
      std::lock_guard lock(mutex);
      calls.push_back("confirm");
      if (!confirmations.empty()) {
        auto next = std::move(confirmations.front());
        confirmations.pop_front();
        return next;
      }
    }
    return real_->confirm_collision_preview(preview);
  }

  LinkSyncLimits link_sync_limits() override { return real_->link_sync_limits(); }
  std::expected<std::optional<BanEntryRecord>, std::string> find_link_ban(
      std::string_view nick, std::string_view address, std::int64_t now,
      const std::optional<std::vector<BanEntryRecord>>& bans) override {
    return real_->find_link_ban(nick, address, now, bans);
  }
  std::expected<std::shared_ptr<const PreparedAccountRows>, std::string> prepare_account_rows(
      std::vector<RegisteredAccountRecord> rows, runtime::SteadyTime deadline, const runtime::Clock* clock) override {
    return real_->prepare_account_rows(std::move(rows), deadline, clock);
  }
  std::expected<CollisionPreview, std::string> preview_user_collisions(
      const std::vector<LinkUserRecord>& users) override {
    return real_->preview_user_collisions(users);
  }
  void announce_users_gone(CollisionEntries presence) override { real_->announce_users_gone(std::move(presence)); }
  std::expected<void, std::string> kick_remote_user(std::string nick, std::int32_t route) override {
    return real_->kick_remote_user(std::move(nick), route);
  }
  void apply_account_point_balance(LinkPointBalance balance) override {
    real_->apply_account_point_balance(std::move(balance));
  }
  void update_user_point_balance(std::uint64_t generation, std::int32_t route, std::string nick,
                                 std::int64_t balance) override {
    real_->update_user_point_balance(generation, route, std::move(nick), balance);
  }
  std::expected<void, std::string> record_link_stats(std::int32_t route, std::uint64_t generation,
                                                     ServerFigures figures) override {
    return real_->record_link_stats(route, generation, figures);
  }
  std::expected<void, std::string> set_link_server_alias(std::int32_t route, std::uint64_t generation,
                                                         std::string alias) override {
    return real_->set_link_server_alias(route, generation, std::move(alias));
  }
  std::expected<std::optional<ChannelStanding>, std::string> apply_remote_channel_membership(
      std::int32_t route, std::uint64_t generation, std::string nick, std::string channel, bool joined) override {
    return real_->apply_remote_channel_membership(route, generation, std::move(nick), std::move(channel), joined);
  }
  std::expected<bool, std::string> install_linked_channel(std::uint64_t generation,
                                                          LinkChannelDefinition definition) override {
    return real_->install_linked_channel(generation, std::move(definition));
  }
  std::expected<bool, std::string> is_linked_channel(std::uint64_t generation, std::string channel) override {
    return real_->is_linked_channel(generation, std::move(channel));
  }
  std::expected<bool, std::string> is_remote_user_of_link(std::uint64_t generation, std::string nick) override {
    return real_->is_remote_user_of_link(generation, std::move(nick));
  }
  void remove_link_users(std::uint64_t generation) override { real_->remove_link_users(generation); }
  runtime::Awaitable<std::uint8_t> admit_remote_login(LinkUserRecord user, std::shared_ptr<LinkRuntime> runtime,
                                                      std::uint64_t generation, std::int32_t own_route) override {
    return real_->admit_remote_login(std::move(user), std::move(runtime), generation, own_route);
  }
  runtime::Awaitable<std::uint8_t> handle_remote_departure(RemoteDeparture departure,
                                                           std::shared_ptr<LinkRuntime> runtime) override {
    return real_->handle_remote_departure(std::move(departure), std::move(runtime));
  }
  bool set_directory_alias(DirectoryLinks& links, std::string_view link, std::uint64_t generation, std::int32_t route,
                           std::string_view alias, std::uint8_t flag) override {
    return real_->set_directory_alias(links, link, generation, route, alias, flag);
  }
  std::optional<RecordedLinkServers> record_link_servers(DirectoryLinks& links, std::string_view link,
                                                         const std::vector<TopologyEntry>& entries) override {
    return real_->record_link_servers(links, link, entries);
  }
  std::optional<AddedLinkServer> add_link_server(DirectoryLinks& links, std::string_view link,
                                                 const TopologyEntry& entry) override {
    return real_->add_link_server(links, link, entry);
  }
  std::uint8_t classify_link_server_conflict(const DirectoryLinks& links, std::string_view link,
                                             const TopologyEntry& entry) override {
    return real_->classify_link_server_conflict(links, link, entry);
  }
  std::optional<std::string> directory_server_name(const DirectoryLinks& links, std::string_view link,
                                                   std::int32_t route) override {
    return real_->directory_server_name(links, link, route);
  }
  FoundLinkServer find_link_server(const DirectoryLinks& links, std::string_view link, std::uint64_t generation,
                                   std::string_view server) override {
    return real_->find_link_server(links, link, generation, server);
  }
  std::optional<PendingTopologyTargets> prepare_topology_broadcast(const DirectoryLinks& links, LinkTable& table,
                                                                   std::vector<std::string> excluded,
                                                                   std::vector<TopologyItem> items) override {
    return real_->prepare_topology_broadcast(links, table, std::move(excluded), std::move(items));
  }
  bool commit_pending_topology_targets(PendingTopologyTargets& targets, LinkTable& table) override {
    return real_->commit_pending_topology_targets(targets, table);
  }
  bool add_link_servers_to_topology(LinkTopology& topology, std::string_view link,
                                    const std::vector<std::int32_t>& routes, const std::vector<std::string>& names,
                                    const std::vector<std::string>& released) override {
    return real_->add_link_servers_to_topology(topology, link, routes, names, released);
  }

 private:
  std::shared_ptr<LinkHost> real_;
};

// Records each relayed message and answers per type (Handled by default).
class RecordingHandler : public LinkMessageHandler {
 public:
  struct Seen {
    LinkOriginKind kind;
    std::int32_t route_id;
    std::uint16_t type;
    std::string payload;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  std::map<std::uint16_t, LinkHandlerOutcome> answers;

  runtime::Awaitable<LinkHandlerOutcome> handle_message(LinkMessageOrigin origin, protocol::Message m) override {
    LinkHandlerOutcome answer = LinkHandlerOutcome::Handled;
    {
      std::lock_guard lock(mutex);
      seen.push_back({origin.kind, origin.route_id, m.message_type, std::string(m.payload.view())});
      if (auto found = answers.find(m.message_type); found != answers.end()) answer = found->second;
    }
    co_return answer;
  }
  runtime::Awaitable<void> link_closed(std::vector<registry::OwningLink>) override { co_return; }
  std::vector<std::uint16_t> types() {
    std::lock_guard lock(mutex);
    std::vector<std::uint16_t> out;
    for (const auto& s : seen) out.push_back(s.type);
    return out;
  }
};

class LinkSessionTest : public LinkStoreTest {
 protected:
  static constexpr std::uint64_t kGeneration = 5;
  static constexpr std::int32_t kOwnRoute = 1;
  static constexpr std::int32_t kPeerRoute = 2;

  void SetUp() override {
    LinkStoreTest::SetUp();
    runtime_ = std::make_shared<LinkRuntime>(kOwnRoute, std::make_shared<LinkTableCell>(scheduler_.clock(), 2048));
    registry_ = registry::SessionRegistry::create(
        registry::RegistryOptions{registry::DatabaseContext{database_.path, 0, nullptr}, nullptr});
    remote_ = registry::RemoteUserTable::create(registry_->admission_lock());
    LinkSettings settings = default_link_settings();
    settings.sync_registered = true;
    host_ = make_local_link_host(LocalLinkHostInputs{registry_, remote_, database_,
                                                     make_link_settings_publisher(settings), 0, 2048, kOwnRoute,
                                                     [] { return std::int64_t{1000}; }, nullptr, channels_});
    runtime_->host = host_;
    runtime_->handler = handler_;
    runtime_->repository = repo_;
    runtime_->blocking_pool = &scheduler_.blocking_pool();
    add_link("b", kPeerRoute, kGeneration, LinkSessionState::Synchronizing);
    add_link("c", 3, 6, LinkSessionState::Synchronized);
    auto directory = runtime_->directory->blocking_lock();
    TopologyEntry entry;
    entry.hostname = "b";
    entry.route_id = kPeerRoute;
    directory->links["b"] = DirectoryLink{entry, {}, kGeneration, "b"};
  }

  void add_link(const std::string& name, std::int32_t route, std::uint64_t generation, LinkSessionState state) {
    auto table = runtime_->table->blocking_lock();
    table->topology.direct_links.insert(name);
    table->topology.routes[route] = name;
    table->topology.link_routes[name] = route;
    table->topology.server_routes[name].insert(route);
    table->sessions.erase(name);  // a test links the same server again
    if (remote_) {
      ASSERT_TRUE(remote_->set_link_owner(static_cast<std::uint32_t>(route),
                                          registry::LinkOwner{name, name, generation, 0}));
    }
    auto receiver = register_link_session(*table, name, generation);
    ASSERT_TRUE(receiver);
    queues_.insert_or_assign(name, std::move(*receiver));
    auto* session = table->find(name);
    session->dialect = LinkDialect::SlavaNap24;
    session->text_flag = 0;
    session->set_state(state, false);
  }

  // Puts the racing host in front of the real one.
  std::shared_ptr<RacingLinkHost> use_racing_host() {
    auto racing = std::make_shared<RacingLinkHost>(host_);
    runtime_->host = racing;
    return racing;
  }

  LinkSessionStart start() {
    LinkSessionStart s;
    s.name = "b";
    // Ample for a loaded machine or a sanitizer build; the tests of the
    // deadline itself set their own.
    s.initial_limit = std::chrono::seconds(5);
    s.runtime = runtime_;
    s.generation = kGeneration;
    s.max_payload = 2048;
    s.peer_route = kPeerRoute;
    s.own_route = kOwnRoute;
    s.inbound = true;
    s.dialect = LinkDialect::SlavaNap24;
    return s;
  }

  // Writes `bytes` as the peer, closes the peer's side when asked, and runs
  // the loop to its end.
  session::SessionCloseReason run(std::string bytes, bool close_after, LinkSessionStart s) {
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor acceptor(scheduler_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    std::uint16_t port = acceptor.local_endpoint().port();
    std::promise<void> finished;
    auto finished_future = finished.get_future();
    std::thread peer([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string_view rest = bytes;
        while (!rest.empty()) {
          ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (sent <= 0) break;
          rest.remove_prefix(static_cast<std::size_t>(sent));
        }
        if (close_after) ::shutdown(fd, SHUT_WR);
      }
      finished_future.wait();
      ::close(fd);
    });
    // kept alive by: this function, which owns the acceptor and blocks until the task ends
    auto task = [](asio::ip::tcp::acceptor& acceptor,
                   LinkSessionStart s) -> runtime::Awaitable<session::SessionCloseReason> {
      auto accepting = acceptor.async_accept(asio::use_awaitable);
      auto socket = co_await std::move(accepting);
      auto running = run_link_session(socket, std::move(s));
      auto reason = co_await std::move(running);
      co_return reason;
    }(acceptor, std::move(s));
    auto result = scheduler_.block_on(std::move(task));
    finished.set_value();
    peer.join();
    return result.value();
  }
  session::SessionCloseReason run(std::string bytes, bool close_after = true) {
    return run(std::move(bytes), close_after, start());
  }

  struct Queued {
    std::uint16_t type;
    std::string payload;
  };
  std::vector<Queued> drain(const std::string& name) {
    std::vector<Queued> out;
    while (auto item = queues_.at(name).try_receive())
      out.push_back({item->message_type, std::string(item->frame.view())});
    return out;
  }
  // What reached `name` apart from the broadcasts the admission passed on
  // at once (those of `passed_on`).
  std::vector<Queued> drain_except(const std::string& name, std::set<std::uint16_t> passed_on) {
    auto all = drain(name);
    std::erase_if(all, [&](const Queued& q) {
      if (q.type != 8003) return false;
      auto inner = q.payload.substr(0, q.payload.find(' '));
      return passed_on.contains(static_cast<std::uint16_t>(std::stoi(inner)));
    });
    return all;
  }
  LinkSessionState state_of(const std::string& name) {
    auto table = runtime_->table->blocking_lock();
    return table->find(name)->state;
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{2, {}}};
  // The live channels a peer's definitions and members reach.
  channels::ChannelContext channels_ = channels::new_channel_context(2048, settings::ProtocolLocale::En);
  std::shared_ptr<registry::SessionRegistry> registry_;
  std::shared_ptr<registry::RemoteUserTable> remote_;
  std::shared_ptr<LinkHost> host_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<LinkRuntime> runtime_;
  std::map<std::string, LinkOutboundReceiver> queues_;
};

// The smallest initial synchronisation: the closing 214 alone.
inline std::string closing_figures() { return wrapped(2, 214, "1 2 3 4"); }

}  // namespace brellix::links::testing
